#!/usr/bin/env bash
# Measures `vantu start` against `rclone copy` across a network that makes every
# request wait: bench/latency_server.js answers each request a fixed delay
# after it arrived. Small objects, each with one tag, from bucket "src" to a
# fresh destination bucket per run.
#
#   64 in flight:  25 ms per request, vantu processNums 2 x threadNums 32,
#                  rclone --transfers 64 --checkers 64
#   512 in flight: 200 ms per request, vantu processNums 2 x threadNums 256,
#                  rclone --transfers 512 --checkers 512
#
# For each run it prints objects/s, round trips per object (a key's time from
# its first request to its PUT's answer, over the delay), the slots busy (the
# keys' summed times over the run's span, against the objects in flight),
# the CPU ms per object (the client's processes, workers included), the
# peak of the client's summed RSS, the floor (objects in flight over two
# round trips), how many of a key's source reads were in flight at once,
# and whether every key was PUT once with the right bytes and tags (rclone
# copies no tags).
#
# Usage (inside scripts/isolated.sh: `vantu start` sweeps processes by name):
#   scripts/isolated.sh bash bench/latency.sh [OBJECTS_64 [OBJECTS_512]]
# Environment:
#   BENCH_VANTU [build/vantu]: the vantu binary measured
#   BENCH_SIZE [4096]: bytes per object
#   BENCH_CASES ["64 512"]: which of the two runs to make
#   BENCH_CLIENTS ["vantu rclone"]: which clients to measure
#   BENCH_VANTU_PREFIX [""]: a command put before vantu, for profiling its run
#   BENCH_DELAY_64 [25], BENCH_DELAY_512 [200]: the delays in ms (0: the
#     clients' CPU per object with a server that makes nothing wait)
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
root=$bench_root

objects_64=${1:-4000}
objects_512=${2:-8000}
size=${BENCH_SIZE:-4096}
vantu_bin=${BENCH_VANTU:-$root/build/vantu}
bench_require_numbers "$objects_64" "$objects_512" "$size"
[ -x "$vantu_bin" ] || die "no vantu binary at $vantu_bin (scripts/build.sh vantu)"
command -v node >/dev/null || die "node not found"
command -v rclone >/dev/null || die "rclone not found"

port=18701
url=http://127.0.0.1:$port
tmp=$(mktemp -d /tmp/bench-latency.XXXXXX)
server_pid=
finish() {
  local rc=$?
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then log "kept $tmp"; else rm -rf "$tmp"; fi
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

# start_server DELAY_MS OBJECTS
start_server() {
  [ -z "$server_pid" ] || { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; }
  node "$root/bench/latency_server.js" "$port" "$1" "$2" "$size" 2>"$tmp/server.err" &
  server_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    curl -sf -o /dev/null "$url/_latency/stats?reset" && return 0
    sleep 0.1
  done
  die "the latency server did not start: $(head -c 400 "$tmp/server.err")"
}

results=$tmp/results.txt
: >"$results"

# record CLIENT INFLIGHT DELAY_MS OBJECTS BUCKET MEASURE_LINE COMPLETED
record() {
  local stats
  stats=$(curl -sf "$url/_latency/stats?bucket=$5&reset") || die "no stats from the server"
  echo "{\"client\": \"$1\", \"inflight\": $2, \"delay_ms\": $3, \"objects\": $4, \"measure\": \"$6\"," \
    "\"completed\": $7, \"server\": $stats}" >>"$results"
}

# run_vantu INFLIGHT DELAY_MS OBJECTS
run_vantu() {
  local inflight=$1 delay=$2 n=$3 work=$tmp/work-vantu-$1 bucket=vantu-$1
  mkdir -p "$work"
  cat >"$work/migration.conf" <<CONF
{
  "srcType": "S3", "srcUrl": "$url", "srcAccessKey": "bench", "srcSecretKey": "bench", "srcBucket": "src",
  "destUrl": "$url", "destAccessKey": "bench", "destSecretKey": "bench", "destBucket": "$bucket",
  "srcMigrationType": "Bucket", "destPrefix": "", "objectStorageClass": "", "objectAcl": "",
  "migrationBeforeModified": "", "migrationAfterModified": "", "multipartSize(megabytes)": 5,
  "processNums": 2, "threadNums": $((inflight / 2)), "logLevel": "error"
}
CONF
  log "vantu: $n objects, $inflight in flight, $delay ms"
  curl -sf -o /dev/null "$url/_latency/stats?reset"
  local m summary completed=false prefix=()
  read -r -a prefix <<<"${BENCH_VANTU_PREFIX:-}"
  m=$(bench_measure "$tmp/vantu-$inflight.out" "$work" "${prefix[@]}" "$vantu_bin" start)
  summary=$(tail -n 1 "$work/migration_results.txt" 2>/dev/null || echo "no results line")
  log "vantu: $summary"
  [[ "$summary" != *"migration completed"* ]] || completed=true
  record vantu "$inflight" "$delay" "$n" "$bucket" "$m" "$completed"
}

# run_rclone INFLIGHT DELAY_MS OBJECTS
run_rclone() {
  local inflight=$1 delay=$2 n=$3 bucket=rclone-$1
  bench_src_url=$url bench_nuv_url=$url bench_rgw_url=$url
  bench_access_key=bench bench_secret_key=bench bench_region=us-east-1
  bench_rclone_remotes
  log "rclone: $n objects, $inflight in flight, $delay ms"
  curl -sf -o /dev/null "$url/_latency/stats?reset"
  local m completed=false
  m=$(bench_measure "$tmp/rclone-$inflight.out" "$tmp" rclone copy SRC:src "DST:$bucket" \
    --transfers "$inflight" --checkers "$inflight" --s3-no-head --s3-no-head-object --no-check-dest \
    --s3-no-check-bucket)
  [[ "$m" != rc=0* ]] || completed=true
  record rclone "$inflight" "$delay" "$n" "$bucket" "$m" "$completed"
}

for c in ${BENCH_CASES:-64 512}; do
  case $c in
    64) delay=${BENCH_DELAY_64:-25} n=$objects_64 ;;
    512) delay=${BENCH_DELAY_512:-200} n=$objects_512 ;;
    *) die "unknown case $c (64 or 512)" ;;
  esac
  start_server "$delay" "$n"
  for client in ${BENCH_CLIENTS:-vantu rclone}; do
    "run_$client" "$c" "$delay" "$n"
  done
done

echo "Latency benchmark: $size B objects with one tag each; $(bench_rclone_version); vantu $("$vantu_bin" --version 2>/dev/null | head -n 1)"
python3 "$root/bench/latency_table.py" "$results"
