#!/usr/bin/env bash
# Peak memory and time of each step of the save, each step as its own
# process, over one or more captures (for example 1, 2 and 4 GiB): a step
# whose peak grows with the capture shows it here.
#
#   bash bench/save_steps.sh WORK_DIR CAPTURE...
#
# Uses build/default/bench/save_bench. Every step writes into a new folder
# under WORK_DIR, removed after the step. Prints one line per capture and
# step: capture bytes, step, seconds, peak MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/build/default/bench/save_bench
work=$1; shift
[ -x "$bench" ] || { echo "missing: $bench" >&2; exit 2; }
mkdir -p "$work"
printf '%-14s %-9s %9s %9s\n' bytes step seconds peak_MiB
for capture in "$@"; do
  bytes=$(stat -c %s "$capture")
  cat "$capture" > /dev/null  # every step starts from a warm page cache
  for step in inspect import compress save; do
    out=$work/save-steps-$step
    rm -rf "$out"
    line=$("$bench" step "$step" "$capture" "$out")
    rm -rf "$out"
    seconds=$(sed 's/.*"seconds":\([0-9.]*\).*/\1/' <<<"$line")
    peak=$(sed 's/.*"peak_kib":\([0-9]*\).*/\1/' <<<"$line")
    printf '%-14s %-9s %9s %9.1f\n' "$bytes" "$step" "$seconds" "$(awk -v k="$peak" 'BEGIN {print k / 1024}')"
  done
done
