#!/usr/bin/env bash
# Measures `vantu-verify` on a fake listing server (bench/fake_listing_server.py,
# loopback, keys made on demand): its peak RSS for 100 000 and for 1 000 000
# keys per side (it must stay flat: the join holds a few pages, never the
# key set), and its listing rate against `rclone check` of the same buckets
# (at 100 000 keys per side: rclone check holds both listings in memory).
#
# Usage: bench/verify.sh
# Environment: BENCH_BUILD_DIR [build]  BENCH_VERIFY_COUNT [1000000]
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

count=${BENCH_VERIFY_COUNT:-1000000}
bench_require_numbers "$count"

bench_prepare verify
verify_bin=$(bench_bin vantu-verify)
bench_begin
tmp=$bench_tmp

conf() {
  cat >"$tmp/migration.conf" <<CONF
{"srcType": "S3", "srcUrl": "$url", "srcAccessKey": "ak", "srcSecretKey": "sk", "srcBucket": "src",
 "destUrl": "$url", "destAccessKey": "ak", "destSecretKey": "sk", "destBucket": "dst",
 "srcMigrationType": "Bucket", "destPrefix": "", "objectStorageClass": "", "objectAcl": "",
 "migrationBeforeModified": "", "migrationAfterModified": "", "multipartSize(megabytes)": 5,
 "processNums": 1, "threadNums": 4}
CONF
}

# verify_measure: "seconds peak_rss_kib" of one verification.
verify_measure() {
  conf
  mkdir -p "$tmp/out"
  local m
  m=$(bench_measure "$tmp/verify.out" "" "$verify_bin" --output "$tmp/out" "$tmp/migration.conf")
  [[ "$m" == rc=0* ]] || die "vantu-verify exited with $(bench_figure rc "$m"): $(cat "$tmp/verify.out")"
  grep -q "^identical: $1 keys" "$tmp/verify.out" || die "vantu-verify did not find $1 identical keys: $(cat "$tmp/verify.out")"
  echo "$(bench_figure seconds "$m") $(bench_figure maxrss_kib "$m")"
}

small=$((count / 10))
declare -A secs rss
for n in "$small" "$count"; do
  bench_fake_listing "$n"
  url=$bench_fake_url
  log "vantu-verify, $n keys per side"
  read -r "secs[$n]" "rss[$n]" < <(verify_measure "$n")
  [ "$n" -eq "$small" ] || continue
  # rclone check holds both listings in memory (gigabytes at a million keys
  # per side), so its rate is taken on the smaller buckets.
  log "rclone check, $n keys per side"
  unset AWS_CA_BUNDLE
  export RCLONE_CONFIG=/dev/null RCLONE_CONFIG_FAKE_TYPE=s3 RCLONE_CONFIG_FAKE_PROVIDER=Other \
    RCLONE_CONFIG_FAKE_ENDPOINT=$url RCLONE_CONFIG_FAKE_ACCESS_KEY_ID=ak RCLONE_CONFIG_FAKE_SECRET_ACCESS_KEY=sk \
    RCLONE_CONFIG_FAKE_FORCE_PATH_STYLE=true RCLONE_CONFIG_FAKE_LIST_VERSION=1
  m=$(bench_measure "$tmp/rclone.out" "" rclone check FAKE:src FAKE:dst)
  [[ "$m" == rc=0* ]] || die "rclone check failed: $(tail -5 "$tmp/rclone.out")"
  rclone_secs=$(bench_figure seconds "$m") rclone_rss=$(bench_figure maxrss_kib "$m")
done

python3 - "$small" "$count" "${secs[$small]}" "${rss[$small]}" "${secs[$count]}" "${rss[$count]}" \
  "$rclone_secs" "$rclone_rss" "$(rclone version 2>/dev/null | awk 'NR == 1 {print $1, $2}')" <<'PY'
import sys
small, n, s_small, rss_small, s_n, rss_n, r_s, r_rss, rclone = sys.argv[1:]
small, n = int(small), int(n)
s_small, s_n, r_s = (max(float(x), 0.01) for x in (s_small, s_n, r_s))
rss_small, rss_n, r_rss = int(rss_small), int(rss_n), int(r_rss)
print(f"vantu-verify on a fake listing server (keys per side, both sides listed and joined):")
print(f"    {small:>9} keys: {s_small:7.2f} s  {2 * small / s_small:9.0f} keys/s  peak RSS {rss_small / 1024:7.1f} MiB")
print(f"    {n:>9} keys: {s_n:7.2f} s  {2 * n / s_n:9.0f} keys/s  peak RSS {rss_n / 1024:7.1f} MiB")
print(f"    peak RSS ratio ({n} over {small} keys): {rss_n / rss_small:.2f} (flat is ~1)")
print(f"{rclone} check on the same server:")
print(f"    {small:>9} keys: {r_s:7.2f} s  {2 * small / r_s:9.0f} keys/s  peak RSS {r_rss / 1024:7.1f} MiB")
print(f"    listing rate ratio at {small} keys (vantu-verify over rclone check): {r_s / s_small:.2f}")
PY
