#!/usr/bin/env bash
# Measures one worker's Agent against rclone on a private local RADOS Gateway
# and prints a side-by-side table.
#
# The source bucket holds small objects (2000 x 4 KiB under small/) and large
# ones (20 x 32 MiB under large/). Three sets are copied, each into a fresh
# destination bucket by either client, from the plain front (SRC_URL) to the
# NUV front (NUV_URL):
#   small  the small objects, one batch;
#   large  the large objects, one batch (multipart, 5 MiB parts);
#   mixed  both in one batch, the large objects placed first in every
#          sub-batch the Agent cuts the batch into, so that all threads copy
#          a large object at once (the worst case for memory).
#   - ours: build-bench/bench/agent_bench migrate: one in-process Agent with
#     16 threads (process_entries, as a worker process runs a task), timed
#     over the listing and the batch; CPU and peak RSS from getrusage of its
#     own process;
#   - rclone: `rclone copy --transfers 16 --checkers 16 -M` with the same part
#     size and multipart threshold; CPU and max RSS from wait4, minus the cost
#     of starting rclone at all (ours doesn't include process start either).
# Requests are counted from the nginx access log of the two fronts.
# The two run alternately, set by set. Targets (reported, never enforced):
# our CPU per 1000 objects (small set) and per GiB (large set) at most one
# third of rclone's; our peak RSS at most threads x part size + 64 MiB.
#
# Usage: bench/bench_agent.sh
# Environment (defaults in brackets):
#   BENCH_RGW_DIR [/tmp/rgw-agent-bench]  RGW work folder (stopped and removed at the end)
#   BENCH_BUILD_DIR [build-bench]  BENCH_THREADS [16]  BENCH_PART_MIB [5]
#   BENCH_SMALL_COUNT [2000]  BENCH_SMALL_SIZE [4096]
#   BENCH_LARGE_COUNT [20]    BENCH_LARGE_SIZE [33554432]
#   BENCH_LOG_LEVEL [INFO]    the Agent's logLevel (logs go to /var/log/vantu)
#   RGW_PORT etc. as for scripts/rgw/start.sh; when RGW_PORT is unset a free
#   block of ports from 18200 up is chosen. RGW_MEMSTORE_BYTES [6 GiB].
set -euo pipefail
t_start=$(date +%s%N)
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

threads=${BENCH_THREADS:-16}
part_mib=${BENCH_PART_MIB:-5}
small_count=${BENCH_SMALL_COUNT:-2000}
small_size=${BENCH_SMALL_SIZE:-4096}
large_count=${BENCH_LARGE_COUNT:-20}
large_size=${BENCH_LARGE_SIZE:-33554432}
log_level=${BENCH_LOG_LEVEL:-INFO}
src_bucket=agent-src

bench_require_numbers "$threads" "$part_mib" "$small_count" "$small_size" "$large_count" "$large_size"
[ "$threads" -ge 1 ] && [ "$part_mib" -ge 5 ] || die "BENCH_THREADS must be >= 1 and BENCH_PART_MIB >= 5"

bench_prepare agent
bench_bin=$(bench_bin agent_bench)

# ---- RGW -------------------------------------------------------------------
bench_begin
tmp=$bench_tmp
# The source and six copies of it stay stored until the end (about 3.5 GiB by default).
export RGW_MEMSTORE_BYTES=${RGW_MEMSTORE_BYTES:-6442450944}
bench_start_rgw
env_file=$bench_env_file
src_url=$bench_src_url
nuv_url=$bench_nuv_url
bench_rclone_remotes

results=$tmp/results.txt
: >"$results"

# ---- seed ------------------------------------------------------------------
bench_make_bucket "$src_bucket"
log "seeding $small_count x $small_size and $large_count x $large_size bytes"
bench_seed "$src_bucket" small/ "$small_count" "$small_size" 16
bench_seed "$src_bucket" large/ "$large_count" "$large_size" 4

# Cost of starting rclone and doing nothing: the least of a few runs, taken
# off every rclone figure.
base_runs=()
for _ in 1 2 3; do
  base_runs+=("$(bench_measure /dev/null "" rclone version)")
done
read -r rclone_base_wall rclone_base_cpu < <(printf '%s\n' "${base_runs[@]}" | python3 "$bench_py/least_cost.py")
log "rclone start-up cost taken off its figures: ${rclone_base_wall}s wall, ${rclone_base_cpu}s CPU"

