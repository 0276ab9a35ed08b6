#!/usr/bin/env bash
# The main job: the whole road of one recording on this machine.
#
# Builds and installs the window program (into build/install), starts the
# local account service with a demo account, and points the window at it.
# With a display it opens the recorder window: sign in, record a simulated
# race, STOP, Spara, upload and open the analysis yourself. Without a display
# it drives the same road headless through the real window (sign-in, ghost
# account, REC with the collector engine at a high time scale, STOP, Spara,
# upload, analysis) and prints where the package and the analysis page are,
# keeping a screenshot of each step. The page is printed as a file address,
# which opens after the demo has ended; from a terminal the service also goes
# on serving its web address until Ctrl+C. Installs what it needs first.
#
#   VANTOR_DEMO_HEADLESS=1   the headless road even with a display
#   VANTOR_DEMO_SECONDS=N    seconds to record on the headless road (20)
#   VANTOR_DEMO_BUILD_DIR=D  use the finished build D (nothing is installed
#                            or built first)
#   VANTOR_DEMO_DIR=D        the demo's own files (install folder, service
#                            data, home folder, screenshots) in D instead of
#                            build/install and build/demo
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${VANTOR_DEMO_BUILD_DIR:-}
if [[ -z "$build" ]]; then
  bash scripts/setup.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target recorder-app recorder-journey vantor-account-service
  build=$root/build/default
fi
if [[ -n "${VANTOR_DEMO_DIR:-}" ]]; then
  prefix=$VANTOR_DEMO_DIR/install
  demo=$VANTOR_DEMO_DIR/demo
else
  prefix=$root/build/install
  demo=$root/build/demo
fi
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "installed: $prefix"

rm -rf "$demo"
mkdir -p "$demo"
svc=$build/tools/vantor-account-service

# The demo account, with a new random password each run, kept in an
# owner-only file (never on a command line).
(umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$demo/password")
"$svc" demo-account --data "$demo/service" --password-file "$demo/password"

# The service prints its base URL once it accepts requests.
mkfifo "$demo/ready"
"$svc" serve --data "$demo/service" >"$demo/ready" 2>"$demo/service.log" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true' EXIT
read -r api <"$demo/ready"
rm -f "$demo/ready"
export VANTOR_ACCOUNT_API=$api
unset VANTOR_PLATFORM_ORIGIN
# The shipped engine's simulated race (the demo reaches no Zwift).
export VANTOR_ENGINE=${VANTOR_ENGINE:-simulate}
echo "account service: $api (log: $demo/service.log)"

if [[ -z "${VANTOR_DEMO_HEADLESS:-}" && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
  cat <<EOF

The recorder window opens now. Sign in as demo@vantor.local; the password is
in $demo/password (owner only). Any ghost login works with the simulated
engine: enter one under Inställningar, then a target Zwift id, REC, STOP,
Spara, and "Öppna analys" when the analysis is done. Close the window to end.
EOF
  VANTOR_SIM_TIME_SCALE=${VANTOR_SIM_TIME_SCALE:-10} VANTOR_SIM_PEN_DELAY=${VANTOR_SIM_PEN_DELAY:-5} \
    "$prefix/recorder-app"
  exit 0
fi

# Headless: a private home for the window's settings and recordings.
mkdir -p "$demo/home"
# From a terminal the service goes on serving the page until Ctrl+C;
# otherwise it stops with the script, and the page's web address, which
# would no longer answer, is not printed: its file address is.
serving=0
if [[ -t 0 && -t 1 ]]; then serving=1; fi
drop_web_address=(-e '/^analysis page: /d')
if [[ "$serving" -eq 0 ]]; then
  drop_web_address+=(-e 's|^\(Öppna analys:\) http.*|\1 the analysis page (its file below)|')
fi
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_DOCUMENTS_DIR HOME="$demo/home" \
  VANTOR_SIM_TIME_SCALE=${VANTOR_SIM_TIME_SCALE:-30} VANTOR_SIM_PEN_DELAY=${VANTOR_SIM_PEN_DELAY:-1} \
  VANTOR_SIM_RIDERS=${VANTOR_SIM_RIDERS:-60} QT_QPA_PLATFORM=offscreen \
  "$build/app/journey/recorder-journey" --install "$prefix" --email demo@vantor.local \
  --password-file "$demo/password" --screenshots "$demo/screenshots" \
  --record-seconds "${VANTOR_DEMO_SECONDS:-20}" | tee "$demo/journey.log" | sed -u "${drop_web_address[@]}"
page_url=$(sed -n 's/^analysis page: *//p' "$demo/journey.log")
page_file=$(ls "$demo"/service/races/*/race.html)
file_url=$(python3 -c 'import pathlib, sys; print(pathlib.Path(sys.argv[1]).resolve().as_uri())' "$page_file")
echo "analysis page:  $file_url"
echo "                (the page as a file: it opens in a browser after the demo too)"
if [[ "$serving" -eq 1 ]]; then
  echo "                $page_url"
  echo "                (served by the demo's account service until Ctrl+C)"
  echo
  echo "Ctrl+C ends the demo and stops the account service."
  wait "$service_pid" || true
else
  echo "The demo's account service stops with the demo; the page file and the package stay."
fi
