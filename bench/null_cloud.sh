#!/usr/bin/env bash
# Measures `vantu start` against `rclone copy` at the client's own ceiling: on a
# "null cloud" on loopback whose servers cost next to nothing, so the figures
# are the clients' and not the server's.
#
# The null cloud (bench/null_cloud/):
#   source       nginx (one worker) serves every key of every bucket from one
#                static file of BENCH_OBJECT_SIZE bytes, with Range, a fixed ETag
#                (its MD5) and a fixed Last-Modified, and answers ?tagging and
#                ?acl with constant documents; it hands the bucket-level calls
#                (listings, HeadBucket) to null_cloud_list, which makes listing
#                pages up arithmetically: bucket "null-N" holds the keys
#                obj/0000000001 .. obj/N.
#   destination  null_cloud_sink, a NUV endpoint ("nuv" in its Server header)
#                that acknowledges every PUT with the body's MD5 as ETag
#                (refusing a wrong Content-MD5), drops the body and counts how
#                often each key was PUT.
#
# The runs, one after another, each into a bucket of its own:
#   vantu   N objects: `vantu start`, processNums BENCH_PROCESSES, threadNums
#           BENCH_THREADS, objectAcl BENCH_OBJECT_ACL, logLevel BENCH_LOG_LEVEL;
#   rclone  N objects: `rclone copy` in its fastest form: --transfers and
#           --checkers processes x threads, --s3-no-head --s3-no-head-object
#           --no-check-dest --s3-no-check-bucket;
#   flat    vantu again at BENCH_FLAT_COUNT objects, for the flatness of its
#           peak RSS (skipped when 0 or equal to N);
#   floor   libcurl alone (bench/null_cloud/curl_floor.cpp) making vantu's
#           requests per object, unsigned and unparsed, for BENCH_FLOOR_COUNT
#           objects: with a thread per object in flight and with one thread
#           driving them all, each bare and with headers of the sizes vantu's
#           signed requests carry; the CPU any client on libcurl pays first.
# Wall time, CPU (user + sys) and max RSS come from wait4 on the started
# process (vantu's worker processes included); peak RSS is also sampled as the
# sum over the process tree (bench/measure.py). Server CPU is the CPU time the
# nginx processes, the listing generator and the sink used during the run
# (/proc/PID/stat). Requests per object: the nginx access log (source side)
# plus the sink's counters (destination side). "every key PUT once" comes
# from the sink's counts per key.
#
# The whole benchmark runs in private PID, network and mount namespaces
# (scripts/isolated.sh): `vantu start` sweeps processes by name and uses port
# 8283, which must not touch other runs on the machine. Targets are reported,
# never enforced.
#
# Usage: bench/null_cloud.sh [OBJECTS]      (default 300000; e.g. 1000000)
# Environment (defaults in brackets):
#   BENCH_BUILD_DIR [build-bench]  BENCH_PROCESSES [2]  BENCH_THREADS [16]
#   BENCH_RCLONE_TRANSFERS [processes x threads]  BENCH_OBJECT_SIZE [1024]
#   BENCH_FLAT_COUNT [100000]  BENCH_FLOOR_COUNT [the smaller of OBJECTS and 50000; 0 skips]
#   BENCH_OBJECT_ACL [""]: "" reads each object's ACL
#   BENCH_LOG_LEVEL [ERROR, the tool's default]  BENCH_SKIP_BUILD [0]: 1 uses the build as it is
#   BENCH_KEEP [0]: 1 keeps the scratch folder (nginx's access log, the outputs)
#   BENCH_VANTU_PREFIX [""]: a command put before vantu, for profiling its run
#     (e.g. "strace -c -f -o FILE"; its figures then include the tool's cost)
set -euo pipefail
t_start=$(date +%s%N)
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

