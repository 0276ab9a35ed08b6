#!/usr/bin/env bash
# The 64-bit Windows build of the libraries, the console tools and their
# tests, cross-compiled with Debian's MinGW-w64 (posix threads) and tested
# under Wine.
#
#   bash scripts/windows.sh          deps + build + test (the whole run)
#   bash scripts/windows.sh deps     only the dependency cache
#   bash scripts/windows.sh build    deps + configure and build the `windows` preset
#   bash scripts/windows.sh test     run every test binary under wine64
#   bash scripts/windows.sh check    compile every *_win.cpp against the MinGW
#                                    Windows headers (no dependencies needed)
#
# Dependencies (SQLite, zstd, simdjson, zlib, libzip, GoogleTest) come from
# Debian's source packages (`apt-get source`) and are built once into
# $VANTOR_WINDOWS_DEPS (default ~/.cache/vantor-windows-deps), outside the
# repository; a later run finds them there and builds nothing again. The
# header-only libraries (nlohmann-json, CLI11, Boost) are Debian's -dev headers.
# Installs the Debian packages it needs; run as root (or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

DEPS=${VANTOR_WINDOWS_DEPS:-$HOME/.cache/vantor-windows-deps}
PREFIX=$DEPS/prefix
HOST=x86_64-w64-mingw32
JOBS=${VANTOR_JOBS:-2}
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

log() { printf '== %s\n' "$*" >&2; }

