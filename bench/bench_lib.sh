# Shared shell code of the benchmark scripts (bench_s3_client.sh, bench_agent.sh,
# bench_migration.sh). Sourced, never run:
#   source "$(dirname "$0")/bench_lib.sh"
# Values pass through arguments and output; the state the functions keep
# between calls lives in bench_* variables of this file.
# shellcheck shell=bash

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_rgw_started=0

# ---- messages ----------------------------------------------------------------
# Prints "bench: MESSAGE" on stderr and exits 1.
die() { echo "bench: $*" >&2; exit 1; }
# Prints "bench: MESSAGE" on stderr.
log() { echo "bench: $*" >&2; }

# ---- checks and build --------------------------------------------------------
# bench_require_numbers VALUE...: dies unless every VALUE is a whole number.
bench_require_numbers() {
  local v
  for v in "$@"; do
    [[ "$v" =~ ^[0-9]+$ ]] || die "not a number: '$v'"
  done
}

# bench_install_deps TOOL...: runs scripts/install_deps.sh (log in
# /tmp/bench-install-deps.log), then dies unless every TOOL is on the PATH.
bench_install_deps() {
  log "installing dependencies (scripts/install_deps.sh)"
  bash "$bench_root/scripts/install_deps.sh" >/tmp/bench-install-deps.log 2>&1 || {
    tail -n 20 /tmp/bench-install-deps.log >&2
    die "install_deps.sh failed (log: /tmp/bench-install-deps.log)"
  }
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || die "$tool not found"; done
}

# bench_build BUILD_DIR TARGET...: configures BUILD_DIR (Release, benchmarks
# on) and builds the given targets.
bench_build() {
  local build=$1
  shift
  cmake -S "$bench_root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTU_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j2 --target "$@" >/dev/null
}

# ---- scratch folder and cleanup ----------------------------------------------
# bench_setup_tmp DIR: makes DIR (made by mktemp) the scratch folder, writes
# arms the cleanup: on exit the RGW (once
# started) is stopped and removed and DIR deleted; INT and TERM exit with 130.
bench_setup_tmp() {
  bench_tmp=$1
  trap bench_finish EXIT
  trap 'exit 130' INT TERM
}

# The EXIT trap set by bench_setup_tmp; keeps the script's exit status.
bench_finish() {
  local rc=$?
  if [ "$bench_rgw_started" -eq 1 ]; then
    bash "$bench_root/scripts/rgw/stop.sh" "$bench_wd" --clean >/dev/null 2>&1 ||
      log "stopping the RGW in $bench_wd failed"
  fi
  rm -rf "$bench_tmp"
  exit "$rc"
}

# ---- the private RGW ---------------------------------------------------------
# bench_refuse_running_rgw DIR: dies when an RGW already runs in DIR.
bench_refuse_running_rgw() {
  if bash "$bench_root/scripts/rgw/stop.sh" --check "$1"; then
    die "an RGW already runs in $1; stop it with: bash scripts/rgw/stop.sh $1 --clean"
  fi
}

# bench_pick_ports FIRST: unless the caller chose the ports (RGW_PORT set),
# exports RGW_PORT and friends for the first block of 100 ports (FIRST,
# FIRST + 100, ... up to 19999) with nothing listening.
bench_pick_ports() {
  local first=$1
  [ -z "${RGW_PORT:-}" ] || return 0
  local listening chosen="" base busy p
  listening=" $(ss -Hltn | awk '{n = split($4, a, ":"); printf "%s ", a[n]}') "
  for base in $(seq "$first" 100 19900); do
    busy=0
    for ((p = base; p < base + 100; p++)); do
      [[ "$listening" != *" $p "* ]] || { busy=1; break; }
    done
    [ "$busy" -eq 1 ] || { chosen=$base; break; }
  done
  [ -n "$chosen" ] || die "no free block of ports in $first-19999; set RGW_PORT and friends"
  export RGW_PORT=$chosen RGW_SRC_PORT=$((chosen + 1)) RGW_NUV_PORT=$((chosen + 2)) RGW_MON_PORT=$((chosen + 3))
  export RGW_MS_PORT_MIN=$((chosen + 10)) RGW_MS_PORT_MAX=$((chosen + 99))
}

# bench_start_rgw DIR: starts the RGW in DIR (scripts/rgw/start.sh, its output
# on stderr; stopped by the cleanup) and reads the endpoints, keys and region
# (us-east-1 by default) from the DIR/endpoints.env it writes.
bench_start_rgw() {
  bench_wd=$1
  log "starting RGW in $bench_wd (port $RGW_PORT)"
  bench_rgw_started=1
  bash "$bench_root/scripts/rgw/start.sh" "$bench_wd" >&2
  bench_rgw_url=$(bench_env_value RGW_URL)
  bench_src_url=$(bench_env_value SRC_URL)
  bench_nuv_url=$(bench_env_value NUV_URL)
  bench_access_key=$(bench_env_value ACCESS_KEY)
  bench_secret_key=$(bench_env_value SECRET_KEY)
  bench_region=$(bench_env_value REGION)
  bench_region=${bench_region:-us-east-1}
  bench_access_log=$bench_wd/nginx/logs/access.log
}

