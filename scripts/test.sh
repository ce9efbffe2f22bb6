#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite
# (C++ and Java, under ctest): the README's test command.
#
#   scripts/test.sh [gcc|clang]      (default gcc)
#
# The build folder is $TOLM_BUILD_DIR, or build/ for gcc and build-clang/
# for clang (the device's compiler).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
compiler=${1:-gcc}
case $compiler in
  gcc) build=${TOLM_BUILD_DIR:-$top/build} cc=gcc cxx=g++ groups=(build) ;;
  clang) build=${TOLM_BUILD_DIR:-$top/build-clang} cc=clang cxx=clang++ groups=(build clang) ;;
  *) echo "usage: test.sh [gcc|clang]" >&2; exit 2 ;;
esac
"$top/scripts/setup.sh" "${groups[@]}"
CC=$cc CXX=$cxx cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLM_WERROR=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
