#!/usr/bin/env bash
# Measures whole runs of `vantu start` against `rclone copy` on a private local
# RADOS Gateway and prints one table: every case with both clients' figures,
# their ratio against its target, and the requests each sends per object.
#
# Three source buckets: mig-small (2000 x 4 KiB), mig-large (16 x 32 MiB) and
# mig-huge (2 x 256 MiB), copied from the plain front (SRC_URL) to the NUV
# front (NUV_URL). The cases, vantu and rclone each into a bucket of its own:
#   acl    mig-small, `objectAcl` forced to "private";
#   small  mig-small, `objectAcl` empty (the ACL is read from the source);
#   again  mig-small once more into the buckets the case small filled, vantu with
#          `conflictMode` "IGNORE" (fresh working folder, so no resume),
#          rclone with the same `copy` as before;
#   large  mig-large;  huge  mig-huge.
# vantu: `build-bench/vantu start` in a fresh working folder, processNums 2,
# threadNums 16, multipartSize 8 (MiB), logLevel INFO. rclone: `rclone copy
# --transfers 32 --checkers 32 -M` with 8 MiB parts and the same multipart
# threshold. The two alternate who goes first, case by case.
# Wall time, CPU and max RSS come from wait4 on the started process: for
# vantu that includes the worker processes it re-executed and reaped. Peak
# RSS is also sampled as the sum over the process tree (main + workers).
# Requests are counted from the nginx access log of the two fronts (every
# request either client sends goes through them).
# The server's ceiling: one `curl --parallel --parallel-max P` (P = processes x
# threads, the clients' concurrency) PUTs BENCH_CEILING_COUNT 4 KiB objects
# through the NUV front, a second GETs them back and a third HEADs them through
# the source front; requests/s = count / wall time of each curl, whose own CPU
# time is printed beside it (curl shares the 2 cores with the server).
# Targets are reported, never enforced.
#
# `vantu start` uses the shared progress port 8283 and /var/log/vantu: the
# script waits while another `vantu` process runs.
#
# Usage: scripts/isolated.sh bash bench/bench_migration.sh
# Environment (defaults in brackets):
#   BENCH_RGW_DIR [/tmp/rgw-mig-bench]  RGW work folder (stopped and removed at the end)
#   BENCH_BUILD_DIR [build-bench]  BENCH_PROCESSES [2]  BENCH_THREADS [16]  BENCH_PART_MIB [8]
#   BENCH_RCLONE_TRANSFERS [processes x threads]
#   BENCH_SMALL_COUNT [2000]  BENCH_SMALL_SIZE [4096]
#   BENCH_LARGE_COUNT [16]    BENCH_LARGE_SIZE [33554432]
#   BENCH_HUGE_COUNT [2]      BENCH_HUGE_SIZE [268435456]
#   BENCH_CEILING_COUNT [small count, at least 200]  requests of each kind for the ceiling (0: skip)
#   BENCH_LOG_LEVEL [INFO]    BENCH_VANTU_WAIT [600] seconds to wait for another vantu to end
#   RGW_PORT etc. as for scripts/rgw/start.sh; when RGW_PORT is unset a free
#   block of ports from 18300 up is chosen. RGW_MEMSTORE_BYTES [6 GiB].
set -euo pipefail
t_start=$(date +%s%N)
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

processes=${BENCH_PROCESSES:-2}
threads=${BENCH_THREADS:-16}
part_mib=${BENCH_PART_MIB:-8}
transfers=${BENCH_RCLONE_TRANSFERS:-$((processes * threads))}
small_count=${BENCH_SMALL_COUNT:-2000}
small_size=${BENCH_SMALL_SIZE:-4096}
large_count=${BENCH_LARGE_COUNT:-16}
large_size=${BENCH_LARGE_SIZE:-33554432}
huge_count=${BENCH_HUGE_COUNT:-2}
huge_size=${BENCH_HUGE_SIZE:-268435456}
ceiling_count=${BENCH_CEILING_COUNT:-$((small_count > 200 ? small_count : 200))}
log_level=${BENCH_LOG_LEVEL:-INFO}
vantu_wait=${BENCH_VANTU_WAIT:-600}

bench_require_numbers "$processes" "$threads" "$part_mib" "$transfers" "$small_count" "$small_size" \
  "$large_count" "$large_size" "$huge_count" "$huge_size" "$ceiling_count" "$vantu_wait"
