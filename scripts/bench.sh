#!/usr/bin/env bash
# The benchmarks: builds, prepares a root for tolmd, starts it on a private
# registry, runs the transport and Java benchmarks, and draws the plot.
#
#   scripts/bench.sh [--quick] [--base COMMIT] [OUT-DIR [SECTION,...]]
#       (default build/bench-out, every section)
#
# Sections: transport (the stand-in's round trip against a bare socket, and
# copies by page offset), first (the first call's cost), query, read (1 KiB
# to the largest file whose reply fits a transaction), list (1,000 to 50,000
# names of 3 characters, and 50,000 of 11), write (each call against the
# floor and the app's own way), sizes and dirs (the file-size and
# directory-size curves against the floor), threads (exists() from 1 to 16
# threads of one JVM), processes (exists() from 1 to 16 JVMs at once,
# unpinned), memory; list also times the bridge's name conversion alone
# (names_bench). A full run takes about 4 minutes, 5 to 6 with --base.
#
# --quick runs fewer rounds, sizes and counts, and by default only query,
# read, list, threads and processes: about a minute, for A/B checks.
# --base COMMIT also builds COMMIT's libtolm_jni and tolmd (from
# `git archive`, in build/bench-base/), starts its tolmd on a registry of its
# own on the same root, and runs every Java section but memory against it
# in the same run, each against the same floor: the pinned sections and
# threads in a JVM of each tree taking turns round by round (run_turns),
# processes with both trees' JVMs taking the windows in turns. Its rows are
# named base.*, and the goals and tables show it beside this tree.
#
# The floor is bench/floor: floord serves the same root as tolmd, and the
# JVM calls it through libtolm_floor in the same loops as the library. The
# JVM's stderr, where liblog writes the library's lines and the floor's,
# goes to a file, OUT-DIR/app.log (its last 1,000 lines are kept).
#
# TOLM_BENCH_PERF=1 records call graphs of tolmd, floord and the JVM over
# each run of this tree's JVM into OUT-DIR/{tolmd,floord,jvm}-SECTIONS.perf
# (SECTIONS joined by +; perf report -i FILE).
# The processes section also reports each service's CPU per call at each
# count (process CPU time around the windows: the other side's service
# idles meanwhile) and each side's calling threads' own.
# TOLM_BENCH_SYSCALLS=1 counts the services' system calls (all, and futex)
# per call at each count of the processes section (perf stat on the
# tracepoints, which cost each system call a little: a run of its own).
#
# Writes OUT-DIR/results.tsv (name, median, unit, q1, q3 per row: figures are
# medians over interleaved rounds with their quartiles), OUT-DIR/goals.tsv
# (each goal, its ratio and whether it was met), OUT-DIR/tables.md (the
# tables of docs/performance.md, filled in) and OUT-DIR/performance.png.
# Benchmarks, not tests: nothing here passes or fails on a figure.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLM_BUILD_DIR:-$top/build}
quick= base=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1; shift ;;
    --base) [ $# -ge 2 ] || { echo "bench.sh: --base needs a commit" >&2; exit 2; }; base=$2; shift 2 ;;
    --base=*) base=${1#--base=}; shift ;;
    --) shift; break ;;
    -*) echo "usage: scripts/bench.sh [--quick] [--base COMMIT] [OUT-DIR [SECTION,...]]" >&2; exit 2 ;;
    *) break ;;
  esac
done
out=${1:-$build/bench-out}
. "$top/scripts/tolmd.sh"
all_sections=(transport first query read list write sizes dirs threads processes memory)
default_sections=$(IFS=,; echo "${all_sections[*]}")
[ -z "$quick" ] || default_sections=query,read,list,threads,processes
IFS=, read -r -a sections <<< "${2:-$default_sections}"
want() { local s; for s in "${sections[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }
java_sections=
for s in "${sections[@]}"; do
  case " ${all_sections[*]} " in *" $s "*) ;; *) echo "bench.sh: no section '$s' (sections: ${all_sections[*]})" >&2; exit 2;; esac
  [ "$s" = transport ] || java_sections=${java_sections:+$java_sections,}$s
