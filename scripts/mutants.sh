#!/usr/bin/env bash
# The mutation lane: each mutation of tests/mutants.txt (a small fault made
# in the library or the stand-in) is applied to a scratch copy of the tree,
# built incrementally, and the tests that can see its file are run against
# it (tests/mutants-tests.txt names them), stopping at the first failing
# test. The lane fails when a mutation survives them, does not build, no
# longer applies (its find text is not in its file exactly once), or its
# file's tests select no test. Harmless mutations are checked to apply and
# not run.
#
#   scripts/mutants.sh [NAME]...      (default: every mutation)
#
# A mutation is built as its `build` field says (tests/mutants.txt):
#   gcc    the plain build (the default);
#   asan   gcc with AddressSanitizer, LeakSanitizer and UBSan, the C++
#          suites under them (the Java suites are left out: the java
#          launcher is not built with the sanitizers' runtimes);
#   tsan   gcc with ThreadSanitizer, the same way;
#   clang  clang with its thread-safety analysis as an error: a mutation
#          that the analysis refuses is caught by the build, one it lets
#          through goes on to its tests.
# Each build that the chosen mutations need is made once, unmutated, under
# $TOLM_BUILD_DIR (default build-mutants/), and the suites are run on it;
# the cores are shared among the builds by their mutations' count, and each
# worker takes a copy of its build's tree (run as root, a copy seen at the
# same path in a mount namespace of its own, so that its build is
# incremental from the first mutation; otherwise a build of its own). Each
# mutation's build and test output is in build-mutants/logs/NAME.log; the
# results are in build-mutants/mutants.tsv.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${TOLM_BUILD_DIR:-$top/build-mutants}
list=$top/tests/mutants.txt
map=$top/tests/mutants-tests.txt
mutate() { python3 "$top/scripts/mutate.py" "$@"; }
. "$top/scripts/sanitizer-env.sh"

# How each build is configured and run.
configure() {  # BUILD SRC DIR
  # Without -Werror: a mutation may leave a variable unused, and what it
  # breaks is behaviour, which the suites judge. Optimised as the library
  # ships, without debug information, which only slows each rebuild.
  local common=(-S "$2" -B "$3" -DTOLM_WERROR=OFF -DTOLM_BUILD_BENCH=OFF
                -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
                -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
  case $1 in
    gcc) CC=gcc CXX=g++ cmake "${common[@]}" ;;
    asan) CC=gcc CXX=g++ cmake "${common[@]}" -DTOLM_SANITIZE=address ;;
    tsan) CC=gcc CXX=g++ cmake "${common[@]}" -DTOLM_SANITIZE=thread ;;
    clang) CC=clang CXX=clang++ cmake "${common[@]}" -DCMAKE_CXX_FLAGS=-Werror=thread-safety ;;
  esac
}
runtime() {  # BUILD: the sanitizer settings its tests run with
  case $1 in
    asan) sanitizer_env address ;;
    tsan) sanitizer_env thread ;;
  esac
}
# The labels of `labels` that BUILD runs (no Java suite under a sanitizer).
runnable() {  # BUILD LABEL...
  local build=$1 label
  shift
  for label in "$@"; do
    case $build:$label in
      asan:java_* | tsan:java_*) ;;
      *) printf '%s ' "$label" ;;
    esac
  done
}

# The tests ctest saw fail, from its output.
failed_tests() {
  sed -n '/The following tests FAILED:/,$p' "$1" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' |
    paste -sd, -
}

# Runs the tests of each label in turn, stopping at the first failure.
# Prints "passed", "caught by TEST,..." or "LABEL SELECTS NO TEST".
run_labels() {  # BUILD-DIR LOG LABEL...
  local dir=$1 log=$2 label part
  shift 2
  for label in "$@"; do
    part=$log.part
    if ! ctest --test-dir "$dir" -L "^$label\$" -j1 --stop-on-failure --output-on-failure \
           > "$part" 2>&1; then
      cat "$part" >> "$log"
      echo "caught by $(failed_tests "$part") ($label)"
      rm -f "$part"
      return
    fi
    cat "$part" >> "$log"
    if ! grep -qE '^100% tests passed, 0 tests failed out of [1-9]' "$part"; then
      rm -f "$part"
      echo "$label SELECTS NO TEST"
      return
    fi
    rm -f "$part"
  done
  echo passed
}

