#!/usr/bin/env bash
# Builds and runs the C++ suites (embedded JVM, transport, tolmd) under
# AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer, each in a build directory of its own.
#
#   scripts/sanitizers.sh [address|thread]...     (default: both)
#
# The sanitizers' runtime settings are those of scripts/sanitizer-env.sh.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/sanitizer-env.sh"
"$top/scripts/setup.sh" build
lanes=("$@")
[ ${#lanes[@]} -eq 0 ] && lanes=(address thread)

for lane in "${lanes[@]}"; do
  build=$top/build-$lane
  echo "== $lane lane: $build"
  start=$(date +%s)
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTOLM_WERROR=ON -DTOLM_SANITIZE="$lane" >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
  sanitizer_env "$lane"
  # The Java suite runs in the plain lane: the java launcher is not built
  # with the sanitizers' runtimes.
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -LE java
  sanitizer_env_clear
  echo "== $lane lane passed in $(( $(date +%s) - start )) s"
done
