# Shared shell code of the benchmark drivers (bench/*.sh). Sourced, never run:
#   source "$(dirname "$0")/bench_lib.sh"
# A driver names its row of the scenario table below and goes through
#   bench_prepare NAME   dependencies and build (outside any namespace);
#   bench_isolate "$0" "$@"  (drivers that start `vantu start`) re-runs the
#                        driver inside scripts/isolated.sh;
#   bench_begin          scratch folder ($bench_tmp), cleanup on exit, ports;
# then starts its servers (the RGW, the fake listing server, its own) with
# the functions here, which the cleanup stops, and measures with
# bench_measure. Values pass through arguments and output; the state the
# functions keep between calls lives in bench_* variables of this file.
# Environment every driver takes: BENCH_BUILD_DIR, BENCH_RGW_DIR (defaults in
# the table), BENCH_SKIP_BUILD [0] (1: use the build as it is), BENCH_KEEP [0]
# (1: keep the scratch folder).
# shellcheck shell=bash

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The Python helpers live in bench/ beside the benchmark programs.
bench_py=$bench_root/bench
bench_rgw_started=0
bench_server_pids=()

# ---- messages ----------------------------------------------------------------
# Prints "bench: MESSAGE" on stderr and exits 1.
die() { echo "bench: $*" >&2; exit 1; }
# Prints "bench: MESSAGE" on stderr.
log() { echo "bench: $*" >&2; }

# ---- the scenarios -----------------------------------------------------------
# One row per driver:
#   ports    where its block of 100 ports is looked for (bench_pick_ports);
#            each driver starts elsewhere, so that drivers run side by side
#   rgw      the folder of its RGW ("-": it boots none)
#   build    "bench": build-bench/, configured Release with the benchmarks;
#            "dev": build/, configured as it is
#   targets  the programs it builds; tools: the ones it needs on the PATH
bench_scenarios=(
  # name      ports rgw                    build targets                                             tools
  "s3_client  18100 /tmp/rgw-bench         bench s3_client_bench                                     curl,python3,ss"
  "agent      18200 /tmp/rgw-agent-bench   bench agent_bench                                         curl,python3,ss,rclone"
  "migration  18300 /tmp/rgw-mig-bench     bench vantu,agent_bench                                   curl,python3,ss,rclone"
  "shard_plan 18400 /tmp/rgw-shard-bench   dev   vantu-shard,agent_bench                             python3,ss,rclone"
  "limits     18500 /tmp/rgw-limits-bench  dev   vantu,agent_bench                                   curl,python3,ss"
  "null_cloud 18600 -                      bench vantu,null_cloud_list,null_cloud_sink,null_cloud_curl_floor nginx,rclone,python3,curl,ss"
  "verify     18700 -                      dev   vantu-verify                                        python3,rclone,ss"
)

# bench_scenario NAME: reads NAME's row into bench_name, bench_first_port,
# bench_rgw_dir, bench_build_kind, bench_build_dir, bench_targets and
# bench_tools (the last two arrays).
bench_scenario() {
  local row name ports rgw kind targets tools
  for row in "${bench_scenarios[@]}"; do
    read -r name ports rgw kind targets tools <<<"$row"
    [ "$name" = "$1" ] || continue
    bench_name=$name bench_first_port=$ports bench_build_kind=$kind
    bench_rgw_dir=${BENCH_RGW_DIR:-$rgw}
    [ "$rgw" != - ] || bench_rgw_dir=-
    if [ "$kind" = bench ]; then bench_build_dir=${BENCH_BUILD_DIR:-$bench_root/build-bench}
    else bench_build_dir=${BENCH_BUILD_DIR:-$bench_root/build}; fi
    IFS=, read -r -a bench_targets <<<"$targets"
    IFS=, read -r -a bench_tools <<<"$tools"
    return 0
  done
  die "no scenario named $1"
}

# ---- checks and build --------------------------------------------------------
# bench_require_numbers VALUE...: dies unless every VALUE is a whole number.
bench_require_numbers() {
  local v
  for v in "$@"; do
    [[ "$v" =~ ^[0-9]+$ ]] || die "not a number: '$v'"
  done
}

