#!/usr/bin/env bash
# Shows that the bandwidth and request-rate limits hold across all worker
# processes and threads of a run: whole `vantu start` runs against a private
# local RADOS Gateway, measured over one minute from the run's own metrics
# endpoint (the counters every process shares), then the same run steered
# through limits.conf while it goes on.
#
# 1. Bandwidth: BENCH_BW_MB MB/s (default 4) over 1 MiB objects, 4 processes
#    x 4 threads; bytes read and written per second over 60 s, then 20 s after
#    limits.conf halves the limit.
# 2. Requests: BENCH_RPS requests per second (default 100) over 1 KiB objects;
#    requests of every kind per second over 60 s.
# Each figure is printed with its deviation from the limit (the aim: within 5 %).
#
# Runs itself inside scripts/isolated.sh (private PID and network namespaces),
# because `vantu start` sweeps leftover vantu processes by name.
#
# Usage: bench/limits.sh
# Environment: BENCH_BUILD_DIR [build]  BENCH_BW_MB [4]  BENCH_RPS [100]
#   BENCH_WINDOW [60] seconds  BENCH_RGW_DIR [/tmp/rgw-limits-bench]
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

bw_mb=${BENCH_BW_MB:-4}
rps=${BENCH_RPS:-100}
window=${BENCH_WINDOW:-60}
bench_require_numbers "$bw_mb" "$rps" "$window"

# agent_bench seeds the sources.
bench_prepare limits
bench_isolate "$0" "$@"
vantu_bin=$(bench_bin vantu)

bench_begin
tmp=$bench_tmp
metrics_port=$(bench_port 0)
bench_start_rgw

# run_conf DIR SRC_BUCKET DEST_BUCKET LIMITS_JSON: the run's migration.conf.
run_conf() {
  cat >"$1/migration.conf" <<CONF
{"srcType": "S3", "srcUrl": "$bench_src_url", "srcAccessKey": "$bench_access_key", "srcSecretKey": "$bench_secret_key",
 "srcBucket": "$2", "destUrl": "$bench_nuv_url", "destAccessKey": "$bench_access_key",
 "destSecretKey": "$bench_secret_key", "destBucket": "$3", "srcMigrationType": "Bucket", "destPrefix": "",
 "objectStorageClass": "", "objectAcl": "", "migrationBeforeModified": "", "migrationAfterModified": "",
 "multipartSize(megabytes)": 5, "processNums": 4, "threadNums": 4, "logLevel": "ERROR", $4
 "metricsAddress": "127.0.0.1:$metrics_port"}
CONF
}

# sample NAME: the sum of the samples of metric NAME now (empty when the
# endpoint does not answer).
sample() {
  curl -sf "http://127.0.0.1:$metrics_port/metrics" | awk -v name="$1" '
    $1 == name || index($1, name "{") == 1 { sum += $NF; seen = 1 }
    END { if (seen) printf "%.0f\n", sum }'
}

# wait_for_metrics DIR: until the run in DIR serves its metrics (at most 60 s).
wait_for_metrics() {
  local i
  for i in $(seq 120); do
    [ -n "$(sample vantu_start_time_seconds)" ] && return 0
    sleep 0.5
  done
  die "the run's metrics endpoint never answered; its results: $(tail -n 1 "$1/migration_results.txt" 2>/dev/null)"
}

# measure SECONDS METRIC...: "VALUE..." the per-second increase of each
# METRIC over SECONDS.
measure() {
  local seconds=$1 m
  shift
  local -a before=() after=()
  for m in "$@"; do before+=("$(sample "$m")"); done
  sleep "$seconds"
  for m in "$@"; do after+=("$(sample "$m")"); done
  local i out=""
  for i in "${!before[@]}"; do
    out+="$(python3 -c "print(round(($((${after[$i]:-0})) - $((${before[$i]:-0}))) / $seconds, 1))") "
  done
  echo "$out"
}

# seed BUCKET COUNT SIZE
seed() {
  bench_make_bucket "$1"
  log "seeding $1 ($2 x $3 bytes)"
  bench_seed "$1" obj/ "$2" "$3" 16
}

# start_run DIR: starts `vantu start` in DIR in the background (pid in run_pid).
start_run() {
  (cd "$1" && exec "$vantu_bin" start >/dev/null 2>&1) &
  run_pid=$!
}

# stop_run DIR: ends the run started last, as an operator would.
stop_run() {
  (cd "$1" && "$vantu_bin" stop >/dev/null 2>&1) || true
  wait "$run_pid" 2>/dev/null || true
}

deviation() { python3 -c "print(f'{($1 - $2) / $2 * 100:+.1f} %')"; }

# ---- 1. bandwidth -------------------------------------------------------------
bytes_per_mb=1048576
bw_objects=$(( bw_mb * (window * 3 / 2 + 40) ))  # more than the run can copy in the time measured
seed bw-src "$bw_objects" "$bytes_per_mb"
bench_make_bucket bw-dst
mkdir -p "$tmp/bw"
run_conf "$tmp/bw" bw-src bw-dst "\"bandwidthLimit(MB/s)\": $bw_mb,"
log "bandwidth run: limit $bw_mb MB/s, measured over ${window}s after 5s"
start_run "$tmp/bw"
wait_for_metrics "$tmp/bw"
sleep 5
read -r bw_read bw_written < <(measure "$window" vantu_read_bytes_total vantu_written_bytes_total)
half=$(python3 -c "print($bw_mb / 2)")
echo "{\"bandwidthLimit(MB/s)\": $half}" >"$tmp/bw/limits.conf"
sleep 3  # the file is read every second; let the new pace settle
read -r half_read half_written < <(measure 20 vantu_read_bytes_total vantu_written_bytes_total)
stop_run "$tmp/bw"

# ---- 2. requests --------------------------------------------------------------
rps_objects=$(( rps * (window + 40) / 3 ))  # about 5 requests an object; more than the minute needs
seed rps-src "$rps_objects" 1024
bench_make_bucket rps-dst
mkdir -p "$tmp/rps"
run_conf "$tmp/rps" rps-src rps-dst "\"requestsPerSecond\": $rps,"
log "request run: limit $rps requests/s, measured over ${window}s after 5s"
start_run "$tmp/rps"
wait_for_metrics "$tmp/rps"
sleep 5
read -r req_rate < <(measure "$window" vantu_requests_total)
stop_run "$tmp/rps"

limit_bytes=$(( bw_mb * bytes_per_mb ))
half_bytes=$(python3 -c "print($half * $bytes_per_mb)")
echo "limits benchmark: 4 processes x 4 threads on the local RGW, rates over ${window} s"
printf '  %-42s %14s %14s %10s\n' "measure" "limit" "measured" "deviation"
printf '  %-42s %14s %14s %10s\n' "bytes read/s (bandwidthLimit $bw_mb MB/s)" "$limit_bytes" "$bw_read" "$(deviation "$bw_read" "$limit_bytes")"
printf '  %-42s %14s %14s %10s\n' "bytes written/s" "$limit_bytes" "$bw_written" "$(deviation "$bw_written" "$limit_bytes")"
printf '  %-42s %14s %14s %10s\n' "bytes read/s, 20 s after limits.conf: $half" "$half_bytes" "$half_read" "$(deviation "$half_read" "$half_bytes")"
printf '  %-42s %14s %14s %10s\n' "bytes written/s, same 20 s" "$half_bytes" "$half_written" "$(deviation "$half_written" "$half_bytes")"
printf '  %-42s %14s %14s %10s\n' "requests/s (requestsPerSecond $rps)" "$rps" "$req_rate" "$(deviation "$req_rate" "$rps")"
