#!/usr/bin/env bash
# Measures whole runs of `vantu start` against `rclone copy` on a private local
# RADOS Gateway and prints a side-by-side table.
#
# Two source buckets: mig-small (5000 x 4 KiB) and mig-large (40 x 32 MiB).
# Each is copied by either client into a fresh destination bucket, from the
# plain front (SRC_URL) to the NUV front (NUV_URL):
#   - vantu: `build-bench/vantu start` in a fresh working folder,
#     processNums 2, threadNums 16, multipartSize 8 (MiB), logLevel INFO;
#   - rclone: `rclone copy --transfers 32 --checkers 32 -M` with 8 MiB parts
#     and the same multipart threshold for 32 MiB objects.
# Wall time, CPU and max RSS come from wait4 on the started process: for
# vantu that includes the worker processes it re-executed and reaped. Peak
# RSS is also sampled as the sum over the process tree (main + workers).
# Requests are counted from the nginx access log of the two fronts (every
# request either client sends goes through them); for vantu the estimate from
# its per-object calls (HEAD, GET tagging, GET acl, GET, PUT) is printed too.
# The two run alternately, set by set. Targets (reported, never enforced):
# vantu's requests/s at least rclone's; its wall time on the large objects at
# most rclone's; its client CPU per GiB at most one third of rclone's.
#
# `vantu start` uses the shared progress port 8283 and /var/log/vantu: the
# script waits while another `vantu` process runs.
#
# Usage: scripts/bench_migration.sh
# Environment (defaults in brackets):
#   BENCH_RGW_DIR [/tmp/rgw-mig-bench]  RGW work folder (stopped and removed at the end)
#   BENCH_BUILD_DIR [build-bench]  BENCH_PROCESSES [2]  BENCH_THREADS [16]  BENCH_PART_MIB [8]
#   BENCH_RCLONE_TRANSFERS [processes x threads]
#   BENCH_SMALL_COUNT [5000]  BENCH_SMALL_SIZE [4096]
#   BENCH_LARGE_COUNT [40]    BENCH_LARGE_SIZE [33554432]
#   BENCH_LOG_LEVEL [INFO]    BENCH_VANTU_WAIT [600] seconds to wait for another vantu to end
#   RGW_PORT etc. as for scripts/rgw/start.sh; when RGW_PORT is unset a free
#   block of ports from 18200 up is chosen. RGW_MEMSTORE_BYTES [6 GiB].
set -euo pipefail
t_start=$(date +%s%N)
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
wd=${BENCH_RGW_DIR:-/tmp/rgw-mig-bench}
build=${BENCH_BUILD_DIR:-$root/build-bench}
processes=${BENCH_PROCESSES:-2}
threads=${BENCH_THREADS:-16}
part_mib=${BENCH_PART_MIB:-8}
transfers=${BENCH_RCLONE_TRANSFERS:-$((processes * threads))}
small_count=${BENCH_SMALL_COUNT:-5000}
small_size=${BENCH_SMALL_SIZE:-4096}
large_count=${BENCH_LARGE_COUNT:-40}
large_size=${BENCH_LARGE_SIZE:-33554432}
log_level=${BENCH_LOG_LEVEL:-INFO}
vantu_wait=${BENCH_VANTU_WAIT:-600}

bench_require_numbers "$processes" "$threads" "$part_mib" "$transfers" "$small_count" "$small_size" \
  "$large_count" "$large_size" "$vantu_wait"
[ "$processes" -ge 1 ] && [ "$threads" -ge 1 ] && [ "$part_mib" -ge 5 ] ||
  die "BENCH_PROCESSES and BENCH_THREADS must be >= 1, BENCH_PART_MIB >= 5"

bench_install_deps curl python3 ss rclone

log "building vantu and agent_bench (the seeder) in $build"
bench_build "$build" vantu agent_bench
vantu_bin=$build/vantu
seed_bin=$build/bench/agent_bench
[ -x "$vantu_bin" ] && [ -x "$seed_bin" ] || die "no $vantu_bin or $seed_bin after the build"

# ---- RGW -------------------------------------------------------------------
bench_refuse_running_rgw "$wd"
bench_pick_ports 18200
# The sources and two copies of each stay stored until the end (about 4 GiB by default).
export RGW_MEMSTORE_BYTES=${RGW_MEMSTORE_BYTES:-6442450944}

tmp=$(mktemp -d /tmp/bench-mig.XXXXXX)
bench_setup_tmp "$tmp"

bench_start_rgw "$wd"
env_file=$wd/endpoints.env
src_url=$(bench_env_value SRC_URL)
nuv_url=$(bench_env_value NUV_URL)
access_key=$(bench_env_value ACCESS_KEY)
secret_key=$(bench_env_value SECRET_KEY)
bench_write_curl_auth "$tmp/auth.cfg"
bench_rclone_remotes

results=$tmp/results.txt
: >"$results"

# Waits while another vantu runs (the progress port and the log folder are shared).
wait_for_no_vantu() {
  local waited=0
  while pgrep -x vantu >/dev/null || ss -Hltn 'sport = :8283' | grep -q .; do
    [ "$waited" -lt "$vantu_wait" ] || { log "another vantu still runs after ${vantu_wait}s; going ahead"; return; }
    [ "$waited" -gt 0 ] || log "another vantu runs (or port 8283 is taken); waiting"
    sleep 2
    waited=$((waited + 2))
  done
}