root=$bench_root
objects=${1:-300000}
processes=${BENCH_PROCESSES:-2}
threads=${BENCH_THREADS:-16}
transfers=${BENCH_RCLONE_TRANSFERS:-$((processes * threads))}
size=${BENCH_OBJECT_SIZE:-1024}
flat_count=${BENCH_FLAT_COUNT:-100000}
floor_count=${BENCH_FLOOR_COUNT:-$((objects < 50000 ? objects : 50000))}
object_acl=${BENCH_OBJECT_ACL:-}
log_level=${BENCH_LOG_LEVEL:-ERROR}
[ $# -le 1 ] || die "usage: bench/null_cloud.sh [OBJECTS]"
bench_require_numbers "$objects" "$processes" "$threads" "$transfers" "$size" "$flat_count" "$floor_count"
[ "$objects" -ge 1 ] && [ "$processes" -ge 1 ] && [ "$threads" -ge 1 ] ||
  die "OBJECTS, BENCH_PROCESSES and BENCH_THREADS must be >= 1"

# Dependencies and build outside the namespaces, the rest inside.
bench_prepare null_cloud
bench_isolate "$0" "$@"
vantu_bin=$(bench_bin vantu)
list_bin=$(bench_bin null_cloud_list)
sink_bin=$(bench_bin null_cloud_sink)
floor_bin=$(bench_bin null_cloud_curl_floor)

# ---- the null cloud ------------------------------------------------------------
bench_begin
tmp=$bench_tmp
src_port=$(bench_port 1) list_port=$(bench_port 2) sink_port=$(bench_port 3)
src_url=http://127.0.0.1:$src_port
dst_url=http://127.0.0.1:$sink_port
last_modified=2024-01-01T00:00:00.000Z

# nginx's worker runs unprivileged: it must be able to read the object file.
chmod 755 "$tmp"
mkdir -p "$tmp/www" "$tmp/nginx-tmp"
head -c "$size" /dev/urandom >"$tmp/www/object.bin"
touch -d "${last_modified%.000Z} UTC" "$tmp/www/object.bin"
etag=$(md5sum "$tmp/www/object.bin" | cut -d' ' -f1)
sed -e "s|@DIR@|$tmp|g; s|@PORT@|$src_port|g; s|@LIST_PORT@|$list_port|g; s|@ETAG@|$etag|g" \
  "$root/bench/null_cloud/nginx.conf" >"$tmp/nginx.conf"
access_log=$tmp/access.log

bench_start_server "$tmp/list.err" "$list_bin" "$list_port" "$size" "$etag" "$last_modified"
list_pid=$bench_server_pid
bench_start_server "$tmp/sink.err" "$sink_bin" "$sink_port"
sink_pid=$bench_server_pid
bench_start_server "$tmp/nginx.err" nginx -c "$tmp/nginx.conf" -p "$tmp"
nginx_pid=$bench_server_pid
bench_wait_for "$dst_url/_nullcloud/stats"
bench_wait_for "$src_url/null-1?max-keys=1"
bench_wait_for "$src_url/null-1/obj/0000000001"
sleep 1.5  # these checks reach the access log before the first run counts its lines

# CPU clock ticks used so far by the null cloud's processes (nginx's workers
# included).
server_ticks() {
  local total=0 pid stat
  for pid in "$list_pid" "$sink_pid" "$nginx_pid" $(pgrep -P "$nginx_pid"); do
    read -r -a stat <"/proc/$pid/stat" || continue
    total=$((total + stat[13] + stat[14]))
  done
  echo "$total"
}
clock_ticks=$(getconf CLK_TCK)

# sink_stats BUCKET OBJECTS [reset]: the sink's report (requests by kind since
# the last reset, and the PUT counts of BUCKET against OBJECTS keys).
sink_stats() {
  curl -sf "$dst_url/_nullcloud/stats?bucket=$1&n=$2${3:+&reset}" || die "no stats from the sink"
}

access_log_lines() { if [ -f "$access_log" ]; then wc -l <"$access_log"; else echo 0; fi; }

results=$tmp/results.txt
: >"$results"

# ---- the runs --------------------------------------------------------------------
# measure NAME OBJECTS DEST_BUCKET OUT DIR CMD...: runs CMD in DIR through
# bench/measure.py, its output in OUT, and prints "rc= seconds= user= sys=
# maxrss_kib= tree_peak_kib= server_s= src_requests= src_kinds= dst_requests=
# dst_kinds= puts= bytes= once= repeated= missing= foreign= bad_digest=" for
# the run, which copies OBJECTS keys into DEST_BUCKET.
measure() {
  local name=$1 n=$2 dest=$3 out=$4 dir=$5
  shift 5
  sink_stats none 0 reset >/dev/null
  local first ticks0 m ticks1
  first=$(access_log_lines)
  ticks0=$(server_ticks)
  m=$(bench_measure "$out" "$dir" "$@")
  # nginx writes its buffered access log at least once a second.
  sleep 1.5
  ticks1=$(server_ticks)
  [[ "$m" == rc=0* ]] || log "$name: $m: $(tail -c 400 "$out")"
  local src dst
  src=$(python3 "$bench_py/request_kinds.py" "$access_log" "$first" | sed 's/^requests=/src_requests=/; s/ kinds=/ src_kinds=/')
  dst=$(sink_stats "$dest" "$n" | sed 's/^requests=/dst_requests=/; s/ kinds=/ dst_kinds=/')
  echo "$m server_s=$(awk -v t=$((ticks1 - ticks0)) -v hz="$clock_ticks" 'BEGIN {printf "%.3f", t / hz}') $src $dst"
}

# Result lines: "result client= set= objects=", the figures of measure, then
# "completed=" (1: the client says it copied everything) and for vantu
# "finished=" (the count in its results line).
# run_vantu SET OBJECTS
run_vantu() {
  local set=$1 n=$2 work=$tmp/work-$1
  mkdir -p "$work"
  cat >"$work/migration.conf" <<CONF
{
  "srcType": "S3",
  "srcUrl": "$src_url",
  "srcAccessKey": "nullcloud",
  "srcSecretKey": "nullcloud",
  "srcBucket": "null-$n",
  "destUrl": "$dst_url",
  "destAccessKey": "nullsink",
  "destSecretKey": "nullsink",
  "destBucket": "vantu-$set-$n",
  "srcMigrationType": "Bucket",
  "destPrefix": "",
  "objectStorageClass": "",
  "objectAcl": "$object_acl",
  "migrationBeforeModified": "",
  "migrationAfterModified": "",
  "multipartSize(megabytes)": 5,
  "processNums": $processes,
  "threadNums": $threads,
  "logLevel": "$log_level"
}
CONF
  log "vantu ($set): $n objects"
  local figures summary finished completed=0 prefix=()
  read -r -a prefix <<<"${BENCH_VANTU_PREFIX:-}"
  figures=$(measure "vantu $set" "$n" "vantu-$set-$n" "$tmp/vantu-$set.out" "$work" "${prefix[@]}" "$vantu_bin" start)
  summary=$(tail -n 1 "$work/migration_results.txt" 2>/dev/null || echo "no results line")
  log "vantu ($set): $summary"
  [[ "$summary" != *"migration completed"* ]] || completed=1
  finished=$(sed -n 's/.*| finished nums: \([0-9]*\) .*/\1/p' <<<"$summary")
  echo "result client=vantu set=$set objects=$n $figures completed=$completed finished=${finished:-0}" >>"$results"
}

# run_rclone SET OBJECTS
run_rclone() {
  local set=$1 n=$2
  # SRC and DST remotes (CHK, for the RGW, goes unused) from bench/bench_lib.sh.
  bench_src_url=$src_url bench_nuv_url=$dst_url bench_rgw_url=$dst_url
  bench_access_key=nullcloud bench_secret_key=nullcloud bench_region=us-east-1
  bench_rclone_remotes
  log "rclone ($set): $n objects"
  local figures
  figures=$(measure "rclone $set" "$n" "rclone-$set-$n" "$tmp/rclone-$set.out" "$tmp" rclone copy "SRC:null-$n" \
    "DST:rclone-$set-$n" --transfers "$transfers" --checkers "$transfers" \
    --s3-no-head --s3-no-head-object --no-check-dest --s3-no-check-bucket)
  # rclone says nothing more than its exit status; the sink tells what it copied.
  echo "result client=rclone set=$set objects=$n $figures completed=1" >>"$results"
}

# run_floor MODE HEADERS OBJECTS: libcurl alone, threads or loop, bare or
# signed-size headers, as many in flight as vantu has threads.
run_floor() {
  local mode=$1 headers=$2 n=$3 figures completed=0
  local name=$mode-$headers
  log "libcurl alone ($mode, $headers headers): $n objects"
  figures=$(measure "floor $name" "$n" "floor-$name-$n" "$tmp/floor-$name.out" "$tmp" \
    "$floor_bin" "$mode" "$n" $((processes * threads)) "$src_url" "null-$objects" "$dst_url" "floor-$name-$n" "$headers")
  [[ "$figures" != rc=0* ]] || completed=1
  echo "result client=curl-$name set=floor objects=$n $figures completed=$completed" >>"$results"
}

t_runs=$(date +%s%N)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run_vantu main "$objects"
run_rclone main "$objects"
if [ "$flat_count" -gt 0 ] && [ "$flat_count" -ne "$objects" ]; then
  run_vantu flat "$flat_count"
fi
if [ "$floor_count" -gt 0 ]; then
  for mode in threads loop; do
    for headers in bare signed-size; do run_floor "$mode" "$headers" "$floor_count"; done
  done
fi
t_end=$(date +%s%N)

# ---- the table -------------------------------------------------------------------
echo
echo "Null-cloud benchmark: $objects objects of $size B; vantu start ($processes processes x $threads threads," \
  "objectAcl \"$object_acl\", logLevel $log_level) vs rclone copy (--transfers $transfers, no HEADs, no" \
  "destination check); $(nproc) cores (load average $load_before before the runs, $(cut -d' ' -f1-3 /proc/loadavg)" \
  "after), $(bench_rclone_version), $(nginx -v 2>&1 | sed 's/.*: //')"
python3 "$bench_py/null_cloud_table.py" "$results"
mkdir -p "$bench_build_dir"
bench_save_results "$results" "$bench_build_dir/bench_null_cloud.$objects.results"
bench_print_durations "$t_start" "$t_runs" "$t_end"
