#!/usr/bin/env bash
# Measures our S3-protocol client against curl on a private local RADOS Gateway
# and prints a side-by-side table.
#
# For each object size (4 KiB, 32 MiB) and thread count (1, 16) both clients
# PUT the same number of objects under fresh keys and then GET them back, over
# the same endpoint, with the same concurrency and kept-alive connections:
#   - ours: build-bench/bench/s3_client_bench (NUV_Service upload, S3_Service
#     download), CPU from getrusage of its own process;
#   - curl: one `curl --parallel --parallel-max N` process per phase with all
#     URLs in one config file, signing with --aws-sigv4; CPU from the shell's
#     child rusage, minus the cost of starting curl at all (our figures don't
#     include process start either).
# The two run alternately, phase by phase, so load from anything else on the
# machine hits both alike. Targets (reported, never enforced): our rate at
# least 90% of curl's, our CPU per GiB no more than curl's.
#
# Usage: bench/bench_s3_client.sh
# Environment (defaults in brackets):
#   BENCH_RGW_DIR [/tmp/rgw-bench]   RGW work folder (stopped and removed at the end)
#   BENCH_BUILD_DIR [build-bench]    BENCH_ENDPOINT [RGW_URL] (or SRC_URL, NUV_URL: via nginx)
#   BENCH_THREADS ["1 16"]  BENCH_SMALL_COUNT [400]  BENCH_LARGE_COUNT [16]
#   BENCH_SMALL_SIZE [4096] BENCH_LARGE_SIZE [33554432]
#   RGW_PORT etc. as for scripts/rgw/start.sh; when RGW_PORT is unset a free
#   block of ports from 18100 up is chosen. RGW_MEMSTORE_BYTES [6 GiB].
set -euo pipefail
t_start=$(date +%s%N)
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

endpoint_var=${BENCH_ENDPOINT:-RGW_URL}
threads_list=${BENCH_THREADS:-1 16}
small_count=${BENCH_SMALL_COUNT:-400}
large_count=${BENCH_LARGE_COUNT:-16}
small_size=${BENCH_SMALL_SIZE:-4096}
large_size=${BENCH_LARGE_SIZE:-33554432}
bucket=bench

case "$endpoint_var" in RGW_URL|SRC_URL|NUV_URL) ;; *) die "BENCH_ENDPOINT must be RGW_URL, SRC_URL or NUV_URL" ;; esac
# shellcheck disable=SC2086 # the thread counts are a list
bench_require_numbers $threads_list "$small_count" "$large_count" "$small_size" "$large_size"

bench_prepare s3_client
bench_bin=$(bench_bin s3_client_bench)

# ---- RGW -------------------------------------------------------------------
bench_begin
tmp=$bench_tmp
# Both clients' objects stay stored until the end (about 2 GiB by default).
export RGW_MEMSTORE_BYTES=${RGW_MEMSTORE_BYTES:-6442450944}
bench_start_rgw
env_file=$bench_env_file
url=$(bench_env_value "$endpoint_var")
auth=$bench_auth

curl -sS -f -K "$auth" -X PUT -o /dev/null "$url/$bucket" || die "cannot create bucket $bucket at $url"

# ---- helpers -----------------------------------------------------------------
size_label() {
  local b=$1
  if [ "$b" -ge 1048576 ] && [ $((b % 1048576)) -eq 0 ]; then echo "$((b / 1048576))MiB"
  elif [ "$b" -ge 1024 ] && [ $((b % 1024)) -eq 0 ]; then echo "$((b / 1024))KiB"
  else echo "${b}B"; fi
}

results=$tmp/results.txt
: >"$results"
TIMEFORMAT='%3R %3U %3S'

# Wall and CPU seconds of starting curl and fetching nothing: the least of a
# few runs, taken off every curl phase.
base_runs=()
for _ in 1 2 3 4 5; do
  base_runs+=("$({ time curl -s -K "$auth" -o /dev/null file:///dev/null; } 2>&1)")
done
read -r curl_base_wall curl_base_cpu < <(printf '%s\n' "${base_runs[@]}" |
  awk 'NR == 1 || $1 < w {w = $1} NR == 1 || $2 + $3 < c {c = $2 + $3} END {printf "%.3f %.3f\n", w, c}')
log "curl start-up cost taken off its figures: ${curl_base_wall}s wall, ${curl_base_cpu}s CPU"