done
"$top/scripts/setup.sh" build bench >/dev/null
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench >/dev/null
# The tree measured against: its library and tolmd alone, built once per commit.
base_build= base_sha=
if [ -n "$base" ]; then
  base_sha=$(git -C "$top" rev-parse --short=7 "$base^{commit}")
  base_top=$build/bench-base/$base_sha
  base_build=$base_top/build
  if [ ! -e "$base_top/.built" ]; then
    echo "building $base_sha (--base $base) in $base_top"
    rm -rf "$base_top"
    mkdir -p "$base_top/src"
    git -C "$top" archive "$base_sha" | tar -x -C "$base_top/src"
    cmake -S "$base_top/src" -B "$base_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DTOLM_BUILD_TESTS=OFF -DTOLM_BUILD_BENCH=OFF >/dev/null
    cmake --build "$base_build" -j"$(nproc)" --target tolm_jni tolmd >/dev/null
    touch "$base_top/.built"
  fi
fi
mkdir -p "$out"
started=$(date +%s)

work=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/tolm-bench.XXXXXX")")
export TOLM_BINDER_DIR=$work/registry
root=$work/root
floord_pid= base_tolmd_pid=
cleanup() {
  [ -z "$floord_pid" ] || { kill "$floord_pid" 2>/dev/null; wait "$floord_pid" 2>/dev/null; } || true
  [ -z "$base_tolmd_pid" ] || { kill "$base_tolmd_pid" 2>/dev/null; wait "$base_tolmd_pid" 2>/dev/null; } || true
  tolmd_stop
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$root"
touch "$root/exists"
# Names of 3 characters, so that 100,000 of them fit in one reply.
for n in 10 100 1000 10000 50000 100000; do
  mkdir "$root/list-$n"
  (cd "$root/list-$n" && awk -v n="$n" 'BEGIN {
     c = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
     for (i = 0; i < n; i++) print substr(c, i % 62 + 1, 1) substr(c, int(i / 62) % 62 + 1, 1) substr(c, int(i / 3844) + 1, 1) }' |
   xargs touch)
done
# 50,000 names of 11 characters (name-000000 ...).
mkdir "$root/names11-50000"
(cd "$root/names11-50000" && awk 'BEGIN { for (i = 0; i < 50000; i++) printf "name-%06d\n", i }' | xargs touch)
# The read sizes and the file-size curve (TolmBench.SIZES); read-largest is
# cut down to the largest size the library reads.
for bytes in 1024 65536 524288 921600 1036288 \
             4095 4096 4097 16384 65535 65537 131071 131072 131073 262144 1037312 1038336; do
  head -c "$bytes" /dev/urandom > "$root/read-$bytes"
done
head -c $((1024 * 1024 + 4096)) /dev/urandom > "$root/read-largest"
# The base's own, since each tree cuts it to the largest it reads.
[ -z "$base" ] || cp "$root/read-largest" "$root/read-largest-base"

if [ -n "$base" ]; then
  mkdir -p "$work/base"
  head_build=$build
  build=$base_build TOLM_BINDER_DIR=$work/registry-base tolmd_start "$work/base" --root "$root"
  build=$head_build
  base_tolmd_pid=$tolmd_pid tolmd_pid=