# bench_env_value NAME: the value of NAME in the RGW's endpoints.env (empty
# when missing).
bench_env_value() { sed -n "s/^$1=//p" "$bench_wd/endpoints.env"; }

# bench_write_curl_auth FILE: writes the curl config FILE (mode 600) that signs
# requests with the RGW's keys; bench_make_bucket uses it. curl reads the keys
# from a file, not from its command line. curl 7.88 signs the payload hash it
# is given in x-amz-content-sha256 and none otherwise, which RGW refuses; our
# client sends UNSIGNED-PAYLOAD too.
bench_write_curl_auth() {
  bench_auth=$1
  cat >"$bench_auth" <<EOF
aws-sigv4 = "aws:amz:$bench_region:s3"
user = "$bench_access_key:$bench_secret_key"
header = "x-amz-content-sha256: UNSIGNED-PAYLOAD"
EOF
  chmod 600 "$bench_auth"
}

# bench_make_bucket NAME: creates bucket NAME straight at radosgw.
bench_make_bucket() {
  curl -sS -f -K "$bench_auth" -X PUT -o /dev/null "$bench_rgw_url/$1" || die "cannot create bucket $1"
}

# ---- rclone ------------------------------------------------------------------
# Exports rclone remotes (no config file): SRC and DST are the two nginx fronts
# (SRC_URL, NUV_URL) as our client sees them, CHK is radosgw itself, for
# checking the copies.
bench_rclone_remotes() {
  unset AWS_CA_BUNDLE
  export RCLONE_CONFIG=/dev/null
  local r name url
  for r in SRC:$bench_src_url DST:$bench_nuv_url CHK:$bench_rgw_url; do
    name=${r%%:*} url=${r#*:}
    export "RCLONE_CONFIG_${name}_TYPE=s3" "RCLONE_CONFIG_${name}_PROVIDER=Other" \
      "RCLONE_CONFIG_${name}_ENDPOINT=$url" "RCLONE_CONFIG_${name}_ACCESS_KEY_ID=$bench_access_key" \
      "RCLONE_CONFIG_${name}_SECRET_ACCESS_KEY=$bench_secret_key" "RCLONE_CONFIG_${name}_REGION=$bench_region" \
      "RCLONE_CONFIG_${name}_FORCE_PATH_STYLE=true"
  done
}

# "rclone vX.Y.Z", for the table's title line.
bench_rclone_version() { rclone version 2>/dev/null | awk 'NR == 1 {print $1, $2}'; }

# bench_bucket_size BUCKET[/PREFIX]: "OBJECTS BYTES" stored there, read
# straight from radosgw ("0 0" when that fails).
bench_bucket_size() {
  rclone size --json "CHK:$1" 2>/dev/null |
    python3 "$bench_py/rclone_size.py" || echo "0 0"
}

# ---- measuring ---------------------------------------------------------------
# The Python helpers live in bench/ beside the benchmark programs.
bench_py=$bench_root/bench

# bench_measure OUT DIR CMD...: runs CMD in DIR ("" = here), its output in OUT,
# and prints "rc= seconds= user= sys= maxrss_kib= tree_peak_kib=".
bench_measure() { python3 "$bench_py/measure.py" "$@" | sed 's/ pids=[0-9,]*//'; }

# bench_measure_pids OUT DIR CMD...: as bench_measure, followed by " pids=" and
# the pids seen in CMD's process tree.
bench_measure_pids() { python3 "$bench_py/measure.py" "$@"; }

# Lines in the access log of the fronts so far (0 before it exists).
bench_log_lines() { if [ -f "$bench_access_log" ]; then wc -l <"$bench_access_log"; else echo 0; fi; }

# bench_count_requests FIRST [--bucket-acl]: "requests=N kinds=K:n,..." for the
# access log from line FIRST on (see bench/request_kinds.py).
bench_count_requests() { python3 "$bench_py/request_kinds.py" "$bench_access_log" "$@"; }

# bench_table TABLE ARG...: prints the table of bench/TABLE with ARGs.
bench_table() {
  local table=$1
  shift
  python3 "$bench_py/$table" "$@"
}

# ---- the end -----------------------------------------------------------------
# bench_save_results RESULTS DEST: copies the raw figures to DEST and says where.
bench_save_results() {
  cp "$1" "$2"
  echo "raw figures: $2"
}

# bench_print_durations T_START T_RUNS T_END: how long the benchmark runs
# (T_RUNS to T_END) and the whole script (T_START to now) took; all date +%s%N.
bench_print_durations() {
  echo "benchmark runs: $(( ($3 - $2) / 1000000000 ))s; whole script: $(( ($(date +%s%N) - $1) / 1000000000 ))s"
}
