#!/usr/bin/env bash
# Makes the pictures of the whole road in docs/journey/ (shown in the
# README): the demo's headless road (scripts/demo.sh, VANTOR_DEMO_HEADLESS=1)
# run with all its files in one fixed folder outside the work tree, so that
# the paths the window shows are the same on every machine and name nothing
# of the machine they were made on; then its pictures of the seven steps are
# copied over the ones in docs/journey/. Look at them before committing.
#
#   bash scripts/journey_screenshots.sh
#
#   VANTOR_JOURNEY_SHOTS_DIR=D  the demo's folder (default
#                               /tmp/vantor-journey-screenshots; emptied first)
#   VANTOR_DEMO_BUILD_DIR=D     a finished build to use (else the demo
#                               installs what it needs and builds first)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=${VANTOR_JOURNEY_SHOTS_DIR:-/tmp/vantor-journey-screenshots}
case "$work" in
  /*) ;;
  *) echo "VANTOR_JOURNEY_SHOTS_DIR must be an absolute path" >&2; exit 2 ;;
esac
rm -rf "$work"
mkdir -p "$work"
# Every recording of the demo is made in the same simulated race.
VANTOR_DEMO_HEADLESS=1 VANTOR_DEMO_DIR="$work" VANTOR_SIM_SEED=${VANTOR_SIM_SEED:-7} \
  bash scripts/demo.sh </dev/null
shots=(01-sign-in 02-signed-in 03-ghost-account 04-recording 05-stopped 06-saving 07-analysis-ready)
for shot in "${shots[@]}"; do
  [ -f "$work/demo/screenshots/$shot.png" ] || { echo "the demo made no $shot.png" >&2; exit 1; }
done
mkdir -p "$root/docs/journey"
for shot in "${shots[@]}"; do
  cp "$work/demo/screenshots/$shot.png" "$root/docs/journey/$shot.png"
done
echo "docs/journey/: ${#shots[@]} pictures from $work/demo/screenshots"
