#!/usr/bin/env bash
# Builds and runs the C++ suites (embedded JVM, transport, tolmd) under
# AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer, each in a build directory of its own.
#
#   scripts/sanitizers.sh [address|thread]...     (default: both)
#
# The JVM handles its own segmentation faults, so ASan leaves them to it.
# Suppressions name only the JVM's libraries and, for the race detector,
# Debian's uninstrumented libutils (tests/sanitizers/).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
supp=$top/tests/sanitizers
"$top/scripts/setup.sh" build
lanes=("$@")
[ ${#lanes[@]} -eq 0 ] && lanes=(address thread)

for lane in "${lanes[@]}"; do
  build=$top/build-$lane
  echo "== $lane lane: $build"
  start=$(date +%s)
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTOLM_WERROR=ON -DTOLM_SANITIZE="$lane" >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
  case $lane in
    address)
      export ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=1:detect_stack_use_after_return=0
      export LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
    thread)
      export TSAN_OPTIONS=suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1 ;;
    *) echo "unknown lane $lane" >&2; exit 2 ;;
  esac
  # The Java suite runs in the plain lane: the java launcher is not built
  # with the sanitizers' runtimes.
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -LE java
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
  echo "== $lane lane passed in $(( $(date +%s) - start )) s"
done