[ "$processes" -ge 1 ] && [ "$threads" -ge 1 ] && [ "$part_mib" -ge 5 ] ||
  die "BENCH_PROCESSES and BENCH_THREADS must be >= 1, BENCH_PART_MIB >= 5"

# agent_bench seeds the sources.
bench_prepare migration
vantu_bin=$(bench_bin vantu)

# ---- RGW -------------------------------------------------------------------
bench_begin
tmp=$bench_tmp
# The sources and every copy stay stored until the end (about 3 GiB by default).
export RGW_MEMSTORE_BYTES=${RGW_MEMSTORE_BYTES:-6442450944}
bench_start_rgw
src_url=$bench_src_url
nuv_url=$bench_nuv_url
access_key=$bench_access_key
secret_key=$bench_secret_key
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
# seed_set BUCKET COUNT SIZE THREADS
seed_set() {
  [ "$2" -gt 0 ] || return 0
  log "seeding $1 ($2 x $3)"
  bench_make_bucket "$1"
  bench_seed "$1" obj/ "$2" "$3" "$4"
}
seed_set mig-small "$small_count" "$small_size" 16
seed_set mig-large "$large_count" "$large_size" 4
seed_set mig-huge "$huge_count" "$huge_size" 2

# ---- the server's ceiling --------------------------------------------------------
# curl_rate OP URL_PREFIX: one curl with processes x threads transfers in
# parallel sends ceiling_count requests OP (PUT of 4 KiB, GET or HEAD) to
# URL_PREFIX/NNNNNN; appends "result client=server set=ceiling op=OP count=
# errors= seconds= cpu=" (cpu: curl's own, to show whether curl was the limit).
curl_rate() {
  local op=$1 prefix=$2 cfg=$tmp/ceiling-$1.cfg out=$tmp/ceiling-$1.out i
  for ((i = 0; i < ceiling_count; i++)); do
    printf 'url = "%s/%06d"\noutput = "/dev/null"\n' "$prefix" "$i"
  done >"$cfg"
  # The body goes from memory (--data-binary), without an Expect: 100-continue round trip.
  local extra=()
  case "$op" in
    PUT) extra=(-X PUT --data-binary "@$tmp/ceiling.bin") ;;
    HEAD) extra=(--head) ;;
  esac
  local timing rc=0 TIMEFORMAT='%3R %3U %3S'
  timing=$({ time curl -sS -K "$tmp/auth.cfg" --parallel --parallel-immediate \
    --parallel-max "$((processes * threads))" "${extra[@]}" -w '%{http_code}\n' -K "$cfg" >"$out" 2>"$out.err"; } 2>&1) ||
    rc=$?
  [ "$rc" -eq 0 ] || log "curl $op for the ceiling exited $rc: $(head -c 300 "$out.err")"
  local ok w u s
  ok=$(grep -c '^200$' "$out" || true)
  read -r w u s <<<"$timing"
  echo "result client=server set=ceiling op=$op count=$ceiling_count errors=$((ceiling_count - ok))" \
    "seconds=$w cpu=$(awk -v u="$u" -v s="$s" 'BEGIN {printf "%.3f", u + s}')" >>"$results"
}
if [ "$ceiling_count" -gt 0 ]; then
  log "server ceiling: $ceiling_count PUT, GET and HEAD of 4 KiB, $((processes * threads)) in parallel"
  bench_make_bucket mig-ceiling
  head -c 4096 /dev/urandom >"$tmp/ceiling.bin"
  curl_rate PUT "$nuv_url/mig-ceiling/obj"
  curl_rate GET "$src_url/mig-ceiling/obj"
  curl_rate HEAD "$src_url/mig-ceiling/obj"
fi

# ---- the runs ----------------------------------------------------------------
# Both clients' result lines: "result client= set= rc= seconds= user= sys=
# maxrss_kib= tree_peak_kib= [workers_used= threads_used=] requests= kinds=
# finished= ignored= dest_objects= dest_bytes= want_objects= want_bytes=".

