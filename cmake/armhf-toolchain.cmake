# Cross-compiling for 32-bit ARM (armhf) with Debian's arm-linux-gnueabihf
# toolchain. TOLM_ARMHF_SYSROOT (environment) names a folder where armhf
# packages (libutils, liblog, gtest, the JDK) have been unpacked; tests run
# under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(_tolm_sysroot "$ENV{TOLM_ARMHF_SYSROOT}")
if(NOT _tolm_sysroot)
  message(FATAL_ERROR "set TOLM_ARMHF_SYSROOT to the folder of unpacked armhf packages")
endif()
set(CMAKE_FIND_ROOT_PATH ${_tolm_sysroot} /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libraries that libutils and the JVM need in turn, for the linker.
set(_tolm_rpath_link "${_tolm_sysroot}/usr/lib/arm-linux-gnueabihf/android:${_tolm_sysroot}/usr/lib/arm-linux-gnueabihf:${_tolm_sysroot}/usr/lib/p7zip")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_tolm_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_tolm_rpath_link}")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