# bench_prepare NAME: the scenario's dependencies (scripts/install_deps.sh,
# its log in /tmp/bench-install-deps.log; dies unless every tool is on the
# PATH) and its programs, built unless BENCH_SKIP_BUILD=1. Does nothing in
# the re-run inside the namespaces (bench_isolate).
bench_prepare() {
  bench_scenario "$1"
  [ -z "${BENCH_ISOLATED:-}" ] || return 0
  log "installing dependencies (scripts/install_deps.sh)"
  bash "$bench_root/scripts/install_deps.sh" >/tmp/bench-install-deps.log 2>&1 || {
    tail -n 20 /tmp/bench-install-deps.log >&2
    die "install_deps.sh failed (log: /tmp/bench-install-deps.log)"
  }
  local tool
  for tool in "${bench_tools[@]}"; do command -v "$tool" >/dev/null || die "$tool not found"; done
  if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    log "building ${bench_targets[*]} in $bench_build_dir"
    if [ "$bench_build_kind" = bench ]; then
      cmake -S "$bench_root" -B "$bench_build_dir" -DCMAKE_BUILD_TYPE=Release -DVANTU_BUILD_BENCH=ON >/dev/null
    else
      cmake -S "$bench_root" -B "$bench_build_dir" >/dev/null
    fi
    cmake --build "$bench_build_dir" -j2 --target "${bench_targets[@]}" >/dev/null
  fi
  local target bin
  for target in "${bench_targets[@]}"; do
    bin=$(bench_bin "$target")
    [ -x "$bin" ] || die "no $bin after the build"
  done
}

# bench_bin TARGET: the path of the program TARGET in the build folder.
bench_bin() {
  case "$1" in
    vantu*) echo "$bench_build_dir/$1" ;;
    *) echo "$bench_build_dir/bench/$1" ;;
  esac
}

# bench_isolate SCRIPT ARG...: unless already there, re-runs the driver in
# private PID, network and mount namespaces (scripts/isolated.sh): `vantu
# start` sweeps processes by name and uses port 8283, which must not touch
# other runs on the machine.
bench_isolate() {
  [ -z "${BENCH_ISOLATED:-}" ] || return 0
  BENCH_ISOLATED=1 exec bash "$bench_root/scripts/isolated.sh" env BENCH_ISOLATED=1 bash "$@"
}

# ---- scratch folder, ports and cleanup ---------------------------------------
# bench_begin: makes the scratch folder bench_tmp, arms the cleanup (on exit
# the servers and the RGW, once started, are stopped and the scratch folder
# removed; INT and TERM exit with 130) and picks the ports. With an RGW, dies
# when one already runs in its folder.
bench_begin() {
  [ "$bench_rgw_dir" = - ] || bench_refuse_running_rgw "$bench_rgw_dir"
  bench_tmp=$(mktemp -d "/tmp/bench-$bench_name.XXXXXX")
  trap bench_finish EXIT
  trap 'exit 130' INT TERM
  bench_pick_ports "$bench_first_port"
}

