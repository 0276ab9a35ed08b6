#!/usr/bin/env bash
# The save against its floor, in one run: PAIRS pairs of save_bench (the
# whole save) and save_floor (the same work with the plain libraries, one
# step after the other), the order flipped every pair, both pinned to the
# same two cores. Prints every run, then the medians: the save's seconds,
# CPU seconds and peak memory, the floor's CPU seconds and its perfect
# two-core split (CPU / 2), and the ratio save / split.
#
#   bash bench/save_vs_floor.sh CAPTURE WORK_DIR [PAIRS]
#
# CORES (default 0,1) names the two cores. Uses build/default/bench/save_bench
# and build/default/bench/save_floor. Every run writes into a new folder
# under WORK_DIR, removed after the run. On a shared machine the pairs vary;
# compare only figures from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
save_bench=$PWD/build/default/bench/save_bench
floor=$PWD/build/default/bench/save_floor
capture=$1
work=$2
pairs=${3:-5}
cores=${CORES:-0,1}
for f in "$save_bench" "$floor"; do [ -x "$f" ] || { echo "missing: $f" >&2; exit 2; }; done
mkdir -p "$work"
out=$work/save-vs-floor
cat "$capture" > /dev/null  # every run starts from a warm page cache
field() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p" <<<"$2"; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

saves=() save_cpus=() save_peaks=() floor_cpus=() splits=()
run_save() {
  rm -rf "$out"
  local line cpu
  line=$(/usr/bin/time -o "$work/save-vs-floor.time" -f '%U %S' taskset -c "$cores" "$save_bench" "$capture" "$out" 2>/dev/null)
  rm -rf "$out"
  cpu=$(awk '{print $1 + $2}' "$work/save-vs-floor.time")
  saves+=("$(field seconds "$line")"); save_peaks+=("$(field peak_kib "$line")"); save_cpus+=("$cpu")
  printf 'save   %8.3f s  cpu %7.3f s  peak %6.1f MiB\n' "${saves[-1]}" "$cpu" "$(awk -v k="${save_peaks[-1]}" 'BEGIN {print k / 1024}')"
}
run_floor() {
  rm -rf "$out"
  local line
  line=$(taskset -c "$cores" "$floor" "$capture" "$out")
  floor_cpus+=("$(field cpu_seconds "$line")"); splits+=("$(field split_seconds "$line")")
  echo "floor  $line"
}
for ((i = 0; i < pairs; i++)); do
  if ((i % 2 == 0)); then run_save; run_floor; else run_floor; run_save; fi
done
save=$(printf '%s\n' "${saves[@]}" | median)
split=$(printf '%s\n' "${splits[@]}" | median)
printf 'medians of %d pairs: save %.3f s (cpu %.3f s, peak %.1f MiB), floor cpu %.3f s, split %.3f s, ratio %.3f\n' \
  "$pairs" "$save" "$(printf '%s\n' "${save_cpus[@]}" | median)" \
  "$(printf '%s\n' "${save_peaks[@]}" | median | awk '{print $1 / 1024}')" \
  "$(printf '%s\n' "${floor_cpus[@]}" | median)" "$split" "$(awk -v a="$save" -v b="$split" 'BEGIN {print a / b}')"
rm -f "$work/save-vs-floor.time"