fi
tolmd_start "$work" --root "$root"
"$build/bench/floord" "$work/floor.sock" "$root" > "$work/floord.out" 2>&1 &
floord_pid=$!
for _ in $(seq 200); do grep -q "^floord: serving" "$work/floord.out" && break; sleep 0.05; done
grep -q "^floord: serving" "$work/floord.out" || { cat "$work/floord.out" >&2; exit 1; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tree: $(git -C "$top" rev-parse --short=7 HEAD)$(git -C "$top" diff --quiet HEAD 2>/dev/null || echo ' (with changes)')${base:+; base: $base_sha}${quick:+; quick}"
printf '# name\tmedian\tunit\tq1\tq3\n' > "$out/results.tsv"
if want transport; then
  "$build/bench/transport_bench" "$root" | tee "$out/transport.tsv"
  cat "$out/transport.tsv" >> "$out/results.tsv"
fi
# The single-thread sections run with both services on one CPU and the JVM
# on another: a round trip here costs 35 or 50 µs by where the scheduler
# puts the two ends, and with the services' threads wherever they land the
# library and the floor meet different placements, not different work. The
# scaling and memory sections run on every CPU.
cpus=$(nproc)
service_cpu=${TOLM_BENCH_SERVICE_CPU:-$((cpus > 2 ? cpus - 1 : 0))}
client_cpu=${TOLM_BENCH_CLIENT_CPU:-$((cpus > 2 ? cpus - 2 : 0))}
pin_services() {
  taskset -a -p -c "$1" "$tolmd_pid" >/dev/null
  taskset -a -p -c "$1" "$floord_pid" >/dev/null
  [ -z "$base_tolmd_pid" ] || taskset -a -p -c "$1" "$base_tolmd_pid" >/dev/null
}
perf_pids=()
# run_java SECTIONS CPUS [head|base [turns]]: one JVM of this tree (or the
# base's) over SECTIONS, its rows added to results.tsv; with "turns" it
# takes turns with the other tree's through $work/TREE.go and $work/TREE.out,
# and run_turns adds its rows.
run_java() {
  local perf=() name tree=() tree_opts=() which=${3:-head}
  if [ "$which" = base ]; then
    tree=(env "TOLM_BINDER_DIR=$work/registry-base")
    tree_opts=(-Djava.library.path="$base_build:$build/bench" -Dtolm.tolmd.pid="$base_tolmd_pid"
               -Dtolm.bench.prefix=base. -Dtolm.bench.largest=read-largest-base)
  else
    tree_opts=(-Djava.library.path="$build:$build/bench" -Dtolm.tolmd.pid="$tolmd_pid")
    [ -z "$base" ] || tree_opts+=(-Dtolm.base.library.path="$base_build:$build/bench"
                                  -Dtolm.base.binder.dir="$work/registry-base" -Dtolm.base.tolmd.pid="$base_tolmd_pid")
    [ -z "${TOLM_BENCH_SYSCALLS:-}" ] || tree_opts+=(-Dtolm.bench.syscalls=true)
  fi
  [ -z "$quick" ] || tree_opts+=(-Dtolm.bench.quick=true)
  if [ "${4:-}" = turns ]; then
    # run_turns runs this in a subshell of its own, which these are for.
    tree_opts+=(-Dtolm.bench.turns=true)
    exec < "$work/$which.go" > "$work/$which.out"
  fi
  if [ -n "${TOLM_BENCH_PERF:-}" ] && [ "$which" = head ]; then
    # Call graphs of tolmd, floord and the JVM over these sections.
    for name in tolmd floord; do
      local pid_var=${name}_pid
      perf record -q -g -o "$out/$name-${1//,/+}.perf" -p "${!pid_var}" 2>/dev/null &
      perf_pids+=($!)
    done
    perf=(perf record -q -g -o "$out/jvm-${1//,/+}.perf" --)
  fi
  # A fixed heap, touched up front, so that resident size shows native growth.
  "${tree[@]}" "${perf[@]}" taskset -c "$2" java -Xms256m -Xmx256m -XX:+AlwaysPreTouch ${TOLM_BENCH_JAVA_OPTS:-} \
       "${tree_opts[@]}" \
       -Dtolm.floor.socket="$work/floor.sock" -Dtolm.floord.pid="$floord_pid" \
       -Dtolm.clk_tck="$(getconf CLK_TCK)" \
       -cp "$build/classes:$build/bench-classes" com.quelta.corbalinex.bench.TolmBench \
       "$root" "$work/java-$which.tsv" "$1" 2>> "$out/app.log"
  [ "${4:-}" = turns ] || { cat "$work/java-$which.tsv" >> "$out/results.tsv"; cat "$work/java-$which.tsv.samples" >> "$work/samples.tsv"; }
  for name in "${perf_pids[@]}"; do kill -INT "$name"; wait "$name" || true; done
  perf_pids=()
}
# run_turns SECTIONS CPUS: a JVM of this tree and one of the base over
# SECTIONS, one at a time: each runs until it would start a round (of calls,
# or of windows of threads), then the other, in the order A B B A A B ...,
# so that both trees meet the same machine round by round.
run_turns() {
  local t pid_head pid_base go_head go_base out_head out_base line i=0 who
  local -A alive=([head]=1 [base]=1)
  for t in head base; do rm -f "$work/$t.go" "$work/$t.out"; mkfifo "$work/$t.go" "$work/$t.out"; done
  run_java "$1" "$2" head turns &
  pid_head=$!
  run_java "$1" "$2" base turns &
  pid_base=$!
  exec {go_head}> "$work/head.go" {out_head}< "$work/head.out" {go_base}> "$work/base.go" {out_base}< "$work/base.out"
  local -A go=([head]=$go_head [base]=$go_base) from=([head]=$out_head [base]=$out_base)
  local order=(head base base head)
  while [ "${alive[head]}${alive[base]}" != 00 ]; do
    who=${order[i++ % 4]}
    [ "${alive[$who]}" = 1 ] || continue
    echo go >&"${go[$who]}"
    if ! read -r line <&"${from[$who]}" || [ "$line" != yield ]; then
      alive[$who]=0
      [ "$line" = end ] || echo "bench.sh: the $who JVM stopped: ${line:-no word}" >&2
    fi
  done
  exec {go_head}>&- {out_head}<&- {go_base}>&- {out_base}<&-
  wait "$pid_head" && wait "$pid_base" || { tail -n 40 "$out/app.log" >&2; return 1; }
  cat "$work/java-head.tsv" "$work/java-base.tsv" >> "$out/results.tsv"
  cat "$work/java-head.tsv.samples" "$work/java-base.tsv.samples" >> "$work/samples.tsv"
}
: > "$out/app.log"
: > "$work/samples.tsv"
pinned= spread=
for s in ${java_sections//,/ }; do
  case $s in threads|processes|memory) spread=${spread:+$spread,}$s;; *) pinned=${pinned:+$pinned,}$s;; esac
