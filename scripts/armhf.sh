#!/usr/bin/env bash
# The 32-bit ARM lane: cross-compiles the host stand-in of the platform for
# armhf and installs it as a device platform folder, builds the library and
# the C++ tests against that folder (the device path), and runs the C++
# suites, embedded JVM included, under qemu-arm with an armhf OpenJDK 17.
#
# The armhf packages are downloaded and unpacked into the build folder, not
# installed: nothing of the host's changes.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${TOLM_ARMHF_DIR:-$top/build-armhf}
"$top/scripts/setup.sh" build armhf
start=$(date +%s)

# --- armhf packages, unpacked ---------------------------------------------
sysroot=$out/sysroot
if [ ! -f "$sysroot/.complete" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture armhf
    "${sudo[@]}" apt-get update -q
  fi
  mkdir -p "$out/debs" "$sysroot"
  mapfile -t packages < <("$top/scripts/setup.sh" --list armhf-target)
  (cd "$out/debs" && apt-get download "${packages[@]/%/:armhf}" 2>&1 | grep -v "^W: Download is performed unsandboxed" || true)
  for deb in "$out"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  touch "$sysroot/.complete"
fi
export TOLM_ARMHF_SYSROOT=$sysroot
jdk=$sysroot/usr/lib/jvm/java-17-openjdk-armhf
host_jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
common=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DTOLM_WERROR=ON
        -DJAVA_INCLUDE_PATH="$host_jdk/include" -DJAVA_INCLUDE_PATH2="$host_jdk/include/linux"
        -DJAVA_JVM_LIBRARY="$jdk/lib/server/libjvm.so")

# --- the stand-in platform, installed as a device platform folder ----------
cmake -S "$top" -B "$out/platform-build" "${common[@]}" -DTOLM_BUILD_TESTS=OFF \
  -DANDROID_PLATFORM_INCLUDE="$sysroot/usr/include/android" \
  -DANDROID_PLATFORM_LIBDIR="$sysroot/usr/lib/arm-linux-gnueabihf/android" >/dev/null
cmake --build "$out/platform-build" -j"$(nproc)" --target binder tolm tolmd >/dev/null
cmake --install "$out/platform-build" --prefix "$out/platform" >/dev/null

# --- the library and the tests, through the device path ---------------------
cmake -S "$top" -B "$out/device-build" "${common[@]}" -DTOLM_PLATFORM=device \
  -DTOLM_PLATFORM_DIR="$out/platform" >/dev/null
cmake --build "$out/device-build" -j"$(nproc)" >/dev/null
command -v file >/dev/null && file "$out/device-build/libtolm_jni.so"
echo "armhf build: $(( $(date +%s) - start )) s"

# The guest's loader finds what the binaries' own paths do not name here.
export QEMU_LD_PREFIX=/usr/arm-linux-gnueabihf
export LD_LIBRARY_PATH=$out/platform/lib:$sysroot/usr/lib/arm-linux-gnueabihf:$sysroot/lib/arm-linux-gnueabihf:$sysroot/usr/lib/p7zip
# Without binfmt, a test that starts tolmd must start it under qemu itself.
export TOLM_TEST_WRAPPER="qemu-arm -L $QEMU_LD_PREFIX"
ctest --test-dir "$out/device-build" --output-on-failure -j"$(nproc)" -LE java --timeout 600

# The Java suite on the armhf java. Its process launcher helper is an ARM
# binary the host cannot exec, so processes are forked directly; and its
# directory listing fails with EOVERFLOW on file systems with 64-bit
# directory offsets, so the tests' temporary folders go to a tmpfs.
tmp=/dev/shm
[ -d "$tmp" ] && [ -w "$tmp" ] || tmp=${TMPDIR:-/tmp}
classes=()
for f in "$top"/tests/java/*Test.java; do
  classes+=(--select-class "com.quelta.corbalinex.tests.$(basename "$f" .java)")
done
registry=$(mktemp -d "$tmp/tolm-armhf-registry.XXXXXX")
trap 'rm -rf "$registry"' EXIT
TOLM_BINDER_DIR=$registry timeout 900 qemu-arm -L "$QEMU_LD_PREFIX" "$jdk/bin/java" -Xcheck:jni -Djava.io.tmpdir="$tmp" \
  -Djdk.lang.Process.launchMechanism=FORK -Djava.library.path="$out/device-build" \
  -Dtolm.tolmd="$out/platform/bin/tolmd" -Dtolm.wrapper="$TOLM_TEST_WRAPPER" -Dtolm.confine=walk \
  -jar /usr/share/java/junit-platform-console-standalone.jar --disable-banner --disable-ansi-colors \
  --details=summary --fail-if-no-tests -cp "$out/device-build/classes:$out/device-build/test-classes" \
  "${classes[@]}" 2>/dev/null
echo "armhf lane passed in $(( $(date +%s) - start )) s"