# One worker: runs the mutations of `queue` (its build's) one after the
# other in the tree at SRC, built in DIR. The first worker of each build
# first runs that build's tests unmutated.
worker() {  # BUILD W SRC DIR FIRST
  local build=$1 w=$2 src=$3 dir=$4 first=$5
  local queue=$out/$build.queue n name file log result began labels
  runtime "$build"
  if ! cmake --build "$dir" -j2 > "$out/logs/$build-w$w.build.log" 2>&1; then
    echo "base build failed: $out/logs/$build-w$w.build.log" > "$out/results/$build-w$w.base"
    return
  fi
  if [ "$first" = 1 ]; then
    # Unmutated, everything a mutation of this build runs passes: a
    # failure below is the mutation's.
    result=$(run_labels "$dir" "$out/logs/unmutated-$build.log" \
               $(runnable "$build" $(cut -f3 "$out/$build.plan" | tr ' ' '\n' | awk '!seen[$0]++')))
    if [ "$result" = passed ]; then
      echo passed > "$out/results/$build-w$w.base"
    else
      echo "the tests fail unmutated: $result" > "$out/results/$build-w$w.base"
    fi
  fi
  while n=$(next "$queue"); do
    IFS=$'\t' read -r name _ labels < <(sed -n "$((n + 1))p" "$out/$build.plan")
    began=$SECONDS
    log=$out/logs/$name.log
    file=$(mutate apply "$list" "$src" "$name")
    if ! cmake --build "$dir" -j1 > "$log" 2>&1; then
      if [ "$build" = clang ] && grep -q -- '-Werror,-Wthread-safety' "$log"; then
        result="caught by the thread-safety analysis (build)"
      else
        result="DOES NOT BUILD"
      fi
    else
      # shellcheck disable=SC2086
      result=$(run_labels "$dir" "$log" $(runnable "$build" $labels))
      [ "$result" = passed ] && result=SURVIVED
    fi
    cp "$top/$file" "$src/$file"
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$result" "$((SECONDS - began)) s" "$build" \
      "$(mutate show "$list" "$name")" > "$out/results/$name"
  done
}

# The next mutation of a queue, shared by its workers.
next() {  # QUEUE
  local n count
  count=$(wc -l < "${1%.queue}.plan")
  {
    flock 9
    read -r n < "$1"
    echo $((n + 1)) > "$1"
  } 9< "$1"
  [ "$n" -lt "$count" ] && echo "$n"
}

# A worker inside a mount namespace of its own: its copy of the tree seen
# at the path the build was made at.
if [ "${1:-}" = --worker ]; then
  shift
  build=$1 w=$2 first=$3
  mount --bind "$out/$build/w$w/src" "$out/$build/tree/src"
  mount --bind "$out/$build/w$w/build" "$out/$build/tree/build"
  worker "$build" "$w" "$out/$build/tree/src" "$out/$build/tree/build" "$first"
  exit 0
fi

