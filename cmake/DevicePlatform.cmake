# A device platform given as a folder: include/ with the platform headers
# (<binder/...>, <utils/...>, <android/log.h>) and lib/ with libbinder.so,
# libutils.so, liblog.so and libtolm.so. The library builds against it as
# it would against a device's libraries.
#
# When the folder holds the host stand-in (installed from a host build, as
# the armhf lane does), the tests build against it too: they need its
# host-only headers and bin/tolmd.

if(NOT IS_DIRECTORY "${TOLM_PLATFORM_DIR}/include" OR NOT IS_DIRECTORY "${TOLM_PLATFORM_DIR}/lib")
  message(FATAL_ERROR "TOLM_PLATFORM_DIR must hold include/ and lib/: '${TOLM_PLATFORM_DIR}'")
endif()

foreach(name binder utils log tolm)
  find_library(TOLM_PLATFORM_${name} ${name} PATHS ${TOLM_PLATFORM_DIR}/lib
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endforeach()

add_library(android_platform INTERFACE)
target_include_directories(android_platform SYSTEM INTERFACE ${TOLM_PLATFORM_DIR}/include)
target_link_libraries(android_platform INTERFACE ${TOLM_PLATFORM_utils} ${TOLM_PLATFORM_log})
# The platform libraries' own dependencies are found beside them.
target_link_options(android_platform INTERFACE "-Wl,-rpath-link,${TOLM_PLATFORM_DIR}/lib")

add_library(binder SHARED IMPORTED GLOBAL)
set_target_properties(binder PROPERTIES
  IMPORTED_LOCATION ${TOLM_PLATFORM_binder}
  INTERFACE_LINK_LIBRARIES "android_platform;Threads::Threads")
add_library(tolm SHARED IMPORTED GLOBAL)
set_target_properties(tolm PROPERTIES
  IMPORTED_LOCATION ${TOLM_PLATFORM_tolm}
  INTERFACE_LINK_LIBRARIES binder)

if(EXISTS "${TOLM_PLATFORM_DIR}/include/binder/HostBinder.h" AND EXISTS "${TOLM_PLATFORM_DIR}/bin/tolmd")
  add_executable(tolmd IMPORTED GLOBAL)
  set_target_properties(tolmd PROPERTIES IMPORTED_LOCATION ${TOLM_PLATFORM_DIR}/bin/tolmd)
  # tolmd's file layer, for the tests that drive it directly.
  include(${CMAKE_SOURCE_DIR}/host/tolm/TolmdService.cmake)
elseif(TOLM_BUILD_TESTS)
  message(STATUS "The device platform is not the host stand-in: tests are not built")
  set(TOLM_BUILD_TESTS OFF)
endif()
