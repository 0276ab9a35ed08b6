#!/usr/bin/env bash
# Times save_collector_capture of the Linux build against the Windows build
# under Wine on the same capture, side by side: PAIRS pairs, the order
# flipped every pair, each run into a new package folder. Prints each run's
# wall, user+system CPU and peak memory, then the medians and the
# Windows/Linux ratios.
#
#   bash bench/wine_save_compare.sh CAPTURE [PAIRS]
#
# The tools come from build/default and build/windows (build both first:
# `cmake --build --preset default --target save_collector_capture` and
# `bash scripts/windows.sh build`). Captures: any collector capture, e.g. one
# made by the capture generator of the benchmarks (see bench/README.md).
# Wine's own server runs for the whole comparison, started before the first
# run, so no run pays for starting it; its CPU time is reported apart.
set -euo pipefail
cd "$(dirname "$0")/.."
capture=$(realpath "$1")
pairs=${2:-3}
linux_tool=$PWD/build/default/tools/save_collector_capture
windows_tool=$PWD/build/windows/tools/save_collector_capture.exe
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
for f in "$linux_tool" "$windows_tool" "$wine"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing: $f" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-wine-bench.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot --init >/dev/null 2>&1 || true
server_pid=$(pgrep -n wineserver || true)
server_ticks() { [ -n "$server_pid" ] && awk '{print $14 + $15}' "/proc/$server_pid/stat" || echo 0; }

# run <label> <command...>: one timed save into a new folder; prints
# "label wall cpu peak_kib".
run() {
  local label=$1; shift
  rm -rf "$work/out"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    cat "$work/err" >&2; exit 1; }
  read -r wall user sys peak < "$work/time"
  echo "$label $wall $(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}') $peak"
}

results=$work/results
server_before=$(server_ticks)
for ((i = 0; i < pairs; i++)); do
  linux=(run linux "$linux_tool" "$capture" --output-dir "$work/out" --name bench)
  windows=(run windows "$wine" "$windows_tool" "$capture" --output-dir "$work/out" --name bench)
  if ((i % 2 == 0)); then "${linux[@]}"; "${windows[@]}"; else "${windows[@]}"; "${linux[@]}"; fi
done | tee "$results"
server_after=$(server_ticks)

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for side in linux windows; do
  wall=$(awk -v s=$side '$1 == s {print $2}' "$results" | median)
  cpu=$(awk -v s=$side '$1 == s {print $3}' "$results" | median)
  peak=$(awk -v s=$side '$1 == s {print $4}' "$results" | median)
  echo "median $side: wall ${wall} s, cpu ${cpu} s, peak ${peak} KiB"
  eval "${side}_wall=$wall ${side}_cpu=$cpu"
done
awk -v ww="$windows_wall" -v lw="$linux_wall" -v wc="$windows_cpu" -v lc="$linux_cpu" \
  'BEGIN {printf "ratio windows/linux: wall %.2f, cpu %.2f\n", ww / lw, wc / lc}'
awk -v a="$server_after" -v b="$server_before" -v hz="$(getconf CLK_TCK)" \
  'BEGIN {printf "wine server cpu over all windows runs: %.2f s\n", (a - b) / hz}'
