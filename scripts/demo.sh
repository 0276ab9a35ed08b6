#!/usr/bin/env bash
# The main job: builds the tools and inspects the sample race capture that
# ships with the project, then saves it as a verified package in a new
# temporary folder. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target inspect_collector_capture save_collector_capture
out=$(mktemp -d)
./build/default/tools/inspect_collector_capture tools/testdata/sample-race.jsonl --output "$out/report.json"
./build/default/tools/save_collector_capture tools/testdata/sample-race.jsonl --output-dir "$out/package" --name "Exempellopp"
ls -l "$out/package"
