#!/usr/bin/env bash
# The team server under many racers at once: N uploads started together
# against `serve --config` with two `work` processes, on a private
# PostgreSQL server in WORK_DIR. Prints the upload throughput against the
# disk's sequential write speed (dd with fdatasync, in the storage folder),
# the time until the last analysis is complete, the server's and the
# workers' peak memory (VmHWM), and checks that every upload was accepted
# and stored whole (its SHA-256 in the database is the package's).
#
#   bash bench/team_server_bench.sh WORK_DIR N PACKAGE...
#
# Upload i sends PACKAGE[i mod count], each as a race of its own for racer i.
# A finished race's recording.sqlite3 (the analysis's largest file, about
# 2.5 times the capture) is removed by this script as soon as the race is
# complete, so that N 4-hour races fit on the disk; the analysis itself is
# done in full. Uses build/default/tools/vantor-account-service, curl, psql,
# and initdb/pg_ctl of the postgresql package (as the postgres user when
# run as root). WORK_DIR is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
svc=$PWD/build/default/tools/vantor-account-service
work=$1; n=$2; shift 2
packages=("$@")
[ -x "$svc" ] || { echo "missing: $svc" >&2; exit 2; }
[ "${#packages[@]}" -gt 0 ] || { echo "no package given" >&2; exit 2; }
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)

mkdir -p "$work"
work=$(cd "$work" && pwd)
pids=()
cleanup() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    # The logs and replies of a failed run are kept beside WORK_DIR.
    mkdir -p "$work.failed"
    cp "$work"/*.log "$work"/status.* "$work"/reply.* "$work/pg/log" "$work.failed/" 2>/dev/null || true
    echo "kept the failed run's logs in $work.failed" >&2
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  as_pg "$pgbin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
trap cleanup EXIT

# PostgreSQL on a socket of its own, no TCP.
mkdir -p "$work/pg"
[ "$(id -u)" -eq 0 ] && chown postgres "$work/pg"
as_pg "$pgbin/initdb" -D "$work/pg/data" -U vantor --auth=trust -E UTF8 --no-instructions >/dev/null
as_pg "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w \
  -o "-k $work/pg -p 5432 -c listen_addresses= -c max_connections=200" start >/dev/null
db="host=$work/pg port=5432 user=vantor dbname=postgres"

storage=$work/storage
mkdir -p "$storage"
cat >"$work/server.conf" <<CONF
listen = 127.0.0.1:0
database = $db
storage = $storage
worker_lease_seconds = 120
worker_idle_milliseconds = 200
CONF

printf 'bench password\n' >"$work/password"
for i in $(seq 1 "$n"); do
  "$svc" add-user --config "$work/server.conf" "racer$i@bench.local" --password-file "$work/password" \
    --hash-iterations 1000 >/dev/null
done

"$svc" serve --config "$work/server.conf" >"$work/url" 2>"$work/server.log" &
server=$!; pids+=("$server")
for _ in $(seq 1 300); do [ -s "$work/url" ] && break; sleep 0.1; done
base=$(head -1 "$work/url")
origin=${base%/api/recorder/v1}
"$svc" work --config "$work/server.conf" --log 2>"$work/worker1.log" &
w1=$!; pids+=("$w1")
"$svc" work --config "$work/server.conf" --log 2>"$work/worker2.log" &
w2=$!; pids+=("$w2")

tokens=()
for i in $(seq 1 "$n"); do
  tokens+=("$(curl -sf -H 'Content-Type: application/json' \
    -d "{\"email\":\"racer$i@bench.local\",\"password\":\"bench password\"}" "$base/login" |
    sed 's/.*"access_token":"\([0-9a-f]*\)".*/\1/')")
done

# The disk's sequential write speed where the packages go, measured before
# and after the uploads (the faster of the two: a shared machine's disk
# varies, and the slower reading would flatter the ratio).
disk_speed() {
  sync
  local bytes=$((2 * 1024 * 1024 * 1024)) a z
  a=$(date +%s.%N)
  dd if=/dev/zero of="$storage/dd.test" bs=4M count=$((bytes / 4194304)) conv=fdatasync status=none
  z=$(date +%s.%N)
  rm -f "$storage/dd.test"
  awk -v b="$bytes" -v a="$a" -v z="$z" 'BEGIN {printf "%.1f", b / (z - a) / 1e6}'
}
disk_before=$(disk_speed)

