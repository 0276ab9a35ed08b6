#!/usr/bin/env bash
# Builds everything and runs every test. Installs what it needs first.
#
# 1. The optimised build (GCC) and all its tests.
# 2. The tests built with clang under AddressSanitizer and
#    UndefinedBehaviorSanitizer (the `asan` preset), and in the same build the
#    fuzz targets, each run for VANTOR_FUZZ_SECONDS seconds (default 20) from
#    its seeds. Any sanitizer report fails the run, also one from a child
#    process whose exit status a test ignores. The window program's widget
#    tests are left out of this build: steps 1 and 3 run them.
# 3. The 64-bit Windows build (MinGW-w64) of everything, the window program
#    included, and its tests under Wine: the widget tests, the install
#    folder, the whole road against the Linux account service, the installer.
#    Its dependencies (Qt above all, about half an hour of two cores when
#    nothing is cached) are cross-built into a cache from Debian's source
#    packages in the background from the start, at a lower priority, so they
#    use the time the steps before leave idle.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each step says how long the run has taken so far.
step() { echo "== $1 (at $((SECONDS / 60))m$((SECONDS % 60))s)"; }
trap 'rc=$?; step "test command ends, status $rc"' EXIT

step "installing what is missing"
bash scripts/setup.sh

step "Windows dependencies: started in the background (log build/windows-deps.log)"
mkdir -p build
deps_log=$PWD/build/windows-deps.log
# A process group of its own, so that a failing step stops all of it.
setsid nice -n 10 bash scripts/windows.sh deps >"$deps_log" 2>&1 &
deps_pid=$!
trap 'rc=$?; kill -- "-$deps_pid" 2>/dev/null || true; step "test command ends, status $rc"' EXIT

# Unity builds (several source files compiled as one) for the three builds
# here: they take far less CPU time than one compilation per file. The
# developers' presets stay one file at a time.
unity=-DCMAKE_UNITY_BUILD=ON

step "GCC build and tests"
cmake --preset default "$unity"
cmake --build --preset default
ctest --preset default

# LeakSanitizer needs to stop the process's threads (ptrace); some containers
# forbid that, and then it fails every program. Check that it works here.
leaks=0
probe_dir=$(mktemp -d)
printf '#include <stdlib.h>\nint main(void) { void* volatile p = malloc(7); p = 0; return 0; }\n' >"$probe_dir/leak.c"
clang -fsanitize=address -g "$probe_dir/leak.c" -o "$probe_dir/leak"
probe_out=$(ASAN_OPTIONS=detect_leaks=1 "$probe_dir/leak" 2>&1 || true)
if [[ "$probe_out" == *"detected memory leaks"* ]]; then
  leaks=1
else
  echo "LeakSanitizer does not work on this machine: leak checks are off." >&2
fi
rm -rf "$probe_dir"
# Also for the programs the builds run (test discovery, code generation).
export ASAN_OPTIONS="detect_leaks=$leaks"

san_logs="$PWD/build/sanitizer-logs"
rm -rf "$san_logs"
mkdir -p "$san_logs"
report_logs() {
  if [ -n "$(ls -A "$san_logs")" ]; then
    echo "Sanitizer reports:" >&2
    for f in "$san_logs"/*; do
      echo "--- $f" >&2
      cat "$f" >&2
    done
    return 1
  fi
}

# Reports go to files (log_path) and the process aborts at the first one.
step "clang build, tests and fuzz targets under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan "$unity" -DVANTOR_FUZZ_SECONDS="${VANTOR_FUZZ_SECONDS:-20}"
cmake --build --preset asan
status=0
ASAN_OPTIONS="detect_leaks=$leaks:log_path=$san_logs/asan" UBSAN_OPTIONS="log_path=$san_logs/ubsan" \
  ctest --preset asan || status=$?
report_logs || status=1
[ "$status" -eq 0 ] || exit "$status"

step "Windows dependencies: waiting for the background build"
if ! wait "$deps_pid"; then
  tail -n 60 "$deps_log" >&2
  echo "the Windows dependencies failed to build (whole log: $deps_log)" >&2
  exit 1
fi
grep '^== ' "$deps_log" || true

step "Windows build (MinGW-w64) and its tests under Wine"
VANTOR_CONFIGURE_ARGS="$unity" bash scripts/windows.sh