# ---- the runs ----------------------------------------------------------------
# run_ours SET PREFIXES ORDER OBJECTS BYTES
run_ours() {
  local set=$1 prefixes=$2 order=$3 objects=$4 bytes=$5
  local dest=ag-$set-vantu out=$tmp/ours-$set.out
  bench_make_bucket "$dest"
  local first
  first=$(bench_log_lines)
  local rc=0
  "$bench_bin" migrate --env "$env_file" --src-bucket "$src_bucket" --dest-bucket "$dest" --prefix "$prefixes" \
    --workdir "$tmp/work-$set" --threads "$threads" --multipart-mib "$part_mib" --order "$order" --label "$set" \
    --log-level "$log_level" >"$out" 2>"$out.err" || rc=$?
  sleep 0.2
  local reqs
  reqs=$(bench_count_requests "$first")
  [ "$rc" -eq 0 ] || log "agent_bench $set exited $rc: $(head -c 400 "$out.err")"
  grep -v '^result ' "$out" | sed 's/^/  /' >&2
  local line
  line=$(grep '^result ' "$out") || { log "agent_bench printed no result for $set"; return; }
  read -r got_n got_b < <(bench_bucket_size "$dest")
  echo "$line $reqs dest_objects=$got_n dest_bytes=$got_b want_objects=$objects want_bytes=$bytes" >>"$results"
}

# run_rclone SET SOURCE_PATH OBJECTS BYTES
run_rclone() {
  local set=$1 path=$2 objects=$3 bytes=$4
  local dest=ag-$set-rclone out=$tmp/rclone-$set.out
  bench_make_bucket "$dest"
  local first
  first=$(bench_log_lines)
  local m
  m=$(bench_measure "$out" "" rclone copy "SRC:$src_bucket/$path" "DST:$dest/$path" \
    --transfers "$threads" --checkers "$threads" -M --s3-no-check-bucket \
    --s3-upload-cutoff "${part_mib}M" --s3-chunk-size "${part_mib}M")
  sleep 0.2
  local reqs
  reqs=$(bench_count_requests "$first")
  [[ "$m" == rc=0* ]] || log "rclone $set: $m: $(tail -c 400 "$out")"
  read -r got_n got_b < <(bench_bucket_size "$dest")
  echo "result client=rclone set=$set $m base_seconds=$rclone_base_wall base_cpu=$rclone_base_cpu $reqs" \
    "dest_objects=$got_n dest_bytes=$got_b want_objects=$objects want_bytes=$bytes" >>"$results"
}

small_bytes=$((small_count * small_size))
large_bytes=$((large_count * large_size))
sets=()
[ "$small_count" -eq 0 ] || sets+=("small:small/:listing:$small_count:$small_bytes")
[ "$large_count" -eq 0 ] || sets+=("large:large/:listing:$large_count:$large_bytes")
[ "$small_count" -eq 0 ] || [ "$large_count" -eq 0 ] ||
  sets+=("mixed:large/,small/:spread:$((small_count + large_count)):$((small_bytes + large_bytes))")

t_runs=$(date +%s%N)
n=0
for spec in "${sets[@]}"; do
  IFS=: read -r set prefixes order objects bytes <<<"$spec"
  # rclone copies the whole bucket for the mixed set.
  path=${prefixes%%,*}
  [ "$set" != mixed ] || path=""
  log "set $set: $objects objects, $bytes bytes"
  if [ $((n % 2)) -eq 0 ]; then
    run_ours "$set" "$prefixes" "$order" "$objects" "$bytes"; run_rclone "$set" "$path" "$objects" "$bytes"
  else
    run_rclone "$set" "$path" "$objects" "$bytes"; run_ours "$set" "$prefixes" "$order" "$objects" "$bytes"
  fi
  n=$((n + 1))
done
t_end=$(date +%s%N)

# ---- the table ---------------------------------------------------------------
echo
echo "Agent benchmark: one worker, $threads threads, ${part_mib} MiB parts; $src_url -> $nuv_url;" \
  "$(nproc) cores, $(bench_rclone_version)"
bench_table agent_table.py "$results" "$threads" "$part_mib"
bench_save_results "$results" "$bench_build_dir/bench_agent.results"
bench_print_durations "$t_start" "$t_runs" "$t_end"
