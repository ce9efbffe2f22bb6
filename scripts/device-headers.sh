#!/usr/bin/env bash
# Compiles the library's sources (service/, bridge/) against the platform's
# own binder headers as Debian packages them, to object files only: a change
# that would not build for the device fails here, although nothing can be
# linked or run against those headers on this machine.
#
# Beside them: Debian's libutils, liblog and libcutils headers, the JDK's
# jni.h and the JNI header javac generates from the Java class. The host
# stand-in's binder headers are not on the include path. Each source is
# compiled with gcc and clang for the host and with the armhf cross compiler
# (the device's word size), with the tolm_jni target's warning flags.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${TOLM_DEVICE_HEADERS_DIR:-$top/build-device-headers}
"$top/scripts/setup.sh" build device-headers
platform=/usr/include/android
jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")

rm -rf "$out"
mkdir -p "$out/generated"
javac --release 17 -Xlint:all -Werror -h "$out/generated" -d "$out/classes" \
  "$top/java/com/quelta/corbalinex/common/PriviledgedProc.java"

# As CMakeLists.txt builds tolm_jni: TOLM_WARNINGS with -Werror, then the
# library's own.
flags=(-std=c++17 -fPIC -fvisibility=hidden -fvisibility-inlines-hidden
       -Wall -Wextra -Wformat=2 -Wshadow -Wnon-virtual-dtor -Werror
       -Wconversion -Wsign-conversion -Wold-style-cast -Wcast-align
       -I"$top/service" -I"$top/bridge" -I"$out/generated"
       -isystem "$jdk/include" -isystem "$jdk/include/linux" -isystem "$platform")
mapfile -t sources < <(sed "s|^|$top/|" "$top/library_sources.txt")

status=0
for cxx in g++ clang++ arm-linux-gnueabihf-g++; do
  mkdir -p "$out/$cxx"
  for src in "${sources[@]}"; do
    obj=$out/$cxx/$(basename "$src" .cpp).o
    if ! "$cxx" "${flags[@]}" -MD -c "$src" -o "$obj"; then
      echo "device headers: $cxx failed on ${src#"$top"/}"
      status=1
    fi
  done
done
[ $status -eq 0 ] || exit 1

# The binder headers compiled against must be the packaged ones.
deps=$(cat "$out"/*/*.d)
if ! grep -q "$platform/binder/IInterface.h" <<<"$deps" || grep -q "$top/host/" <<<"$deps"; then
  echo "device headers: the sources were not compiled against $platform/binder"
  exit 1
fi
echo "device headers: ${#sources[@]} sources compiled with g++, clang++ and arm-linux-gnueabihf-g++"