"$top/scripts/setup.sh" build mutants
start=$SECONDS
# Every mutation must apply to the tree as it is, those named or not.
mutate check "$list" "$top" > /dev/null
rm -rf "$out/logs" "$out/results" "$out"/*.plan "$out"/*.queue
mkdir -p "$out/logs" "$out/results"
mutate plan "$list" "$map" "$top" "$@" > "$out/all.plan"
total=$(wc -l < "$out/all.plan")
builds=()
# Within a build, the mutations with the most tests to run first (the
# stand-in's), so that no long one is left for the end while the other
# workers sit idle.
for build in gcc asan tsan clang; do
  awk -F'\t' -v b="$build" '$2 == b { print split($3, l, " ") "\t" $0 }' "$out/all.plan" |
    sort -s -t$'\t' -k1,1nr | cut -f2- > "$out/$build.plan"
  if [ -s "$out/$build.plan" ]; then
    builds+=("$build")
    echo 0 > "$out/$build.queue"
  else
    rm "$out/$build.plan"
  fi
done

# A worker a core for the plain build, which has most mutations; the
# others a share of the cores by their mutations' count (a sanitizer's
# run counting twice), at least one each: they finish early, and the
# plain build's workers then have the cores to themselves.
cores=$(nproc)
declare -A workers
weight() { case $1 in asan | tsan) echo 2 ;; *) echo 1 ;; esac; }
sum=0
for build in "${builds[@]}"; do
  sum=$((sum + $(weight "$build") * $(wc -l < "$out/$build.plan")))
done
for build in "${builds[@]}"; do
  count=$(wc -l < "$out/$build.plan")
  k=$((cores * $(weight "$build") * count / sum))
  [ "$build" = gcc ] && k=$cores
  [ "$k" -ge 1 ] || k=1
  [ "$k" -le "$count" ] || k=$count
  workers[$build]=$k
done

# Shared trees when this process may make mount namespaces (root).
shared=false
unshare -m --propagation private true 2> /dev/null && shared=true

# The tree as it stands, committed or not, without builds.
copy_tree() {  # DEST
  rm -rf "$1"
  mkdir -p "$1"
  if git -C "$top" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    (cd "$top" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
      tar -xf - -C "$1"
  else
    tar -C "$top" --exclude='./build*' -cf - . | tar -xf - -C "$1"
  fi
}

# Each build once, unmutated, side by side; then its program labels are
# checked against the map.
base_build() {  # BUILD
  local build=$1 tree=$out/$1/tree
  copy_tree "$tree/src"
  configure "$build" "$tree/src" "$tree/build" > "$out/logs/$build.base.log" 2>&1 &&
    cmake --build "$tree/build" -j"$cores" >> "$out/logs/$build.base.log" 2>&1
}
echo "mutants: $total mutations; builds: $(for b in "${builds[@]}"; do printf '%s (%s mutations, %s workers) ' \
  "$b" "$(wc -l < "$out/$b.plan")" "${workers[$b]}"; done)in $out"
pids=()
for build in "${builds[@]}"; do
  base_build "$build" &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "mutants: the ${builds[$i]} build fails unmutated: $out/logs/${builds[$i]}.base.log" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] || exit 1

# Every label of the map selects tests, and every test program is in the map.
first_tree=$out/${builds[0]}/tree/build
have=$(ctest --test-dir "$first_tree" --print-labels | sed -n 's/^  //p' | sort)
named=$(mutate labels "$map")
missing=$(comm -13 <(echo "$have") <(echo "$named"))
unmapped=$(comm -23 <(echo "$have") <(echo "$named") | grep -vxE 'java|install|build' || true)
if [ -n "$missing" ]; then
  echo "mutants: labels of $map that no test has:" $missing >&2
  exit 1
fi
if [ -n "$unmapped" ]; then
  echo "mutants: test programs in no line of $map (their faults would go unseen):" $unmapped >&2
  exit 1
fi

set -m
pids=()
trap 'for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done; exit 130' INT TERM
for build in "${builds[@]}"; do
  for ((w = 0; w < ${workers[$build]}; ++w)); do
    first=$([ "$w" -eq 0 ] && echo 1 || echo 0)
    if $shared; then
      mkdir -p "$out/$build/w$w"
      rm -rf "$out/$build/w$w/src" "$out/$build/w$w/build"
      cp -a "$out/$build/tree/src" "$out/$build/tree/build" "$out/$build/w$w/"
      unshare -m --propagation private bash "$0" --worker "$build" "$w" "$first" &
    else
      copy_tree "$out/$build/w$w/src"
      configure "$build" "$out/$build/w$w/src" "$out/$build/w$w/build" \
        > "$out/logs/$build-w$w.configure.log" 2>&1
      worker "$build" "$w" "$out/$build/w$w/src" "$out/$build/w$w/build" "$first" &
    fi
    pids+=($!)
  done
done
wait

for build in "${builds[@]}"; do
  for base in "$out"/results/"$build"-w*.base; do
    [ -e "$base" ] || continue
    verdict=$(cat "$base")
    if [ "$verdict" != passed ]; then
      echo "mutants: $(basename "$base" .base): $verdict" >&2
      status=1
    fi
  done
  [ -e "$out/results/$build-w0.base" ] ||
    { echo "mutants: the unmutated $build run did not finish" >&2; status=1; }
done

: > "$out/mutants.tsv"
while IFS=$'\t' read -r name build _; do
  if [ -e "$out/results/$name" ]; then
    cat "$out/results/$name" >> "$out/mutants.tsv"
  else
    printf '%s\tNOT RUN\t-\t%s\t%s\n' "$name" "$build" "$(mutate show "$list" "$name")" >> "$out/mutants.tsv"
  fi
done < "$out/all.plan"
mutate harmless "$list" | sed 's/\t[^\t]*\t/\tharmless (not run)\t-\t-\t/' >> "$out/mutants.tsv"
column -t -s $'\t' "$out/mutants.tsv" | cut -c1-220

ok='^[^\t]+\t(caught by .+|harmless \(not run\))\t'
bad=$(grep -cvP "$ok" "$out/mutants.tsv" || true)
caught=$(grep -cP '\tcaught by ' "$out/mutants.tsv" || true)
# What one core would take for them all: the lane's time on N cores is
# about this over N, plus the builds.
busy=$(cut -f3 "$out/mutants.tsv" | awk '{ s += $1 } END { print s + 0 }')
echo "mutants: $caught caught, $bad survived, failed to build or did not run, in $((SECONDS - start)) s" \
  "($busy s of mutation runs)"
if [ "$bad" -ne 0 ]; then
  grep -vP "$ok" "$out/mutants.tsv" | sed 's/^/mutants: /' >&2
  status=1
fi
exit $status
