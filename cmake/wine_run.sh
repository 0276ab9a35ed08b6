#!/bin/sh
# Runs a Windows program of the build under Wine with its output in a file,
# printed when it ends. Under Wine a console host started for one of the
# program's children can inherit the program's standard output and hold it
# open after the program has ended: through a pipe, CTest would wait for that
# until the test's time limit.
#
# The program finds the DLLs it links against (Qt's and the MinGW runtime's)
# through WINEPATH: the Qt prefix of the dependency cache and the compiler's
# runtime folders. VANTOR_WINE_DLL_PATH=off leaves that out, for a program
# that must find everything in its own folder (an installed copy).
wine=$1
shift
if [ "${VANTOR_WINE_DLL_PATH:-on}" != off ]; then
  deps=${VANTOR_WINDOWS_DEPS:-$HOME/.cache/vantor-windows-deps}
  winpath=""
  for dir in "$deps/qt6/bin" \
             "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll 2>/dev/null)")" \
             /usr/x86_64-w64-mingw32/lib; do
    [ -d "$dir" ] || continue
    winpath="$winpath${winpath:+;}Z:$(printf '%s' "$dir" | tr / '\\')"
  done
  WINEPATH="$winpath${WINEPATH:+;$WINEPATH}"
  export WINEPATH
fi
out=$(mktemp) || exit 1
"$wine" "$@" >"$out" 2>&1
status=$?
cat "$out"
rm -f "$out"
exit "$status"
