#!/usr/bin/env bash
# The benchmarks: builds, prepares a root for tolmd, starts it on a private
# registry, runs the transport and Java benchmarks, and draws the plot.
#
#   scripts/bench.sh [OUT-DIR [SECTION,...]]    (default build/bench-out, all)
#
# Sections: transport (the stand-in's round trip against a bare socket, and
# copies by page offset), first (the first call's cost), query, list, read,
# write, threads, memory. A full run takes about two minutes.
#
# Writes OUT-DIR/results.tsv (name, median, unit, q1, q3 per row: figures are
# medians over interleaved rounds with their quartiles), OUT-DIR/goals.tsv
# (each goal, its ratio and whether it was met) and OUT-DIR/performance.png.
# Benchmarks, not tests: nothing here passes or fails on a figure.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLM_BUILD_DIR:-$top/build}
out=${1:-$build/bench-out}
. "$top/scripts/tolmd.sh"
all_sections=(transport first query list read write threads memory)
IFS=, read -r -a sections <<< "${2:-$(IFS=,; echo "${all_sections[*]}")}"
want() { local s; for s in "${sections[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }
java_sections=
for s in "${sections[@]}"; do
  case " ${all_sections[*]} " in *" $s "*) ;; *) echo "bench.sh: no section '$s' (sections: ${all_sections[*]})" >&2; exit 2;; esac
  [ "$s" = transport ] || java_sections=${java_sections:+$java_sections,}$s
done
"$top/scripts/setup.sh" build bench >/dev/null
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench >/dev/null
mkdir -p "$out"
started=$(date +%s)

work=$(mktemp -d "${TMPDIR:-/tmp}/tolm-bench.XXXXXX")
export TOLM_BINDER_DIR=$work/registry
root=$work/root
cleanup() {
  tolmd_stop
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$root"
touch "$root/exists"
for n in 100 1000 10000 50000; do
  mkdir "$root/list-$n"
  (cd "$root/list-$n" && seq -f "n%06g.dat" 1 "$n" | xargs touch)
done
for kib in 1 64 512 900; do head -c $((kib * 1024)) /dev/urandom > "$root/read-$kib"; done

tolmd_start "$work" --root "$root"

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
printf '# name\tmedian\tunit\tq1\tq3\n' > "$out/results.tsv"
if want transport; then
  "$build/bench/transport_bench" "$root" | tee "$out/transport.tsv"
  cat "$out/transport.tsv" >> "$out/results.tsv"
fi
if [ -n "$java_sections" ]; then
  # A fixed heap, touched up front, so that resident size shows native growth.
  java -Xms256m -Xmx256m -XX:+AlwaysPreTouch ${TOLM_BENCH_JAVA_OPTS:-} -Djava.library.path="$build:$build/bench" \
       -cp "$build/classes:$build/bench-classes" com.quelta.corbalinex.bench.TolmBench \
       "$root" "$out/java.tsv" "$java_sections" 2>/dev/null
  cat "$out/java.tsv" >> "$out/results.tsv"
fi

# The goals, each a figure against its limit: name, limit, label, and
# "abs" where the figure is a difference that must stay within the limit
# either way.
cat > "$work/goals" <<'GOALS'
read.900KiB.ratio	1.3	read 900 KiB / readAllBytes
read.64KiB.ratio	3	read 64 KiB / readAllBytes
query.ratio_to_floor	1.05	query / floor
transport.ping.ratio	1.1	ping / bare socket
threads.1.ratio_to_floor	1.05	1 thread / floor
threads.2.ratio_to_floor	1.05	2 threads / floor
threads.4.ratio_to_floor	1.05	4 threads / floor
threads.8.ratio_to_floor	1.05	8 threads / floor
threads.16.ratio_to_floor	1.05	16 threads / floor
list.50000.ratio	1.3	list 50,000 / File.list
memory.growth_10k_to_1M	1	RssAnon 1M calls - 10k, MiB	abs
GOALS
# goals.tsv: label, median, q1, q3, limit, met; and figure / limit for the plot.
awk -F'\t' 'NR == FNR { if ($1 !~ /^#/) { m[$1] = $2; lo[$1] = $4; hi[$1] = $5 } next }
            ($1 in m) { v = m[$1]; if ($4 == "abs" && v < 0) v = -v
                        printf "%s\t%s\t%s\t%s\t%s\t%s\n", $3, m[$1], lo[$1], hi[$1], $2, (v <= $2 ? "met" : "missed") }' \
    "$out/results.tsv" "$work/goals" > "$out/goals.tsv"
if [ -s "$out/goals.tsv" ]; then
  echo "goals (median [q1 .. q3] against the limit):"
  awk -F'\t' '{ printf "  %-28s %8.3f  [%.3f .. %.3f]  <= %-5s %s\n", $1, $2, $3, $4, $5, $6 }' "$out/goals.tsv"
fi

# The plot's data: x, median, q1, q3 per series.
series() {  # series PREFIX SUFFIX FILE: rows named PREFIX<number>SUFFIX, the number as x
  awk -F'\t' -v pre="$1" -v suf="$2" '
    { n = length($1) - length(pre) - length(suf) }
    n > 0 && index($1, pre) == 1 && substr($1, length($1) - length(suf) + 1) == suf {
      x = substr($1, length(pre) + 1, n); if (x ~ /^[0-9]+$/) print x, $2, $4, $5 }' \
    "$out/results.tsv" | sort -n > "$3"
}
series read. KiB.nativeReadTinyFile "$work/read-native.dat"
series read. KiB.Files.readAllBytes "$work/read-java.dat"
series list. .nativeLsDir "$work/list-native.dat"
series list. .File.list "$work/list-java.dat"
series threads. .nativeExists "$work/threads-native.dat"
series threads. .floor "$work/threads-floor.dat"
series threads. .floor_unlocked "$work/threads-unlocked.dat"
awk -F'\t' '{ printf "%d\t%s\t%s\t%s\t%s\n", NR - 1, $2 / $5, $3 / $5, $4 / $5, $1 }' "$out/goals.tsv" > "$work/goals.dat"

panels=()
[ -s "$work/read-native.dat" ] && panels+=("set title 'Reading a file: time per call'
set xlabel 'KiB'; set ylabel 'us per call'; set logscale xy; set key left top
plot '$work/read-native.dat' using 1:2:3:4 with yerrorlines title 'nativeReadTinyFile', \
     '$work/read-java.dat' using 1:2:3:4 with yerrorlines title 'Files.readAllBytes'
unset logscale")
[ -s "$work/list-native.dat" ] && panels+=("set title 'Listing: time per call'
set xlabel 'names in the directory'; set ylabel 'ms per call'; set logscale xy; set key left top
plot '$work/list-native.dat' using 1:2:3:4 with yerrorlines title 'nativeLsDir', \
     '$work/list-java.dat' using 1:2:3:4 with yerrorlines title 'File.list()'
unset logscale")
[ -s "$work/threads-native.dat" ] && panels+=("set title 'Queries from several threads, all together'
set xlabel 'threads'; set ylabel 'calls per second'; set logscale x 2; set key left top
plot '$work/threads-native.dat' using 1:2:3:4 with yerrorlines title 'nativeExists', \
     '$work/threads-floor.dat' using 1:2:3:4 with yerrorlines title 'floor (the accessor as designed)', \
     '$work/threads-unlocked.dat' using 1:2:3:4 with yerrorlines title 'floor without the lock'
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