done
# With a base, the pinned sections and threads run in turns with the
# base's JVM (run_turns); the processes section runs both trees' workers
# from this tree's JVM; memory is this tree's alone.
if [ -n "$pinned" ]; then
  echo "services on CPU $service_cpu, the JVM on CPU $client_cpu"
  pin_services "$service_cpu"
  if [ -z "$base" ]; then run_java "$pinned" "$client_cpu"; else run_turns "$pinned" "$client_cpu"; fi
fi
if [ -n "$spread" ]; then
  pin_services "0-$((cpus - 1))"
  alone=$spread
  if [ -n "$base" ] && [[ ",$spread," == *,threads,* ]]; then
    run_turns threads "0-$((cpus - 1))"
    alone=$(echo ",$spread," | sed 's/,threads,/,/; s/^,//; s/,$//')
  fi
  [ -z "$alone" ] || run_java "$alone" "0-$((cpus - 1))"
fi
if want list; then
  "$build/bench/names_bench" | tee -a "$out/results.tsv"
fi
if [ -n "$java_sections" ]; then
  # Kept short: its last lines show what it holds, the count what it cost.
  echo "the app's log: $(wc -l < "$out/app.log") lines, $(du -h "$out/app.log" | cut -f1) (the last 1,000 in $out/app.log)"
  tail -n 1000 "$out/app.log" > "$work/app.log" && mv "$work/app.log" "$out/app.log"
fi

# The curves' worst ratio to the floor: a step shows as a size whose ratio
# stands above the rest.
for curve in sizes dirs base.sizes base.dirs; do
  awk -F'\t' -v c="$curve" '$1 ~ "^" c "\\.[0-9]+\\.ratio_to_floor$" && ($2 > m || m == "") { m = $2; q1 = $4; q3 = $5 }
    END { if (m != "") printf "%s.worst_ratio_to_floor\t%s\tx\t%s\t%s\n", c, m, q1, q3 }' "$out/results.tsv" >> "$out/results.tsv"
done
# Against the base: each ratio to the floor of this tree over the base's,
# round by round (the trees' rounds, and windows, took turns, so round r of
# one ran beside round r of the other), as NAME.over_base: median, Q1, Q3.
awk -F'\t' '
  function q(a, n, p,   pos, l) { pos = p * (n - 1); l = int(pos); return l + 1 >= n ? a[n] : a[l + 1] + (pos - l) * (a[l + 2] - a[l + 1]) }
  { line[$1] = $0 }
  END {
    for (b in line) {
      if (index(b, "base.") != 1) continue
      a = substr(b, 6)
      if (!(a in line)) continue
      na = split(line[a], x, "\t"); nb = split(line[b], y, "\t")
      if (na != nb || na < 2) continue
      n = 0
      for (i = 2; i <= na; i++) if (y[i] > 0) r[++n] = x[i] / y[i]
      for (i = 2; i <= n; i++) { t = r[i]; for (j = i - 1; j >= 1 && r[j] > t; j--) r[j + 1] = r[j]; r[j + 1] = t }
      if (n > 0) printf "%s.over_base\t%.4f\tx\t%.4f\t%.4f\n", a, q(r, n, 0.5), q(r, n, 0.25), q(r, n, 0.75)
      delete r
    }
  }' "$work/samples.tsv" | sort >> "$out/results.tsv"

