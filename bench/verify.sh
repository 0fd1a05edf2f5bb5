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
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$root/bench/bench_lib.sh"

build=${BENCH_BUILD_DIR:-$root/build}
count=${BENCH_VERIFY_COUNT:-1000000}
bench_require_numbers "$count"
command -v /usr/bin/time >/dev/null || die "GNU time (/usr/bin/time) is needed"
command -v rclone >/dev/null || die "rclone is needed for the comparison"

if [ ! -x "$build/vantu-verify" ]; then
  log "building vantu-verify in $build"
  cmake --build "$build" -j2 --target vantu-verify >/dev/null
fi

tmp=$(mktemp -d /tmp/bench-verify.XXXXXX)
server_pid=
finish() {
  local rc=$?
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

# serve N: starts a server of N keys per side; sets url.
serve() {
  [ -z "$server_pid" ] || { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; }
  python3 "$root/bench/fake_listing_server.py" "$1" >"$tmp/port" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
  [ -s "$tmp/port" ] || die "the fake listing server did not start"
  url=http://127.0.0.1:$(cat "$tmp/port")
}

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
  local rc=0
  /usr/bin/time -f "%e %M" -o "$tmp/time.txt" "$build/vantu-verify" --output "$tmp/out" "$tmp/migration.conf" \
    >"$tmp/verify.out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || die "vantu-verify exited with $rc: $(cat "$tmp/verify.out")"
  grep -q "^identical: $1 keys" "$tmp/verify.out" || die "vantu-verify did not find $1 identical keys: $(cat "$tmp/verify.out")"
  cat "$tmp/time.txt"
}

small=$((count / 10))
declare -A secs rss
for n in "$small" "$count"; do
  serve "$n"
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
  /usr/bin/time -f "%e %M" -o "$tmp/rclone-time.txt" rclone check FAKE:src FAKE:dst >"$tmp/rclone.out" 2>&1 ||
    die "rclone check failed: $(tail -5 "$tmp/rclone.out")"
  read -r rclone_secs rclone_rss <"$tmp/rclone-time.txt"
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
