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
# the Python helpers into it and arms the cleanup: on exit the RGW (once
# started) is stopped and removed and DIR deleted; INT and TERM exit with 130.
bench_setup_tmp() {
  bench_tmp=$1
  trap bench_finish EXIT
  trap 'exit 130' INT TERM
  bench_write_helpers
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
    python3 -c 'import json, sys; d = json.load(sys.stdin); print(d["count"], d["bytes"])' || echo "0 0"
}

# ---- measuring ---------------------------------------------------------------
# Writes the Python helpers into the scratch folder: measure.py and
# requests.py (used through the functions below) and bench_table.py (the
# tables' shared code, see bench_table).
bench_write_helpers() {
  # measure.py OUT DIR CMD...: runs CMD in DIR (current folder when empty) with
  # stdout and stderr to OUT; prints its wall time, CPU and max RSS of any one
  # process (wait4: the process and its reaped descendants), the sampled peak
  # of the summed RSS of its process tree, and the pids seen in that tree.
  cat >"$bench_tmp/measure.py" <<'EOF'
import os, subprocess, sys, time
out_path, cwd, cmd = sys.argv[1], sys.argv[2] or None, sys.argv[3:]

seen = set()

def tree_rss_kib(root):
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        seen.add(pid)
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except (OSError, ValueError):
            pass
    return total

with open(out_path, "wb") as out:
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=cwd)
    peak = 0
    while True:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            break
        peak = max(peak, tree_rss_kib(p.pid))
        time.sleep(0.1)
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
print(f"rc={p.returncode} seconds={wall:.6f} user={ru.ru_utime:.6f} sys={ru.ru_stime:.6f} "
      f"maxrss_kib={ru.ru_maxrss} tree_peak_kib={max(peak, ru.ru_maxrss)} pids={','.join(map(str, sorted(seen)))}")
EOF

  # requests.py LOG FIRST [--bucket-acl]: requests seen by the fronts from line
  # FIRST of the access log on, by kind; --bucket-acl counts GET ?acl on a
  # bucket as GETbucketacl instead of LIST.
  cat >"$bench_tmp/requests.py" <<'EOF'
import collections, re, sys
path, first = sys.argv[1], int(sys.argv[2])
bucket_acl = "--bucket-acl" in sys.argv[3:]
kinds = collections.Counter()
line_re = re.compile(r'"(\w+) (\S+) HTTP/[\d.]+" (\d+)')
with open(path, errors="replace") as f:
    for n, line in enumerate(f):
        if n < first:
            continue
        m = line_re.search(line)
        if not m:
            kinds["other"] += 1
            continue
        method, target, status = m.groups()
        path_part, _, query = target.partition("?")
        q = set(p.split("=")[0] for p in query.split("&") if p)
        key = path_part.strip("/").count("/") >= 1
        if bucket_acl and method == "GET" and not key and "acl" in q: kind = "GETbucketacl"
        elif method == "GET" and not key: kind = "LIST"
        elif method == "GET" and "tagging" in q: kind = "GETtag"
        elif method == "GET" and "acl" in q: kind = "GETacl"
        elif method == "PUT" and "partNumber" in q: kind = "PUTpart"
        elif method == "POST" and "uploads" in q: kind = "POSTinit"
        elif method == "POST" and "uploadId" in q: kind = "POSTdone"
        else: kind = method
        if not status.startswith("2"): kind += "!" + status
        kinds[kind] += 1
total = sum(kinds.values())
print(f"requests={total} kinds=" + ",".join(f"{k}:{v}" for k, v in sorted(kinds.items())))
EOF

  cat >"$bench_tmp/bench_table.py" <<'EOF'
"""Shared code of the benchmark tables."""


def read_results(path, key):
    """Result lines ("result k=v ...") as {key(fields): {client: fields}}."""
    rows = {}
    for line in open(path):
        f = dict(kv.split("=", 1) for kv in line.split()[1:])
        rows.setdefault(key(f), {})[f["client"]] = f
    return rows


def print_header(hdr):
    """The table's header line, underlined."""
    print(hdr)
    print("-" * len(hdr))


def verdict(ok):
    return "PASS" if ok else "WARN"


def print_request_kinds(name, clients):
    """One "requests NAME CLIENT: kinds" line per client of a set."""
    for client in ("vantu", "rclone"):
        if client in clients:
            print(f"requests {name:<6}{client:>7}: {clients[client]['kinds']}")


def print_verdicts(verdicts):
    """A PASS or WARN line per (text, ok); returns the number of WARNs."""
    warns = 0
    for text, ok in verdicts:
        print(f"{verdict(ok)}  {text}")
        warns += not ok
    return warns


def print_summary(warns):
    print(f"{warns} WARN" if warns else "all PASS")
EOF
}

# bench_measure OUT DIR CMD...: runs CMD in DIR ("" = here), its output in OUT,
# and prints "rc= seconds= user= sys= maxrss_kib= tree_peak_kib=".
bench_measure() { python3 "$bench_tmp/measure.py" "$@" | sed 's/ pids=[0-9,]*//'; }

# bench_measure_pids OUT DIR CMD...: as bench_measure, followed by " pids=" and
# the pids seen in CMD's process tree.
bench_measure_pids() { python3 "$bench_tmp/measure.py" "$@"; }

# Lines in the access log of the fronts so far (0 before it exists).
bench_log_lines() { if [ -f "$bench_access_log" ]; then wc -l <"$bench_access_log"; else echo 0; fi; }

# bench_count_requests FIRST [--bucket-acl]: "requests=N kinds=K:n,..." for the
# access log from line FIRST on (see requests.py above).
bench_count_requests() { python3 "$bench_tmp/requests.py" "$bench_access_log" "$@"; }

# bench_table ARG... <<'EOF' ... EOF: runs the Python table code on stdin with
# ARGs, bench_table.py importable.
bench_table() { PYTHONPATH="$bench_tmp${PYTHONPATH:+:$PYTHONPATH}" python3 - "$@"; }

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
