#!/usr/bin/env bash
# The benchmarks: builds, prepares a root for tolmd, starts it on a private
# registry, runs the Java and transport benchmarks, and draws the plot.
#
#   scripts/bench.sh [OUT-DIR [SECTION,...]]    (default build/bench-out, all)
#
# Writes OUT-DIR/results.tsv (name, value, unit) and OUT-DIR/performance.png.
# Benchmarks, not tests: nothing here passes or fails on a figure.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLM_BUILD_DIR:-$top/build}
out=${1:-$build/bench-out}
. "$top/scripts/tolmd.sh"
"$top/scripts/setup.sh" gnuplot-nox >/dev/null
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench >/dev/null
mkdir -p "$out"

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
for n in 1000 10000 50000; do
  mkdir "$root/list-$n"
  (cd "$root/list-$n" && seq -f "n%06g.dat" 1 "$n" | xargs touch)
done
for kib in 4 64 900; do head -c $((kib * 1024)) /dev/urandom > "$root/read-$kib"; done

tolmd_start "$work" --root "$root"

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
"$build/bench/transport_bench" "$root" | tee "$out/transport.tsv"
# A fixed heap, touched up front, so that resident size shows native growth.
java -Xms256m -Xmx256m -XX:+AlwaysPreTouch ${TOLM_BENCH_JAVA_OPTS:-} -Djava.library.path="$build:$build/bench" \
     -cp "$build/classes:$build/bench-classes" com.quelta.corbalinex.bench.TolmBench \
     "$root" "$out/java.tsv" ${2:-} 2>/dev/null
cat "$out/transport.tsv" "$out/java.tsv" > "$out/results.tsv"

# Time per call against listing size and against thread count.
awk -F'\t' '$1 ~ /^list\.[0-9]+\.(nativeLsDir|File\.list)$/ { split($1, p, "."); print p[2], p[3], $2 }' \
    "$out/results.tsv" | sort -n > "$work/list.dat"
awk -F'\t' '$1 ~ /^threads\.[0-9]+\.queries_per_second$/ { split($1, p, "."); print p[2], 1e6 * p[2] / $2 }' \
    "$out/results.tsv" | sort -n > "$work/threads.dat"
gnuplot <<PLOT
set terminal pngcairo size 1200,480 font ",10"
set output "$out/performance.png"
set multiplot layout 1,2
set title "Listing: time per call"
set xlabel "names in the directory"
set ylabel "ms per call"
set logscale xy
set key left top
plot "< grep nativeLsDir $work/list.dat" using 1:3 with linespoints title "nativeLsDir", \
     "< grep File $work/list.dat" using 1:3 with linespoints title "File.list()"
unset logscale
set title "Queries from several threads: wall time per query"
set xlabel "threads"
set ylabel "us per query (wall clock, all threads)"
set xtics (1, 2, 4, 8)
plot "$work/threads.dat" using 1:(\$2/\$1) with linespoints title "nativeExists"
unset multiplot
PLOT
echo "results: $out/results.tsv, plot: $out/performance.png"