# ---- seed ------------------------------------------------------------------
log "seeding mig-small ($small_count x $small_size) and mig-large ($large_count x $large_size)"
sets=()
if [ "$small_count" -gt 0 ]; then
  bench_make_bucket mig-small
  "$seed_bin" seed --env "$env_file" --bucket mig-small --prefix obj/ --count "$small_count" \
    --size "$small_size" --threads 16 >&2 || die "seeding mig-small failed"
  sets+=("small:mig-small:$small_count:$((small_count * small_size))")
fi
if [ "$large_count" -gt 0 ]; then
  bench_make_bucket mig-large
  "$seed_bin" seed --env "$env_file" --bucket mig-large --prefix obj/ --count "$large_count" \
    --size "$large_size" --threads 4 >&2 || die "seeding mig-large failed"
  sets+=("large:mig-large:$large_count:$((large_count * large_size))")
fi

# ---- the runs ----------------------------------------------------------------
# run_vantu SET SOURCE_BUCKET OBJECTS BYTES
run_vantu() {
  local set=$1 src=$2 objects=$3 bytes=$4
  local dest=mig-$set-vantu work=$tmp/work-$set out=$tmp/vantu-$set.out
  bench_make_bucket "$dest"
  mkdir -p "$work"
  cat >"$work/migration.conf" <<CONF
{
  "srcType": "S3",
  "srcUrl": "$src_url",
  "srcAccessKey": "$access_key",
  "srcSecretKey": "$secret_key",
  "srcBucket": "$src",
  "destUrl": "$nuv_url",
  "destAccessKey": "$access_key",
  "destSecretKey": "$secret_key",
  "destBucket": "$dest",
  "srcMigrationType": "Bucket",
  "destPrefix": "",
  "objectStorageClass": "",
  "objectAcl": "",
  "migrationBeforeModified": "",
  "migrationAfterModified": "",
  "multipartSize(megabytes)": $part_mib,
  "processNums": $processes,
  "threadNums": $threads,
  "logLevel": "$log_level"
}
CONF
  wait_for_no_vantu
  local first m
  first=$(bench_log_lines)
  m=$(bench_measure_pids "$out" "$work" "$vantu_bin" start)
  sleep 0.2
  local reqs summary
  reqs=$(bench_count_requests "$first" --bucket-acl)
  summary=$(tail -n 1 "$work/migration_results.txt" 2>/dev/null || echo "no results line")
  log "vantu $set: $summary"
  [[ "$m" == rc=0* ]] || log "vantu start $set: $m: $(tail -c 400 "$out")"
  [ ! -s "$out" ] || log "vantu start $set printed: $(head -c 400 "$out")"
  local finished used
  finished=$(sed -n 's/.*| finished nums: \([0-9]*\) .*/\1/p' <<<"$summary")
  used=$(python3 "$bench_py/workers_used.py" "$(sed -n 's/.* pids=\([0-9,]*\).*/\1/p' <<<"$m")")
  m=$(sed 's/ pids=[0-9,]*//' <<<"$m")
  read -r got_n got_b < <(bench_bucket_size "$dest")
  echo "result client=vantu set=$set $m $used $reqs finished=${finished:-0} dest_objects=$got_n dest_bytes=$got_b" \
    "want_objects=$objects want_bytes=$bytes" >>"$results"
}

# run_rclone SET SOURCE_BUCKET OBJECTS BYTES
run_rclone() {
  local set=$1 src=$2 objects=$3 bytes=$4
  local dest=mig-$set-rclone out=$tmp/rclone-$set.out
  bench_make_bucket "$dest"
  local first m
  first=$(bench_log_lines)
  m=$(bench_measure "$out" "$tmp" rclone copy "SRC:$src" "DST:$dest" \
    --transfers "$transfers" --checkers "$transfers" -M --s3-no-check-bucket \
    --s3-upload-cutoff "${part_mib}M" --s3-chunk-size "${part_mib}M")
  sleep 0.2
  local reqs
  reqs=$(bench_count_requests "$first" --bucket-acl)
  [[ "$m" == rc=0* ]] || log "rclone $set: $m: $(tail -c 400 "$out")"
  read -r got_n got_b < <(bench_bucket_size "$dest")
  echo "result client=rclone set=$set $m $reqs finished=$got_n dest_objects=$got_n dest_bytes=$got_b" \
    "want_objects=$objects want_bytes=$bytes" >>"$results"
}

t_runs=$(date +%s%N)
n=0
for spec in "${sets[@]}"; do
  IFS=: read -r set src objects bytes <<<"$spec"
  log "set $set: $objects objects, $bytes bytes"
  if [ $((n % 2)) -eq 0 ]; then
    run_vantu "$set" "$src" "$objects" "$bytes"; run_rclone "$set" "$src" "$objects" "$bytes"
  else
    run_rclone "$set" "$src" "$objects" "$bytes"; run_vantu "$set" "$src" "$objects" "$bytes"
  fi
  n=$((n + 1))
done
t_end=$(date +%s%N)

# ---- the table ---------------------------------------------------------------
echo
echo "Whole-run benchmark: vantu start ($processes processes x $threads threads) vs rclone copy" \
  "(--transfers $transfers), ${part_mib} MiB parts; $src_url -> $nuv_url; $(nproc) cores," \
  "$(bench_rclone_version)"
bench_table migration_table.py "$results" "$part_mib"
bench_save_results "$results" "$build/bench_migration.results"
echo "vantu logs: /var/log/vantu/migration.<pid>.log of the runs above"
bench_print_durations "$t_start" "$t_runs" "$t_end"
