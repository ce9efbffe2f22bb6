#!/usr/bin/env bash
# The clang lane on the host (the device's compiler is clang): everything
# built with clang, warnings as errors, and the whole test suite run.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-clang
"$top/scripts/setup.sh" clang
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLM_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
