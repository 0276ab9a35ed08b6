#!/usr/bin/env bash
# Installs every Debian package the project needs to build and test.
# Idempotent and non-interactive; run as root (or through sudo) on Debian 12.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev nlohmann-json3-dev libzstd-dev zstd libssl-dev openssl
  libsqlite3-dev sqlite3 libcurl4-openssl-dev ca-certificates libcpp-httplib-dev
  libzip-dev unzip libcli11-dev libboost-stacktrace1.81-dev libdw-dev
  locales
  python3
  # The window program: Qt 6 Widgets, the offscreen platform for its tests,
  # a stand-in for "Segoe UI" (Liberation Sans, substituted in app/gui/look.cpp)
  # an X server for the notices' focus test, a private session bus for the file
  # manager test, and Node.js for the collector engine.
  qt6-base-dev qt6-qpa-plugins libgl-dev fontconfig fonts-liberation2 xvfb xauth dbus-daemon nodejs
  # Qt's own Swedish texts (the file choosers on Linux).
  qt6-translations-l10n
  # The sanitizer and fuzz builds: clang, its sanitizer runtimes, the symbolizer.
  clang libclang-rt-14-dev llvm
  # The analysis page's browser test: Chromium headless, and a font with the
  # Swedish letters for its screenshot.
  chromium fonts-dejavu-core
  # The team server's store (libpq) and its tests' own PostgreSQL server
  # (initdb and pg_ctl, run as the package's `postgres` user when root).
  postgresql libpq-dev
  # The type check of the Windows units (scripts/windows.sh check).
  g++-mingw-w64-x86-64-posix
  # The Windows installer (scripts/windows_installer.sh): NSIS's makensis, with
  # the 64-bit stubs (a 32-bit setup does not run under wine64 alone).
  nsis
  # The tests read the FIT files the export writes with gpsbabel and with the
  # official FIT SDK decoder (npm, pinned in test-tools/package-lock.json).
  gpsbabel
)
# npm: Debian's package, unless the installed Node.js brings its own.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Test-only decoders from the npm registry, exactly as locked (integrity
# checked), no install scripts run. Nothing is fetched at build or test time.
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if ! cmp -s "$repo/test-tools/package-lock.json" "$repo/test-tools/node_modules/.package-lock.json" 2>/dev/null; then
  (cd "$repo/test-tools" && npm ci --ignore-scripts --no-audit --no-fund)
fi