total=0
for i in $(seq 0 $((n - 1))); do
  p=${packages[$((i % ${#packages[@]}))]}
  total=$((total + $(stat -c %s "$p")))
  cat "$p" >/dev/null  # read from the page cache during the run
done

start=$(date +%s.%N)
for i in $(seq 0 $((n - 1))); do
  p=${packages[$((i % ${#packages[@]}))]}
  curl -s -o "$work/reply.$i" -w '%{http_code}\n' -X POST -T "$p" \
    -H "Authorization: Bearer ${tokens[$i]}" -H 'Content-Type: application/octet-stream' \
    -H 'X-Filename: capture.jsonl.zst' -H 'Expect:' "$origin/api/races" >"$work/status.$i" &
done
wait_uploads() {
  for i in $(seq 0 $((n - 1))); do
    while [ ! -s "$work/status.$i" ]; do sleep 0.05; done
  done
}
wait_uploads
uploaded=$(date +%s.%N)
accepted=$(cat "$work"/status.* | grep -c '^201$' || true)
echo "upload statuses: $(sort "$work"/status.* | uniq -c | tr '\n' ' ')" >&2
server_hwm=$(awk '/VmHWM/ {print $2}' "/proc/$server/status")
disk_after=$(disk_speed)
disk_mbs=$(awk -v a="$disk_before" -v b="$disk_after" 'BEGIN {print (a > b ? a : b)}')

# Until every race is complete (or failed), removing finished recordings.
psql_q() { psql -qAt -d "$db" -c "$1"; }
while :; do
  for id in $(psql_q "SELECT id FROM races WHERE status = 'complete'"); do
    rm -f "$storage/races/$id/recording.sqlite3"
  done
  left=$(psql_q "SELECT count(*) FROM races WHERE status IN ('queued', 'processing')")
  [ "$left" -eq 0 ] && break
  sleep 1
done
analysed=$(date +%s.%N)
w1_hwm=$(awk '/VmHWM/ {print $2}' "/proc/$w1/status")
w2_hwm=$(awk '/VmHWM/ {print $2}' "/proc/$w2/status")

complete=$(psql_q "SELECT count(*) FROM races WHERE status = 'complete'")
once=$(psql_q "SELECT count(*) FROM races WHERE attempts = 1")
whole=0
for i in $(seq 0 $((n - 1))); do
  p=${packages[$((i % ${#packages[@]}))]}
  [ -s "$work/reply.$i" ] || continue
  id=$(sed 's/.*"id":"\([^"]*\)".*/\1/' "$work/reply.$i")
  stored=$(psql_q "SELECT package_sha256 FROM races WHERE id = '$id'")
  [ "$stored" = "$(sha256sum "$p" | cut -d' ' -f1)" ] && whole=$((whole + 1))
done

awk -v before="$disk_before" -v after="$disk_after" -v n="$n" -v total="$total" -v s="$start" -v u="$uploaded" -v a="$analysed" -v disk="$disk_mbs" \
    -v acc="$accepted" -v whole="$whole" -v done_="$complete" -v once="$once" \
    -v sh="$server_hwm" -v w1="$w1_hwm" -v w2="$w2_hwm" 'BEGIN {
  up = total / (u - s) / 1e6
  printf "uploads %d, %.0f MB in %.1f s: %.1f MB/s; disk sequential write %.1f MB/s (before %s, after %s); ratio %.2f\n", n, total / 1e6, u - s, up, disk, before, after, up / disk
  printf "accepted %d/%d, stored whole %d/%d, analyses complete %d/%d (each once: %d)\n", acc, n, whole, n, done_, n, once
  printf "last analysis complete %.1f s after the uploads started\n", a - s
  printf "peak memory: server %.1f MiB, workers %.1f and %.1f MiB\n", sh / 1024, w1 / 1024, w2 / 1024
}'