# run_vantu SET SOURCE_BUCKET DEST_BUCKET OBJECTS BYTES ACL [CONFLICT_MODE]
# A DEST_BUCKET that exists already (the second run) is used as it is.
run_vantu() {
  local set=$1 src=$2 dest=$3 objects=$4 bytes=$5 acl=$6 conflict=${7:-}
  local work=$tmp/work-$set out=$tmp/vantu-$set.out
  [ -n "$conflict" ] || bench_make_bucket "$dest"
  mkdir -p "$work"
  local conflict_key=""
  [ -z "$conflict" ] || conflict_key=$'\n'"  \"conflictMode\": \"$conflict\","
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
  "objectAcl": "$acl",$conflict_key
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
  local finished ignored used
  finished=$(sed -n 's/.*| finished nums: \([0-9]*\) .*/\1/p' <<<"$summary")
  ignored=$(sed -n 's/.*| ignored nums: \([0-9]*\) .*/\1/p' <<<"$summary")
  used=$(python3 "$bench_py/workers_used.py" "$(sed -n 's/.* pids=\([0-9,]*\).*/\1/p' <<<"$m")")
  m=$(sed 's/ pids=[0-9,]*//' <<<"$m")
  read -r got_n got_b < <(bench_bucket_size "$dest")
  echo "result client=vantu set=$set $m $used $reqs finished=${finished:-0} ignored=${ignored:-0}" \
    "dest_objects=$got_n dest_bytes=$got_b want_objects=$objects want_bytes=$bytes" >>"$results"
}

# run_rclone SET SOURCE_BUCKET DEST_BUCKET OBJECTS BYTES [again]
# With "again" DEST_BUCKET holds the copy of an earlier run; rclone's output
# does not say what it skipped, so only the bucket's contents are checked.
run_rclone() {
  local set=$1 src=$2 dest=$3 objects=$4 bytes=$5 again=${6:-}
  local out=$tmp/rclone-$set.out
  [ -n "$again" ] || bench_make_bucket "$dest"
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
  echo "result client=rclone set=$set $m $reqs finished=$got_n ignored=0 dest_objects=$got_n dest_bytes=$got_b" \
    "want_objects=$objects want_bytes=$bytes" >>"$results"
}

# run_case N SET SOURCE_BUCKET OBJECTS BYTES ACL [CONFLICT_MODE]: both
# clients, vantu first when N is even. The destinations are mig-SET-vantu and
# mig-SET-rclone; with a CONFLICT_MODE the case copies again into those of
# the case "small".
run_case() {
  local n=$1 set=$2 src=$3 objects=$4 bytes=$5 acl=$6 conflict=${7:-}
  [ "$objects" -gt 0 ] || return 0
  local into=$set again=""
  [ -z "$conflict" ] || { into=small; again=again; }
  log "case $set: $objects objects, $bytes bytes"
  if [ $((n % 2)) -eq 0 ]; then
    run_vantu "$set" "$src" "mig-$into-vantu" "$objects" "$bytes" "$acl" "$conflict"
    run_rclone "$set" "$src" "mig-$into-rclone" "$objects" "$bytes" $again
  else
    run_rclone "$set" "$src" "mig-$into-rclone" "$objects" "$bytes" $again
    run_vantu "$set" "$src" "mig-$into-vantu" "$objects" "$bytes" "$acl" "$conflict"
  fi
}

t_runs=$(date +%s%N)
small_bytes=$((small_count * small_size))
run_case 0 acl mig-small "$small_count" "$small_bytes" private
run_case 1 small mig-small "$small_count" "$small_bytes" ""
run_case 2 again mig-small "$small_count" "$small_bytes" "" IGNORE
run_case 3 large mig-large "$large_count" "$((large_count * large_size))" ""
run_case 4 huge mig-huge "$huge_count" "$((huge_count * huge_size))" ""
t_end=$(date +%s%N)

# ---- the table ---------------------------------------------------------------
echo
echo "Whole-run benchmark: vantu start ($processes processes x $threads threads) vs rclone copy" \
  "(--transfers $transfers), ${part_mib} MiB parts; $src_url -> $nuv_url; $(nproc) cores," \
  "$(bench_rclone_version)"
bench_table migration_table.py "$results" "$part_mib" "$processes" "$threads"
bench_save_results "$results" "$bench_build_dir/bench_migration.results"
echo "vantu logs: /var/log/vantu/migration.<pid>.log of the runs above"
bench_print_durations "$t_start" "$t_runs" "$t_end"
