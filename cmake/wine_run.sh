#!/bin/sh
# Runs a Windows program of the build under Wine with its output in a file,
# printed when it ends. Under Wine a console host started for one of the
# program's children can inherit the program's standard output and hold it
# open after the program has ended: through a pipe, CTest would wait for that
# until the test's time limit.
wine=$1
shift
out=$(mktemp) || exit 1
"$wine" "$@" >"$out" 2>&1
status=$?
cat "$out"
rm -f "$out"
exit "$status"
