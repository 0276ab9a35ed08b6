#!/usr/bin/env bash
# Benchmarks of the collector engine (figures, not tests):
#   1. CPU use of the simulated feed at real time: a 100-rider race recorded
#      for REALTIME_SECONDS (default 60); CPU seconds over wall seconds.
#   2. Writing speed at full time scale: a 100-rider race of SIM_SECONDS
#      (default 3600) simulated as fast as possible; capture megabytes per
#      wall second and per CPU second.
# Usage: bash engine/bench/engine_bench.sh [REALTIME_SECONDS] [SIM_SECONDS]
# NODE names the runtime (default: node on the PATH).
set -euo pipefail

realtime_seconds=${1:-60}
sim_seconds=${2:-3600}
node=${NODE:-node}
engine="$(cd "$(dirname "$0")/.." && pwd)/record.mjs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export VANTOR_ENGINE=simulate VANTOR_MONITOR_USERNAME=bench@example.com VANTOR_MONITOR_PASSWORD=bench
export VANTOR_SIM_RIDERS=100 VANTOR_SIM_SEED=1 VANTOR_SIM_PEN_DELAY=0
TIMEFORMAT='%R %U %S'

# The run's wall, user and system seconds, on one line.
timed() {
  { time "$@" >/dev/null; } 2>&1 | tail -n 1
}

echo "node $("$node" --version), 100 riders"

read -r wall user sys < <(VANTOR_SIM_TIME_SCALE=1 timed "$node" "$engine" --target 42 \
  --seconds "$realtime_seconds" --out "$work/realtime.jsonl")
awk -v w="$wall" -v u="$user" -v s="$sys" -v b="$(stat -c %s "$work/realtime.jsonl")" 'BEGIN {
  printf "real time: %.1f s wall, %.3f s CPU = %.2f%% of one core (start-up included), %.1f MB written\n",
         w, u + s, 100 * (u + s) / w, b / 1e6 }'

read -r wall user sys < <(VANTOR_SIM_TIME_SCALE=max timed "$node" "$engine" --target 42 \
  --seconds "$sim_seconds" --out "$work/fast.jsonl")
awk -v w="$wall" -v u="$user" -v s="$sys" -v b="$(stat -c %s "$work/fast.jsonl")" 'BEGIN {
  printf "full time scale: %.1f MB in %.2f s wall (%.1f MB/s), %.2f s CPU (%.1f MB/s of CPU)\n",
         b / 1e6, w, b / 1e6 / w, u + s, b / 1e6 / (u + s) }'