# The goals, each a figure against its limit: name, limit, label, and
# "abs" where the figure is a difference that must stay within the limit
# either way.
{
  printf 'query.exists.ratio_to_floor\t1.10\texists / floor\n'
  for k in 1KiB 64KiB 512KiB 900KiB 1012KiB largest; do printf 'read.%s.ratio_to_floor\t1.10\tread %s / floor\n' $k $k; done
  for n in 1000 10000 50000; do printf 'list.%s.ratio_to_floor\t1.10\tlist %s / floor\n' $n $n; done
  printf 'list.50000x11.ratio_to_floor\t1.10\tlist 50000 of 11 chars / floor\n'
  for w in replace append; do printf 'write.4KiB.%s.ratio_to_floor\t1.10\t%s 4 KiB / floor\n' $w $w; done
  printf 'sizes.worst_ratio_to_floor\t1.10\tfile sizes: worst / floor\n'
  printf 'dirs.worst_ratio_to_floor\t1.10\tdirectory sizes: worst / floor\n'
  for n in 1 2 4 8 16; do printf 'processes.%s.ratio_to_floor\t1.10\texists, %s processes / floor\n' $n $n; done
  for n in 1 2 4 8 16; do printf 'threads.%s.ratio_to_floor.over_base\t1.05\texists, %s threads: / floor, over base\n' $n $n; done
  for n in 2 4 8 16; do printf 'threads.%s.scaling_to_floor\t1.05\tscaling to %s threads / floor\n' $n $n; done
  for n in 2 4 8 16; do printf 'processes.%s.scaling_to_floor\t1.05\tscaling to %s processes / floor\n' $n $n; done
  printf 'memory.growth_10k_to_1M\t1\tRssAnon growth 10k to 1M calls, MiB\n'
} > "$work/goals"
# goals.tsv: label, median, q1, q3, limit, met; with a base its median, q1,
# q3 and met, and this tree's figure over the base's round by round
# (median, q1, q3), each empty where there is none; the plot takes figure /
# limit from it.
awk -F'\t' 'function met(k, abs,   v) { v = m[k]; if (abs && v < 0) v = -v; return v <= lim ? "met" : "missed" }
            NR == FNR { if ($1 !~ /^#/) { m[$1] = $2; lo[$1] = $4; hi[$1] = $5 } next }
            ($1 in m) { lim = $2; b = "base." $1; o = $1 ".over_base"
                        printf "%s\t%s\t%s\t%s\t%s\t%s", $3, m[$1], lo[$1], hi[$1], $2, met($1, $4 == "abs")
                        if (b in m) printf "\t%s\t%s\t%s\t%s", m[b], lo[b], hi[b], met(b, $4 == "abs"); else printf "\t\t\t\t"
                        if (o in m) printf "\t%s\t%s\t%s\n", m[o], lo[o], hi[o]; else printf "\t\t\t\n" }' \
    "$out/results.tsv" "$work/goals" > "$out/goals.tsv"
if [ -s "$out/goals.tsv" ]; then
  echo "goals (median [q1 .. q3] against the limit${base:+; then the base, $base_sha, and this over the base}):"
  awk -F'\t' '{ printf "  %-38s %8.3f  [%.3f .. %.3f]  <= %-5s %-6s", $1, $2, $3, $4, $5, $6
                 if ($7 != "") printf "   base %8.3f  [%.3f .. %.3f] %-6s", $7, $8, $9, $10
                 if ($11 != "") printf "   over %6.3f  [%.3f .. %.3f]", $11, $12, $13; printf "\n" }' "$out/goals.tsv"
fi

# The tables of docs/performance.md, as Markdown; with a base, its figures
# beside this tree's ("before").
awk -F'\t' -v load="$(cut -d' ' -f1-3 /proc/loadavg)" -v base="$base_sha" '
  function isort(a, n,   i, j, t) { for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t } }
  function f(x) { return x == "" ? "–" : (x + 0 >= 1000 ? sprintf("%.0f", x) : x + 0 >= 100 ? sprintf("%.1f", x) : x + 0 >= 10 ? sprintf("%.2f", x) : sprintf("%.3f", x)) }
  function spread(n) { return (n in m) ? f(m[n]) " [" f(lo[n]) "–" f(hi[n]) "]" : "–" }
  function one(n) { return (n in m) ? f(m[n]) : "–" }
  # The app'"'"'s own way a row is measured against, if any (not the floor, nor
  # a ratio over the base).
  function other(p,   k) { for (k in m) if (index(k, p ".ratio_to_") == 1 && k != p ".ratio_to_floor" && k !~ /\.over_base$/) return substr(k, length(p ".ratio_to_") + 1); return "" }
  # The base column of a row, when the run has a base.
  function before(n) { return base == "" ? "" : " " spread("base." n) " |" }
  function bhead(label) { return base == "" ? "" : " " label " |" }
  function bline() { return base == "" ? "" : "---|" }
  function cmp(p, label,   o) {
    if (!((p ".library") in m)) return
    o = other(p)
    printf "| %s | %s | %s | %s | %s | %s | %s | %s |%s\n", label, spread(p ".library"), spread(p ".floor"), spread(p ".ratio_to_floor"),
      one(p ".tolmd_cpu"), one(p ".floord_cpu"), o == "" ? "–" : "`" o "` " spread(p "." o), o == "" ? "–" : spread(p ".ratio_to_" o),
      before(p ".ratio_to_floor")
  }
  function curve(c, unit,   i, n, k) {
    n = 0; for (k in m) if (k ~ "^" c "\\.[0-9]+\\.library$") { split(k, parts, "."); xs[++n] = parts[2] + 0 }
    if (n == 0) return
    isort(xs, n)
    printf "\n| %s | library (%s) | floor (%s) | library / floor | tolmd CPU (µs/call) | floord CPU (µs/call) |%s\n|---|---|---|---|---|---|%s\n",
      c == "sizes" ? "bytes" : "names", unit, unit, bhead("before (" base "): library / floor"), bline()
    for (i = 1; i <= n; i++) { p = c "." xs[i]; printf "| %s | %s | %s | %s | %s | %s |%s\n", xs[i], spread(p ".library"), spread(p ".floor"), spread(p ".ratio_to_floor"), one(p ".tolmd_cpu"), one(p ".floord_cpu"), before(p ".ratio_to_floor") }
    delete xs
  }
  function scaling(c, what,   i, n, k) {
    n = 0; for (k in m) if (k ~ "^" c "\\.[0-9]+\\.library$") { split(k, parts, "."); xs[++n] = parts[2] + 0 }
    if (n == 0) return
    isort(xs, n)
    printf "\n| %s | library (calls/s) | floor (calls/s) | library (µs/call) | floor (µs/call) | time per call / floor | scaling from 1 / floor |%s\n|---|---|---|---|---|---|---|%s\n",
      what, bhead("before (" base "): library (µs/call) | before: time per call / floor | this / before, paired"), base == "" ? "" : "---|---|---|"
    for (i = 1; i <= n; i++) {
      p = c "." xs[i]
      printf "| %s | %s | %s | %s | %s | %s | %s |", xs[i], spread(p ".library"), spread(p ".floor"), spread(p ".library_time"), spread(p ".floor_time"),
        spread(p ".ratio_to_floor"), i == 1 ? "1" : spread(p ".scaling_to_floor")
      printf "%s%s%s\n", before(p ".library_time"), before(p ".ratio_to_floor"), base == "" ? "" : " " spread(p ".ratio_to_floor.over_base") " |"
    }
    delete xs
  }
  FILENAME == ARGV[1] { if ($1 !~ /^#/) { m[$1] = $2; lo[$1] = $4; hi[$1] = $5; u[$1] = $3; order[++rows] = $1 } next }
  { goal[++goals] = $0 }
  END {
    printf "Load average at the end of the run: %s.\n\n", load
    printf "| call | library | floor | library / floor | tolmd CPU (µs/call) | floord CPU (µs/call) | the app on its own | library / the app |%s\n", bhead("before (" base "): library / floor")
    printf "|---|---|---|---|---|---|---|---|%s\n", bline()
    cmp("query.exists", "`exists` (µs)")
    split("1KiB 64KiB 512KiB 900KiB 1012KiB largest", rk, " ")
    for (i = 1; i <= 6; i++) cmp("read." rk[i], "read " (rk[i] == "largest" ? "the largest file (" one("read.largest.bytes") " bytes" (("base.read.largest.bytes" in m) ? "; before, " one("base.read.largest.bytes") : "") ")" : rk[i]) " (µs)")
    split("1000 10000 50000", lk, " ")
    for (i = 1; i <= 3; i++) cmp("list." lk[i], "list " lk[i] " names (ms)")
    cmp("list.50000x11", "list 50000 names of 11 characters (ms)")
    cmp("write.4KiB.replace", "replace 4 KiB (µs)")
    cmp("write.4KiB.append", "append 4 KiB (µs)")
    curve("sizes", "µs"); curve("dirs", "ms")
    scaling("threads", "threads"); scaling("processes", "processes")
    if ("processes.1.tolmd_cpu" in m) {
      printf "\n| processes | tolmd CPU (µs/call) | floord CPU (µs/call) | the library'"'"'s caller (µs/call) | the floor'"'"'s caller (µs/call) |%s\n|---|---|---|---|---|%s\n",
        bhead("before (" base "): tolmd CPU | before: the library'"'"'s caller"), base == "" ? "" : "---|---|"
      for (n = 1; n <= 16; n *= 2) {
        p = "processes." n
        if (!((p ".tolmd_cpu") in m)) continue
        printf "| %d | %s | %s | %s | %s |", n, one(p ".tolmd_cpu"), one(p ".floord_cpu"), one(p ".library_client_cpu"), one(p ".floor_client_cpu")
        if (base != "") printf " %s | %s |", one("base." p ".tolmd_cpu"), one("base." p ".library_client_cpu")
        printf "\n"
      }
    }
    if ("processes.1.tolmd_syscalls" in m) {
      printf "\n| processes | tolmd: system calls a call | of them futex | floord: system calls a call | of them futex |%s\n|---|---|---|---|---|%s\n",
        bhead("before (" base "): tolmd | of them futex"), base == "" ? "" : "---|---|"
      for (n = 1; n <= 16; n *= 2) {
        p = "processes." n
        if (!((p ".tolmd_syscalls") in m)) continue
        printf "| %d | %s | %s | %s | %s |", n, one(p ".tolmd_syscalls"), one(p ".tolmd_futex"), one(p ".floord_syscalls"), one(p ".floord_futex")
        if (base != "") printf " %s | %s |", one("base." p ".tolmd_syscalls"), one("base." p ".tolmd_futex")
        printf "\n"
      }
    }
    if (goals > 0) {
      printf "\n| goal | median [Q1–Q3] | limit | |%s\n|---|---|---|---|%s\n", bhead("before (" base ") | | this / before, round by round"), base == "" ? "" : "---|---|---|"
      for (i = 1; i <= goals; i++) {
        split(goal[i], g, "\t")
        printf "| %s | %s [%s–%s] | %s | %s |", g[1], f(g[2]), f(g[3]), f(g[4]), g[5], g[6]
        if (base != "") printf " %s | %s | %s |", g[7] == "" ? "–" : f(g[7]) " [" f(g[8]) "–" f(g[9]) "]", g[10], g[11] == "" ? "–" : f(g[11]) " [" f(g[12]) "–" f(g[13]) "]"
        printf "\n"
      }
    }
    print "\n| other figures | median [Q1–Q3] |\n|---|---|"
    for (i = 1; i <= rows; i++) {
      k = order[i]
      if (k in shown) continue
      shown[k] = 1
      if (k ~ /^(base\.)?(query|read|list|write|sizes|dirs|threads|processes)\./ && k !~ /page_offset|largest\.bytes|worst/) continue
      printf "| `%s` | %s %s |\n", k, spread(k), u[k]
    }
  }' "$out/results.tsv" "$out/goals.tsv" > "$out/tables.md"

# The plot's data: x, median, q1, q3 per series.
series() {  # series PREFIX SUFFIX FILE: rows named PREFIX<number>SUFFIX, the number as x
  awk -F'\t' -v pre="$1" -v suf="$2" '
    { n = length($1) - length(pre) - length(suf) }
    n > 0 && index($1, pre) == 1 && substr($1, length($1) - length(suf) + 1) == suf {
      x = substr($1, length(pre) + 1, n); if (x ~ /^[0-9]+$/) print x, $2, $4, $5 }' \
    "$out/results.tsv" | sort -n > "$3"
}
series sizes. .library "$work/sizes-library.dat"
series sizes. .floor "$work/sizes-floor.dat"
series dirs. .library "$work/dirs-library.dat"
series dirs. .floor "$work/dirs-floor.dat"
series threads. .library "$work/threads-library.dat"
series threads. .floor "$work/threads-floor.dat"
series processes. .library "$work/processes-library.dat"
series processes. .floor "$work/processes-floor.dat"
series sizes. .ratio_to_floor "$work/sizes-ratio.dat"
series dirs. .ratio_to_floor "$work/dirs-ratio.dat"
series processes. .ratio_to_floor "$work/processes-ratio.dat"
series base.processes. .ratio_to_floor "$work/processes-base-ratio.dat"
series threads. .ratio_to_floor "$work/threads-ratio.dat"
series base.threads. .ratio_to_floor "$work/threads-base-ratio.dat"
awk -F'\t' '{ printf "%d\t%s\t%s\t%s\t%s\n", NR - 1, $2 / $5, $3 / $5, $4 / $5, $1 }' "$out/goals.tsv" > "$work/goals.dat"

panels=()
[ -s "$work/sizes-library.dat" ] && panels+=("set title 'Reading a file: time per call'
set xlabel 'bytes'; set ylabel 'us per call'; set logscale xy; set key left top
plot '$work/sizes-library.dat' using 1:2:3:4 with yerrorlines title 'library', \
     '$work/sizes-floor.dat' using 1:2:3:4 with yerrorlines title 'floor'
unset logscale")
[ -s "$work/dirs-library.dat" ] && panels+=("set title 'Listing: time per call'
set xlabel 'names in the directory'; set ylabel 'ms per call'; set logscale xy; set key left top
plot '$work/dirs-library.dat' using 1:2:3:4 with yerrorlines title 'library', \
     '$work/dirs-floor.dat' using 1:2:3:4 with yerrorlines title 'floor'
unset logscale")
[ -s "$work/threads-library.dat" ] && panels+=("set title 'exists() from threads of one process, all together'
set xlabel 'threads'; set ylabel 'calls per second'; set logscale x 2; set key left top
plot '$work/threads-library.dat' using 1:2:3:4 with yerrorlines title 'library', \
     '$work/threads-floor.dat' using 1:2:3:4 with yerrorlines title 'floor'
unset logscale")
[ -s "$work/processes-library.dat" ] && panels+=("set title 'exists() from processes, all together'
set xlabel 'processes'; set ylabel 'calls per second'; set logscale x 2; set key left top
plot '$work/processes-library.dat' using 1:2:3:4 with yerrorlines title 'library', \
     '$work/processes-floor.dat' using 1:2:3:4 with yerrorlines title 'floor'
unset logscale")
ratio_panel() {  # ratio_panel NAME TITLE: this tree's ratio to the floor, and the base's
  local with_base=
  [ -s "$work/$1-base-ratio.dat" ] && with_base=", '$work/$1-base-ratio.dat' using 1:2:3:4 with yerrorlines title 'before ($base_sha)'"
  panels+=("set title '$2'
set xlabel '$1'; set ylabel 'time per call / floor'; set logscale x 2; set key left top
plot '$work/$1-ratio.dat' using 1:2:3:4 with yerrorlines title 'library'$with_base, 1.1 with lines dt 2 lc rgb 'gray' title 'goal'
unset logscale")
}
[ -s "$work/processes-ratio.dat" ] && ratio_panel processes 'exists() from processes at once: time per call / floor'
[ -s "$work/threads-ratio.dat" ] && ratio_panel threads 'exists() from threads of one process: time per call / floor'
[ -s "$work/sizes-ratio.dat" ] && panels+=("set title 'Reading a file: library / floor by size (a step shows as a jump)'
set xlabel 'bytes'; set ylabel 'library / floor'; set logscale x; set key left top
plot '$work/sizes-ratio.dat' using 1:2:3:4 with yerrorlines title 'library / floor', 1.1 with lines dt 2 lc rgb 'gray' title 'goal'
unset logscale")
[ -s "$work/dirs-ratio.dat" ] && panels+=("set title 'Listing: library / floor by directory size'
set xlabel 'names in the directory'; set ylabel 'library / floor'; set logscale x; set key left top
plot '$work/dirs-ratio.dat' using 1:2:3:4 with yerrorlines title 'library / floor', 1.1 with lines dt 2 lc rgb 'gray' title 'goal'
unset logscale")
[ -s "$work/goals.dat" ] && panels+=("set title 'Goals: figure over its limit (1 or less is met)'
set datafile separator tab
set xlabel ''; set ylabel 'figure / limit'; set key off; set xtics rotate by 35 right
set offsets 0.5, 0.5, 0.1, 0.1; set bmargin 8; set lmargin 12
plot '$work/goals.dat' using 1:2:3:4:xticlabels(5) with yerrorbars pt 7, 1 with lines dt 2 lc rgb 'gray'")
if [ ${#panels[@]} -gt 0 ]; then
  cols=$(( ${#panels[@]} < 2 ? 1 : 2 )); rows=$(( (${#panels[@]} + 1) / 2 ))
  {
    echo "set terminal pngcairo size $((cols * 640)),$((rows * 480)) font ',10'"
    echo "set output '$out/performance.png'"
    echo "set multiplot layout $rows,$cols"
    for p in "${panels[@]}"; do echo "$p"; echo "reset"; done
    echo "unset multiplot"
  } | gnuplot
fi
echo "took $(( $(date +%s) - started )) s; results: $out/results.tsv, goals: $out/goals.tsv, plot: $out/performance.png"
