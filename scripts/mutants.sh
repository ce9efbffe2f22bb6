#!/usr/bin/env bash
# The mutation lane: each mutation of tests/mutants.txt (a small fault made
# in bridge/ or service/) is applied to a scratch copy of the tree, built
# incrementally, and the suites are run against it, stopping at the first
# failing test. The lane fails when a mutation survives every test, does
# not build, or no longer applies (its find text is not in its file exactly
# once). Harmless mutations are checked to apply and not run.
#
#   scripts/mutants.sh [NAME]...      (default: every mutation)
#
# As many scratch copies as the machine has cores, each with a build of its
# own under $TOLM_BUILD_DIR (default build-mutants/), work through the list
# side by side; one of them first runs the suites unmutated, which must pass.
# Each mutation's build and test output is in build-mutants/logs/NAME.log;
# the results are in build-mutants/mutants.tsv.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${TOLM_BUILD_DIR:-$top/build-mutants}
list=$top/tests/mutants.txt
"$top/scripts/setup.sh" build mutants
mutate() { python3 "$top/scripts/mutate.py" "$@"; }

start=$SECONDS
# Every mutation must apply to the tree as it is, those named or not.
mutate check "$list" "$top" > /dev/null
mapfile -t names < <(mutate check "$list" "$top" "$@")
workers=$(nproc)
[ "$workers" -gt "${#names[@]}" ] && workers=${#names[@]}
[ "$workers" -ge 1 ] || workers=1

rm -rf "$out/logs" "$out/results"
mkdir -p "$out/logs" "$out/results"
echo 0 > "$out/next"

# The next mutation to run, shared by the workers.
next() {
  local n
  {
    flock 9
    read -r n < "$out/next"
    echo $((n + 1)) > "$out/next"
  } 9< "$out/next"
  [ "$n" -lt "${#names[@]}" ] && echo "$n"
}

# The tests ctest saw fail, from its output.
failed_tests() {
  sed -n '/The following tests FAILED:/,$p' "$1" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' |
    paste -sd, -
}

worker() {
  local w=$1 src=$out/w$1/src build=$out/w$1/build
  # The tree as it stands, committed or not, without builds.
  rm -rf "$src"
  mkdir -p "$src"
  if git -C "$top" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    (cd "$top" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
      tar -xf - -C "$src"
  else
    tar -C "$top" --exclude='./build*' -cf - . | tar -xf - -C "$src"
  fi
  # Without -Werror: a mutation may leave a variable unused, and what it
  # breaks is behaviour, which the suites judge.
  if ! { cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLM_WERROR=OFF \
           -DTOLM_BUILD_BENCH=OFF && cmake --build "$build" -j2; } > "$out/logs/w$w.build.log" 2>&1; then
    echo "base build failed" > "$out/results/w$w.base"
    return
  fi
  if [ "$w" -eq 0 ]; then
    # Unmutated, everything passes: a failure below is the mutation's.
    if ctest --test-dir "$build" -j1 --output-on-failure > "$out/logs/unmutated.log" 2>&1; then
      echo passed > "$out/results/w0.base"
    else
      echo "the suites fail unmutated: $(failed_tests "$out/logs/unmutated.log")" > "$out/results/w0.base"
    fi
  fi
  local n name file log result began
  while n=$(next); do
    name=${names[$n]}
    began=$SECONDS
    log=$out/logs/$name.log
    file=$(mutate apply "$list" "$src" "$name")
    if ! cmake --build "$build" -j1 > "$log" 2>&1; then
      result="DOES NOT BUILD"
    elif ctest --test-dir "$build" -j1 --stop-on-failure --output-on-failure >> "$log" 2>&1; then
      result="SURVIVED"
    else
      result="caught by $(failed_tests "$log")"
    fi
    cp "$top/$file" "$src/$file"
    printf '%s\t%s\t%s\t%s\n' "$name" "$result" "$((SECONDS - began)) s" "$(mutate show "$list" "$name")" \
      > "$out/results/$name"
  done
}

echo "mutants: ${#names[@]} mutations on $workers scratch copies in $out"
set -m
pids=()
trap 'for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done; exit 130' INT TERM
for ((w = 0; w < workers; ++w)); do
  worker "$w" &
  pids+=($!)
done
wait

status=0
for base in "$out"/results/w*.base; do
  [ -e "$base" ] || continue
  verdict=$(cat "$base")
  if [ "$verdict" != passed ]; then
    echo "mutants: $(basename "$base" .base): $verdict" >&2
    status=1
  fi
done
[ -e "$out/results/w0.base" ] || { echo "mutants: the unmutated run did not finish" >&2; status=1; }

: > "$out/mutants.tsv"
for name in "${names[@]}"; do
  if [ -e "$out/results/$name" ]; then
    cat "$out/results/$name" >> "$out/mutants.tsv"
  else
    printf '%s\tNOT RUN\t-\t%s\n' "$name" "$(mutate show "$list" "$name")" >> "$out/mutants.tsv"
  fi
done
mutate harmless "$list" | sed 's/\t[^\t]*\t/\tharmless (not run)\t-\t/' >> "$out/mutants.tsv"
column -t -s $'\t' "$out/mutants.tsv" | cut -c1-200

ok='^[^\t]+\t(caught by .+|harmless \(not run\))\t'
bad=$(grep -cvP "$ok" "$out/mutants.tsv" || true)
caught=$(grep -cP '\tcaught by ' "$out/mutants.tsv" || true)
# What one core would take for them all: the lane's time on N cores is
# about this over N, plus one build.
busy=$(cut -f3 "$out/mutants.tsv" | awk '{ s += $1 } END { print s + 0 }')
echo "mutants: $caught caught, $bad survived, failed to build or did not run, in $((SECONDS - start)) s" \
  "($busy s of mutation runs)"
if [ "$bad" -ne 0 ]; then
  grep -vP "$ok" "$out/mutants.tsv" | sed 's/^/mutants: /' >&2
  status=1
fi
exit $status