# run_curl OP SIZE THREADS COUNT BODY_FILE
run_curl() {
  local op=$1 size=$2 threads=$3 count=$4 body=$5
  local label cfg out i
  label=$(size_label "$size")
  cfg=$tmp/curl-$op-$label-t$threads.cfg
  out=$tmp/curl-$op-$label-t$threads.out
  {
    for ((i = 0; i < count; i++)); do
      # Large bodies stream from the file (-T, as curl uploads files); small
      # ones go from memory (--data-binary below) so curl sends them without
      # the Expect: 100-continue round trip, as our client does.
      [ "$op" != PUT ] || [ "$size" -lt 1048576 ] || printf 'upload-file = "%s"\n' "$body"
      printf 'url = "%s/%s/curl/%s/t%d/%06d"\noutput = "/dev/null"\n' "$url" "$bucket" "$label" "$threads" "$i"
    done
  } >"$cfg"
  local extra=()
  [ "$op" != PUT ] || [ "$size" -ge 1048576 ] || extra=(-X PUT --data-binary "@$body")
  local timing rc=0
  timing=$({ time curl -sS -K "$auth" --parallel --parallel-immediate --parallel-max "$threads" "${extra[@]}" \
    -w '%{http_code} %{size_download} %{size_upload}\n' -K "$cfg" >"$out" 2>"$out.err"; } 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || { log "curl $op $label t$threads exited $rc: $(head -c 300 "$out.err")"; }
  local w u s
  read -r w u s <<<"$timing"
  # A transfer counts when it got 200 and moved the whole body.
  local ok
  if [ "$op" = PUT ]; then ok=$(awk -v n="$size" '$1 == 200 && $3 == n' "$out" | wc -l)
  else ok=$(awk -v n="$size" '$1 == 200 && $2 == n' "$out" | wc -l); fi
  python3 "$bench_py/curl_result.py" "$op" "$size" "$threads" "$count" "$((count - ok))" "$w" "$u" "$s" \
    "$curl_base_wall" "$curl_base_cpu" >>"$results"
}

# run_ours SIZE THREADS COUNT
run_ours() {
  local size=$1 threads=$2 count=$3 out=$tmp/ours.out
  local args=(--env "$env_file" --endpoint-var "$endpoint_var" --bucket "$bucket" --prefix vantu --threads "$threads")
  if [ "$size" -lt 1048576 ]; then args+=(--small-size "$size" --small-count "$count" --large-count 0)
  else args+=(--large-size "$size" --large-count "$count" --small-count 0); fi
  "$bench_bin" "${args[@]}" >"$out" 2>"$out.err" || log "s3_client_bench reported failures: $(head -c 300 "$out.err")"
  grep '^result ' "$out" >>"$results" || die "s3_client_bench printed no results: $(cat "$out.err")"
}

# ---- the runs ----------------------------------------------------------------
head -c "$small_size" /dev/urandom >"$tmp/small.bin"
head -c "$large_size" /dev/urandom >"$tmp/large.bin"

t_runs=$(date +%s%N)
n=0
for spec in "$small_size:$small_count:$tmp/small.bin" "$large_size:$large_count:$tmp/large.bin"; do
  IFS=: read -r size count body <<<"$spec"
  [ "$count" -gt 0 ] || continue
  for threads in $threads_list; do
    log "$(size_label "$size") x $count, $threads thread(s)"
    # Alternate who goes first, so a drift in background load evens out.
    if [ $((n % 2)) -eq 0 ]; then
      run_ours "$size" "$threads" "$count"
      run_curl PUT "$size" "$threads" "$count" "$body"; run_curl GET "$size" "$threads" "$count" "$body"
    else
      run_curl PUT "$size" "$threads" "$count" "$body"; run_curl GET "$size" "$threads" "$count" "$body"
      run_ours "$size" "$threads" "$count"
    fi
    n=$((n + 1))
  done
done
t_end=$(date +%s%N)

# ---- the table ---------------------------------------------------------------
echo
echo "S3 client benchmark: $url ($endpoint_var), $(nproc) cores, curl $(curl --version | awk 'NR == 1 {print $2}')"
bench_table s3_client_table.py "$results"
bench_save_results "$results" "$bench_build_dir/bench_s3_client.results"
bench_print_durations "$t_start" "$t_runs" "$t_end"
