#!/usr/bin/env bash
# Measures `vantu-shard plan`: its peak RSS as the listing grows (it must stay
# flat: the plan streams keys into the shard files and holds none), and its
# listing speed on a private local RADOS Gateway against `rclone lsf` of the
# same bucket.
#
# 1. Memory, without a server: Files-mode configurations whose key-list file
#    holds 10 000 and 100 000 keys (a stand-in for a listing: seeding 100 000
#    objects into the local RGW takes longer than the plan itself), planned
#    into 16 shards. Peak RSS from GNU time; the ratio 100k/10k should be ~1.
# 2. Listing gain, on a fake listing server (bench/fake_listing_server.py,
#    keys made on demand) that answers each page BENCH_PAGE_DELAY_MS late
#    (default 50, as a cloud service answers in ~30-100 ms) without holding
#    other requests: BENCH_FAKE_COUNT keys (default 1 000 000) planned with 1
#    and with 8 listing threads; keys per second of each, their ratio, and
#    whether the ranged listing meets 3 x the single one. (Against a server
#    that answers at once the 2-core client itself is the bound.)
# 3. Listing, on the RGW: BENCH_LIST_COUNT objects (default 20 000, 1 KiB)
#    seeded with agent_bench, plus a few large ones (40 x 4 MiB, 1 x 32 MiB)
#    so that bytes need balancing; then `vantu-shard plan` (Bucket mode)
#    lists the bucket in key ranges on 8 threads, again on one thread
#    (`--listing-threads 1`), and `rclone lsf` lists it: keys per second of
#    each and their ratios, and the plan's bytes balance (largest shard over
#    the mean) next to its lower bound (max(1, biggest object / mean)).
#
# Usage: bench/shard_plan.sh
# Environment: BENCH_BUILD_DIR [build]  BENCH_LIST_COUNT [20000]
#   BENCH_FAKE_COUNT [1000000]  BENCH_PAGE_DELAY_MS [50]
#   BENCH_SHARD_RGW [1] (0: parts 1 and 2 only, no RGW)
#   BENCH_RGW_DIR [/tmp/rgw-shard-bench]  RGW_PORT etc. as for scripts/rgw/start.sh
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

list_count=${BENCH_LIST_COUNT:-20000}
fake_count=${BENCH_FAKE_COUNT:-1000000}
page_delay_ms=${BENCH_PAGE_DELAY_MS:-50}
with_rgw=${BENCH_SHARD_RGW:-1}
bench_require_numbers "$list_count" "$fake_count" "$page_delay_ms" "$with_rgw"

# agent_bench seeds the RGW's bucket.
bench_prepare shard_plan
shard_bin=$(bench_bin vantu-shard)
bench_begin
tmp=$bench_tmp

# conf FILE TYPE EXTRA_JSON: a valid configuration for the RGW (or a dummy one;
# bench_src_url and bench_bucket name another source).
conf() {
  cat >"$1" <<CONF
{"srcType": "S3", "srcUrl": "${bench_src_url:-http://127.0.0.1:9}", "srcAccessKey": "${bench_access_key:-ak}",
 "srcSecretKey": "${bench_secret_key:-sk}", "srcBucket": "${bench_bucket:-shard-bench}", "destUrl": "http://127.0.0.1:9",
 "destAccessKey": "ak", "destSecretKey": "sk", "destBucket": "dest", "srcMigrationType": "$2", $3
 "destPrefix": "", "objectStorageClass": "", "objectAcl": "", "migrationBeforeModified": "",
 "migrationAfterModified": "", "multipartSize(megabytes)": 5, "processNums": 2, "threadNums": 4}
CONF
}

# plan_measure CONF OUTDIR [PLAN OPTIONS]: "seconds peak_rss_kib" of one plan
# into 16 shards.
plan_measure() {
  local m
  m=$(bench_measure "$tmp/plan.out" "" "$shard_bin" plan "${@:3}" "$1" 16 "$2")
  [[ "$m" == rc=0* ]] || die "vantu-shard plan failed: $(cat "$tmp/plan.out")"
  echo "$(bench_figure seconds "$m") $(bench_figure maxrss_kib "$m")"
}

# ---- 1. memory on key-list files ---------------------------------------------
declare -A rss
for n in 10000 100000; do
  python3 -c "import sys; [print(f'obj/{i:012d}/some/longer/path/segment.dat') for i in range($n)]" >"$tmp/keys-$n.txt"
  conf "$tmp/files-$n.conf" Files "\"srcMigrateFiles\": [\"$tmp/keys-$n.txt\"],"
  read -r secs kib < <(plan_measure "$tmp/files-$n.conf" "$tmp/plan-files-$n")
  rss[$n]=$kib
  log "key-list plan of $n keys: ${secs}s, peak RSS ${kib} KiB ($(cat "$tmp/plan.out"))"
done