# The EXIT trap set by bench_begin; keeps the script's exit status.
bench_finish() {
  local rc=$?
  [ ${#bench_server_pids[@]} -eq 0 ] || kill "${bench_server_pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "$bench_rgw_started" -eq 1 ]; then
    bash "$bench_root/scripts/rgw/stop.sh" "$bench_rgw_dir" --clean >/dev/null 2>&1 ||
      log "stopping the RGW in $bench_rgw_dir failed"
  fi
  if [ "${BENCH_KEEP:-0}" = 1 ]; then log "kept $bench_tmp"; else rm -rf "$bench_tmp"; fi
  exit "$rc"
}

# bench_pick_ports FIRST: the first block of 100 ports (FIRST, FIRST + 100,
# ... up to 19999) with nothing listening, unless the caller chose the RGW's
# ports (RGW_PORT set: the block starts there). The RGW takes the block's
# first ports and the OSD's range (exported as RGW_PORT and friends); the
# last ten are the driver's own (bench_port).
bench_pick_ports() {
  local first=$1
  if [ -n "${RGW_PORT:-}" ]; then
    bench_port_base=$RGW_PORT
    return 0
  fi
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
  bench_port_base=$chosen
  export RGW_PORT=$chosen RGW_SRC_PORT=$((chosen + 1)) RGW_NUV_PORT=$((chosen + 2)) RGW_MON_PORT=$((chosen + 3))
  export RGW_MS_PORT_MIN=$((chosen + 10)) RGW_MS_PORT_MAX=$((chosen + 89))
}

# bench_port N: the driver's own port N (0-9) of the block.
bench_port() { echo $((bench_port_base + 90 + $1)); }

# ---- servers of the driver's own ---------------------------------------------
# bench_start_server ERR CMD...: starts CMD in the background, its stderr in
# ERR; its pid in bench_server_pid. The cleanup stops it.
bench_start_server() {
  local err=$1
  shift
  "$@" 2>"$err" &
  bench_server_pid=$!
  bench_server_pids+=("$bench_server_pid")
}

# bench_stop_server PID: stops a server started by bench_start_server.
bench_stop_server() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# bench_wait_for URL: until URL answers 2xx (at most 10 s).
bench_wait_for() {
  local i
  for ((i = 0; i < 100; i++)); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.1
  done
  die "no answer from $1 ($(cat "$bench_tmp"/*.err "$bench_tmp"/*-error.log 2>/dev/null | head -c 400))"
}

# bench_fake_listing N [ARG...]: (re)starts bench/fake_listing_server.py with
# N keys per side and ARGs; its URL in bench_fake_url.
bench_fake_listing() {
  [ -z "${bench_fake_pid:-}" ] || bench_stop_server "$bench_fake_pid"
  : >"$bench_tmp/fake-port"
  bench_start_server "$bench_tmp/fake.err" python3 "$bench_py/fake_listing_server.py" "$@" >"$bench_tmp/fake-port"
  bench_fake_pid=$bench_server_pid
  local i
  for i in $(seq 100); do [ -s "$bench_tmp/fake-port" ] && break; sleep 0.1; done
  [ -s "$bench_tmp/fake-port" ] || die "the fake listing server did not start: $(head -c 400 "$bench_tmp/fake.err")"
  # shellcheck disable=SC2034 # read by the drivers
  bench_fake_url=http://127.0.0.1:$(cat "$bench_tmp/fake-port")
}

# ---- the private RGW ---------------------------------------------------------
# bench_refuse_running_rgw DIR: dies when an RGW already runs in DIR.
bench_refuse_running_rgw() {
  if bash "$bench_root/scripts/rgw/stop.sh" --check "$1"; then
    die "an RGW already runs in $1; stop it with: bash scripts/rgw/stop.sh $1 --clean"
  fi
}

# bench_start_rgw: starts the RGW in bench_rgw_dir (scripts/rgw/start.sh, its
# output on stderr; stopped by the cleanup), reads the endpoints, keys and
# region (us-east-1 by default) from the endpoints.env it writes
# (bench_env_file), and writes the curl config that signs with its keys
# (bench_auth, see bench_write_curl_auth).
bench_start_rgw() {
  log "starting RGW in $bench_rgw_dir (port $RGW_PORT)"
  bench_rgw_started=1
  bash "$bench_root/scripts/rgw/start.sh" "$bench_rgw_dir" >&2
  bench_env_file=$bench_rgw_dir/endpoints.env
  bench_rgw_url=$(bench_env_value RGW_URL)
  bench_src_url=$(bench_env_value SRC_URL)
  bench_nuv_url=$(bench_env_value NUV_URL)
  bench_access_key=$(bench_env_value ACCESS_KEY)
  bench_secret_key=$(bench_env_value SECRET_KEY)
  bench_region=$(bench_env_value REGION)
  bench_region=${bench_region:-us-east-1}
  bench_access_log=$bench_rgw_dir/nginx/logs/access.log
  bench_write_curl_auth "$bench_tmp/auth.cfg"
}

# bench_env_value NAME: the value of NAME in the RGW's endpoints.env (empty
# when missing).
bench_env_value() { sed -n "s/^$1=//p" "$bench_env_file"; }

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

# bench_seed BUCKET PREFIX COUNT SIZE THREADS: COUNT objects of SIZE bytes
# under PREFIX in BUCKET (which must exist), put by agent_bench on THREADS
# threads.
bench_seed() {
  [ "$3" -gt 0 ] || return 0
  "$(bench_bin agent_bench)" seed --env "$bench_env_file" --bucket "$1" --prefix "$2" --count "$3" --size "$4" \
    --threads "$5" >&2 || die "seeding $1/$2 failed"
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
# bench_measure OUT DIR CMD...: runs CMD in DIR ("" = here), its output in OUT,
# and prints "rc= seconds= user= sys= maxrss_kib= tree_peak_kib=".
bench_measure() { python3 "$bench_py/measure.py" "$@" | sed 's/ pids=[0-9,]*//'; }

# bench_figure NAME LINE: the value of NAME=... in a line of bench_measure.
bench_figure() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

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