install_packages() {
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# apt-get source needs deb-src lines. A fresh Debian 12 machine has only deb
# lines; add the source side of the same mirrors (deb822 or one-line form).
ensure_deb_src() {
  if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx 'Sources'; then
    return
  fi
  local list=/etc/apt/sources.list.d/vantor-deb-src
  log "adding deb-src lines for apt-get source ($list.*)"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      | $SUDO tee "$list.sources" >/dev/null
  elif [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee "$list.list" >/dev/null
  else
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' \
      'Suites: bookworm bookworm-updates' 'Components: main' \
      'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
      | $SUDO tee "$list.sources" >/dev/null
  fi
  $SUDO apt-get update -q
}

# fetch <source package>: unpacks the Debian source once into $DEPS/src and
# prints the source tree's path.
fetch() {
  local pkg=$1 dir
  mkdir -p "$DEPS/src"
  dir=$(find "$DEPS/src" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -n1)
  if [ -z "$dir" ]; then
    log "apt-get source $pkg"
    # The newest source first; the release's own when a mirror lacks it.
    (cd "$DEPS/src" && { apt-get source -q "$pkg" >&2 || apt-get source -q "$pkg/bookworm" >&2; })
    dir=$(find "$DEPS/src" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -n1)
  fi
  [ -n "$dir" ] || { echo "no source tree for $pkg" >&2; exit 1; }
  echo "$dir"
}

# cmake_dep <name> <source dir> [cmake options...]: a static cross build
# installed into $PREFIX.
cmake_dep() {
  local name=$1 src=$2; shift 2
  cmake -S "$src" -B "$DEPS/build/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVANTOR_WINDOWS_DEPS="$DEPS" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >&2
  cmake --build "$DEPS/build/$name" -j "$JOBS" >&2
  cmake --install "$DEPS/build/$name" >&2
}

# built <name> <body...>: runs the build once; a stamp file marks it done.
built() { [ -f "$DEPS/stamps/$1" ]; }
stamp() { mkdir -p "$DEPS/stamps"; touch "$DEPS/stamps/$1"; }

# zlib: the static library from its C files (Debian's tree lacks the
# Windows resource files that zlib's own CMake build wants for the DLL).
build_zlib() {
  built zlib && return
  local src; src=$(fetch zlib)
  local b=$DEPS/build/zlib f
  mkdir -p "$b" "$PREFIX/lib" "$PREFIX/include"
  cp "$src/zconf.h.in" "$b/zconf.h"
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
           inflate inftrees trees uncompr zutil; do
    $HOST-gcc-posix -O2 -I"$b" -c "$src/$f.c" -o "$b/$f.o"
  done
  rm -f "$PREFIX/lib/libz.a"
  $HOST-ar rcs "$PREFIX/lib/libz.a" "$b"/*.o
  cp "$src/zlib.h" "$b/zconf.h" "$PREFIX/include/"
  stamp zlib
}

# Single-threaded: zstd's worker threads under Wine cost more CPU than they
# save (the package's save measured slower with them).
build_zstd() {
  built zstd-st && return
  local src; src=$(fetch libzstd)
  cmake_dep zstd "$src/build/cmake" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=OFF \
    -DZSTD_LEGACY_SUPPORT=OFF
  stamp zstd-st
}

# SQLite's Debian source is the full source tree: make the amalgamation with
# the native tools (tclsh), then compile that one file for Windows. Reads and
# writes at an offset go through the file position rather than an OVERLAPPED
# offset, which costs more under Wine (a 1 GiB save ran about 10% faster).
build_sqlite() {
  built sqlite-no-overlapped && return
  local src; src=$(fetch sqlite3)
  local b=$DEPS/build/sqlite
  mkdir -p "$b"
  if [ ! -f "$b/sqlite3.c" ]; then
    (cd "$b" && "$src/configure" --disable-tcl >&2 && make -j "$JOBS" sqlite3.c >&2)
  fi
  local flags=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE
    -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_JSON1 -DSQLITE_DQS=0 -DSQLITE_OMIT_LOAD_EXTENSION
    -DSQLITE_WIN32_NO_OVERLAPPED)
  $HOST-gcc-posix "${flags[@]}" -c "$b/sqlite3.c" -o "$b/sqlite3.o"
  mkdir -p "$PREFIX/lib" "$PREFIX/include"
  rm -f "$PREFIX/lib/libsqlite3.a"
  $HOST-ar rcs "$PREFIX/lib/libsqlite3.a" "$b/sqlite3.o"
  cp "$b/sqlite3.h" "$b/sqlite3ext.h" "$PREFIX/include/"
  stamp sqlite-no-overlapped
}

build_simdjson() {
  built simdjson && return
  local src; src=$(fetch simdjson)
  cmake_dep simdjson "$src" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON \
    -DSIMDJSON_JUST_LIBRARY=ON
  stamp simdjson
}

build_libzip() {
  built libzip && return
  build_zlib
  local src; src=$(fetch libzip)
  cmake_dep libzip "$src" -DZLIB_ROOT="$PREFIX" -DZLIB_LIBRARY="$PREFIX/lib/libz.a" \
    -DZLIB_INCLUDE_DIR="$PREFIX/include" \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  stamp libzip
}

build_googletest() {
  built googletest && return
  local src; src=$(fetch googletest)
  cmake_dep googletest "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON
  stamp googletest
}

# The test service's HTTP server: cpp-httplib's single header, as released
# (Debian's -dev package splits it into a compiled library for Linux).
build_httplib() {
  built httplib && return
  local src; src=$(fetch cpp-httplib)
  mkdir -p "$PREFIX/include"
  cp "$src/httplib.h" "$PREFIX/include/httplib.h"
  stamp httplib
}

# Header-only libraries: Debian's own headers and CMake package files, linked
# into the prefix (the toolchain searches only there).
link_headers() {
  built headers && return
  mkdir -p "$PREFIX/include" "$PREFIX/share/cmake"
  ln -sfn /usr/include/nlohmann "$PREFIX/include/nlohmann"
  ln -sfn /usr/include/CLI "$PREFIX/include/CLI"
  ln -sfn /usr/include/boost "$PREFIX/include/boost"
  # The package files find their headers relative to themselves.
  for pkg in nlohmann_json CLI11; do
    rm -rf "${PREFIX:?}/share/cmake/$pkg"
    cp -r "/usr/share/cmake/$pkg" "$PREFIX/share/cmake/$pkg"
  done
  stamp headers
}

deps() {
  # wine64: the build runs one of its own Windows programs (the analysis code
  # fingerprint), and the tests run under it.
  install_packages dpkg-dev cmake ninja-build tcl mingw-w64 g++-mingw-w64-x86-64-posix \
    nlohmann-json3-dev libcli11-dev libboost-stacktrace1.81-dev wine64
  ensure_deb_src
  mkdir -p "$DEPS"
  build_zlib
  build_zstd
  build_sqlite
  build_simdjson
  build_libzip
  build_googletest
  build_httplib
  link_headers
}

# A throw-away Wine prefix (a fresh Windows user profile) for this run of the
# script, removed afterwards; its server stays up until then, so no program
# pays for starting it. The build runs one of its own programs under it too.
WINE=""
WINESERVER=""
wine_prefix() {
  [ -n "$WINE" ] && return
  install_packages wine64
  WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
  WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  [ -x "$WINE" ] || { echo "wine64 not found" >&2; exit 1; }
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vantor-wine.XXXXXX")
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # Only this prefix's server is stopped, and only the one started here.
  trap '"$WINESERVER" -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
  log "wine prefix $WINEPREFIX"
  "$WINESERVER" -p
  "$WINE" wineboot --init >/dev/null 2>&1 || true
}

build() {
  deps
  wine_prefix
  cmake --preset windows -DVANTOR_WINDOWS_DEPS="$DEPS"
  cmake --build --preset windows -j "$JOBS"
}

# Every test binary under wine64, each as one CTest test.
run_tests() {
  wine_prefix
  ctest --preset windows "$@"
}

# The type check of every Windows implementation against the MinGW Windows
# headers, without the Windows dependency cache: quick enough for every run
# of the test command.
check() {
  local compiler=$HOST-g++-posix inc f failed=0
  command -v "$compiler" >/dev/null || { echo "$compiler not found (scripts/setup.sh installs it)" >&2; exit 1; }
  inc=$(mktemp -d)
  # The header-only libraries the units include, from Debian's -dev packages
  # (no host system header is on the path).
  for h in nlohmann boost CLI simdjson.h; do
    if [ -e "/usr/include/$h" ]; then ln -s "/usr/include/$h" "$inc/$h"; fi
  done
  local files=()
  while IFS= read -r f; do files+=("$f"); done < <(find . -path ./build -prune -o -name '*_win.cpp' -print | sort)
  local skipped=0
  for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    # The window program's Qt units need Qt for MinGW, which is not here.
    case "$f" in ./app/gui/*) skipped=$((skipped + 1)); continue ;; esac
    if ! $compiler -std=c++20 -fsyntax-only -Wall -Wextra -Wno-unused-parameter \
        -I. -isystem "$inc" "$f"; then
      failed=1
    fi
  done
  rm -rf "$inc"
  [ "$failed" -eq 0 ] || { echo "Windows units do not compile" >&2; exit 1; }
  log "$(( ${#files[@]} - skipped )) Windows units compile ($skipped Qt units not checked: no Qt for MinGW)"
}

case "${1:-all}" in
  all) build; run_tests ;;
  deps) deps ;;
  build) build ;;
  test) shift; run_tests "$@" ;;
  check) check ;;
  *) echo "usage: $0 [all|deps|build|test [ctest options]|check]" >&2; exit 2 ;;
esac
