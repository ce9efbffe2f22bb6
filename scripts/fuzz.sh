#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (coverage, ASan and UBSan) and
# runs them side by side, each for a bounded time from the committed corpus.
#
#   scripts/fuzz.sh [SECONDS-PER-TARGET]     (default 30)
#
# New inputs go to a scratch corpus; copy the interesting ones into
# tests/fuzz/corpus/ by hand. A crash leaves its input in build-fuzz/.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build=$top/build-fuzz
"$top/scripts/setup.sh" build fuzz
# fuzz_request serves /tmp/tolm-fuzz-root, a fixed path because its corpus
# names files there: two runs on one machine (and their builds) take turns.
exec 9> /tmp/tolm-fuzz-root.lock
flock 9
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLM_WERROR=ON \
  -DTOLM_FUZZ=ON -DTOLM_SANITIZE=fuzzer -DTOLM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_name fuzz_path fuzz_request >/dev/null

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolm-fuzz.XXXXXX")
trap 'rm -rf "$scratch" /tmp/tolm-fuzz-root' EXIT
# The targets run side by side, each with a log of its own, reported in turn.
targets=(name path request)
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  (cd "$build" && exec "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 \
      -timeout=5 -malloc_limit_mb=64 -rss_limit_mb=2048 -print_final_stats=1 \
      "$scratch/$target" "$top/tests/fuzz/corpus/$target") > "$scratch/$target.log" 2>&1 &
  pids+=($!)
done
echo "== ${targets[*]/#/fuzz_} for $seconds s, side by side"
failed=()
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  echo "== fuzz_$target"
  grep -E "^(Done|stat::number_of_executed_units)" "$scratch/$target.log" || true
  if [ $status -ne 0 ]; then
    tail -60 "$scratch/$target.log"
    echo "fuzz_$target failed (exit $status); its input is in $build"
    failed+=("fuzz_$target")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "== fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "== fuzzing passed"