# ---- 2. listing gain against a service that takes its time per page ---------
bench_fake_listing "$fake_count" --page-delay-ms "$page_delay_ms"
bench_src_url=$bench_fake_url bench_bucket=src conf "$tmp/fake.conf" Bucket ""
read -r fake_single_secs _ < <(plan_measure "$tmp/fake.conf" "$tmp/plan-fake-single" --listing-threads 1)
log "single-thread plan on the fake server: $(cat "$tmp/plan.out")"
read -r fake_ranged_secs _ < <(plan_measure "$tmp/fake.conf" "$tmp/plan-fake-ranged" --listing-threads 8)
log "8-thread plan on the fake server: $(cat "$tmp/plan.out")"
bench_stop_server "$bench_fake_pid"
cmp -s <(cat "$tmp"/plan-fake-single/shard-*/keys.txt | sort) <(cat "$tmp"/plan-fake-ranged/shard-*/keys.txt | sort) ||
  die "the ranged and the single listing of the fake server planned different keys"
rm -rf "$tmp"/plan-fake-*

python3 - "$fake_count" "$page_delay_ms" "$fake_single_secs" "$fake_ranged_secs" <<'PY'
import sys
n, delay, single_s, ranged_s = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
single_s, ranged_s = max(single_s, 0.01), max(ranged_s, 0.01)
ratio = single_s / ranged_s
print(f"vantu-shard plan listing {n} keys, fake listing server answering each page {delay} ms late")
print(f"  one listing thread:   {single_s:7.2f} s  {n / single_s:8.0f} keys/s")
print(f"  8 listing threads:    {ranged_s:7.2f} s  {n / ranged_s:8.0f} keys/s")
print(f"  ranged over single: {ratio:.2f} x  (target at least 3 x: {'met' if ratio >= 3 else 'not met'})")
PY
[ "$with_rgw" = 0 ] && exit 0

# ---- 3. listing the RGW ------------------------------------------------------
bench_start_rgw
bench_rclone_remotes
bench_make_bucket shard-bench
log "seeding shard-bench ($list_count x 1 KiB)"
bench_seed shard-bench obj/ "$list_count" 1024 16
bench_seed shard-bench big/ 40 $((4 << 20)) 8
bench_seed shard-bench huge/ 1 $((32 << 20)) 1
total=$((list_count + 41))

conf "$tmp/bucket.conf" Bucket ""
read -r plan_secs plan_kib < <(plan_measure "$tmp/bucket.conf" "$tmp/plan-bucket")
log "ranged listing plan: $(cat "$tmp/plan.out")"
read -r max_mean bound < <(sed -n 's/.*bytes max\/mean: \([0-9.]*\) (lower bound \([0-9.]*\)).*/\1 \2/p' "$tmp/plan.out") || true
[ -n "${bound:-}" ] || die "the plan printed no bytes balance"
read -r single_secs _ < <(plan_measure "$tmp/bucket.conf" "$tmp/plan-single" --listing-threads 1)
log "single-thread plan: $(cat "$tmp/plan.out")"
# rclone's own messages go to a log of their own: its output is the keys.
m=$(bench_measure "$tmp/rclone.out" "" rclone lsf --files-only -R --log-file "$tmp/rclone.log" "SRC:shard-bench")
[[ "$m" == rc=0* ]] || die "rclone lsf failed: $(tail -c 400 "$tmp/rclone.log")"
listed=$(wc -l <"$tmp/rclone.out")
rclone_secs=$(bench_figure seconds "$m")
cmp -s <(cat "$tmp"/plan-bucket/shard-*/keys.txt | sort) <(cat "$tmp"/plan-single/shard-*/keys.txt | sort) ||
  die "the ranged and the single listing planned different keys"

python3 - "$total" "$plan_secs" "$plan_kib" "$single_secs" "$listed" "$rclone_secs" "${rss[10000]}" "${rss[100000]}" \
  "$max_mean" "$bound" <<'PY'
import sys
n, plan_s, plan_kib, single_s, listed, rclone_s, rss10k, rss100k, max_mean, bound = sys.argv[1:]
n, listed = int(n), int(listed)
plan_s, single_s, rclone_s = (max(float(x), 0.01) for x in (plan_s, single_s, rclone_s))
print("vantu-shard plan benchmark")
print(f"  peak RSS, key-list plan of  10 000 keys: {int(rss10k) / 1024:7.1f} MiB")
print(f"  peak RSS, key-list plan of 100 000 keys: {int(rss100k) / 1024:7.1f} MiB   (ratio 100k/10k: {int(rss100k) / int(rss10k):.2f})")
print(f"  listing {n} objects on the local RGW:")
print(f"    vantu-shard plan, 8 ranged threads: {plan_s:6.2f} s  {n / plan_s:8.0f} keys/s  peak RSS {int(plan_kib) / 1024:.1f} MiB")
print(f"    vantu-shard plan, one thread:       {single_s:6.2f} s  {n / single_s:8.0f} keys/s")
print(f"    rclone lsf:                         {rclone_s:6.2f} s  {listed / rclone_s:8.0f} keys/s")
print(f"    ranged over one thread: {single_s / plan_s:.2f}   ranged over rclone: {(n / plan_s) / (listed / rclone_s):.2f}")
print(f"  bytes balance over 16 shards: max/mean {float(max_mean):.3f}, lower bound {float(bound):.3f}"
      f" (ratio {float(max_mean) / float(bound):.3f}, at most 1.1)")
PY
