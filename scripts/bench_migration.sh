#!/usr/bin/env bash
# Measures whole runs of `vantu start` against `rclone copy` on a private local
# RADOS Gateway and prints a side-by-side table.
#
# Two source buckets: mig-small (5000 x 4 KiB) and mig-large (40 x 32 MiB).
# Each is copied by either client into a fresh destination bucket, from the
# plain front (SRC_URL) to the NUV front (NUV_URL):
#   - vantu: `build-bench/vantu start` in a fresh working folder,
#     processNums 2, threadNums 16, multipartSize 8 (MiB), logLevel INFO;
#   - rclone: `rclone copy --transfers 32 --checkers 32 -M` with 8 MiB parts
#     and the same multipart threshold for 32 MiB objects.
# Wall time, CPU and max RSS come from wait4 on the started process: for
# vantu that includes the worker processes it re-executed and reaped. Peak
# RSS is also sampled as the sum over the process tree (main + workers).
# Requests are counted from the nginx access log of the two fronts (every
# request either client sends goes through them); for vantu the estimate from
# its per-object calls (HEAD, GET tagging, GET acl, GET, PUT) is printed too.
# The two run alternately, set by set. Targets (reported, never enforced):
# vantu's requests/s at least rclone's; its wall time on the large objects at
# most rclone's; its client CPU per GiB at most one third of rclone's.
#
# `vantu start` uses the shared progress port 8283 and /var/log/vantu: the
# script waits while another `vantu` process runs.
#
# Usage: scripts/bench_migration.sh
# Environment (defaults in brackets):
#   BENCH_RGW_DIR [/tmp/rgw-mig-bench]  RGW work folder (stopped and removed at the end)
#   BENCH_BUILD_DIR [build-bench]  BENCH_PROCESSES [2]  BENCH_THREADS [16]  BENCH_PART_MIB [8]
#   BENCH_RCLONE_TRANSFERS [processes x threads]
#   BENCH_SMALL_COUNT [5000]  BENCH_SMALL_SIZE [4096]
#   BENCH_LARGE_COUNT [40]    BENCH_LARGE_SIZE [33554432]
#   BENCH_LOG_LEVEL [INFO]    BENCH_VANTU_WAIT [600] seconds to wait for another vantu to end
#   RGW_PORT etc. as for scripts/rgw/start.sh; when RGW_PORT is unset a free
#   block of ports from 18200 up is chosen. RGW_MEMSTORE_BYTES [6 GiB].
set -euo pipefail
t_start=$(date +%s%N)

root=$(cd "$(dirname "$0")/.." && pwd)
wd=${BENCH_RGW_DIR:-/tmp/rgw-mig-bench}
build=${BENCH_BUILD_DIR:-$root/build-bench}
processes=${BENCH_PROCESSES:-2}
threads=${BENCH_THREADS:-16}
part_mib=${BENCH_PART_MIB:-8}
transfers=${BENCH_RCLONE_TRANSFERS:-$((processes * threads))}
small_count=${BENCH_SMALL_COUNT:-5000}
small_size=${BENCH_SMALL_SIZE:-4096}
large_count=${BENCH_LARGE_COUNT:-40}
large_size=${BENCH_LARGE_SIZE:-33554432}
log_level=${BENCH_LOG_LEVEL:-INFO}
vantu_wait=${BENCH_VANTU_WAIT:-600}

die() { echo "bench: $*" >&2; exit 1; }
log() { echo "bench: $*" >&2; }

for v in "$processes" "$threads" "$part_mib" "$transfers" "$small_count" "$small_size" "$large_count" \
  "$large_size" "$vantu_wait"; do
  [[ "$v" =~ ^[0-9]+$ ]] || die "not a number: '$v'"
done
[ "$processes" -ge 1 ] && [ "$threads" -ge 1 ] && [ "$part_mib" -ge 5 ] ||
  die "BENCH_PROCESSES and BENCH_THREADS must be >= 1, BENCH_PART_MIB >= 5"

log "installing dependencies (scripts/install_deps.sh)"
bash "$root/scripts/install_deps.sh" >/tmp/bench-install-deps.log 2>&1 || {
  tail -n 20 /tmp/bench-install-deps.log >&2
  die "install_deps.sh failed (log: /tmp/bench-install-deps.log)"
}
for tool in curl python3 ss rclone; do command -v "$tool" >/dev/null || die "$tool not found"; done

log "building vantu and agent_bench (the seeder) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTU_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target vantu agent_bench >/dev/null
vantu_bin=$build/vantu
seed_bin=$build/bench/agent_bench
[ -x "$vantu_bin" ] && [ -x "$seed_bin" ] || die "no $vantu_bin or $seed_bin after the build"

# ---- RGW -------------------------------------------------------------------
if bash "$root/scripts/rgw/stop.sh" --check "$wd"; then
  die "an RGW already runs in $wd; stop it with: bash scripts/rgw/stop.sh $wd --clean"
fi

# Picks the first block of 100 ports (18200, 18300, ...) with nothing listening,
# unless the caller chose the ports.
if [ -z "${RGW_PORT:-}" ]; then
  listening=" $(ss -Hltn | awk '{n = split($4, a, ":"); printf "%s ", a[n]}') "
  chosen=""
  for base in $(seq 18200 100 19900); do
    busy=0
    for ((p = base; p < base + 100; p++)); do
      [[ "$listening" != *" $p "* ]] || { busy=1; break; }
    done
    [ "$busy" -eq 1 ] || { chosen=$base; break; }
  done
  [ -n "$chosen" ] || die "no free block of ports in 18200-19999; set RGW_PORT and friends"
  export RGW_PORT=$chosen RGW_SRC_PORT=$((chosen + 1)) RGW_NUV_PORT=$((chosen + 2)) RGW_MON_PORT=$((chosen + 3))
  export RGW_MS_PORT_MIN=$((chosen + 10)) RGW_MS_PORT_MAX=$((chosen + 99))
fi
# The sources and two copies of each stay stored until the end (about 4 GiB by default).
export RGW_MEMSTORE_BYTES=${RGW_MEMSTORE_BYTES:-6442450944}

tmp=$(mktemp -d /tmp/bench-mig.XXXXXX)
rgw_started=0
finish() {
  local rc=$?
  if [ "$rgw_started" -eq 1 ]; then
    bash "$root/scripts/rgw/stop.sh" "$wd" --clean >/dev/null 2>&1 || log "stopping the RGW in $wd failed"
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

log "starting RGW in $wd (port $RGW_PORT)"
rgw_started=1
bash "$root/scripts/rgw/start.sh" "$wd" >&2
env_file=$wd/endpoints.env
envv() { sed -n "s/^$1=//p" "$env_file"; }
rgw_url=$(envv RGW_URL)
src_url=$(envv SRC_URL)
nuv_url=$(envv NUV_URL)
access_key=$(envv ACCESS_KEY)
secret_key=$(envv SECRET_KEY)
region=$(envv REGION)
region=${region:-us-east-1}
access_log=$wd/nginx/logs/access.log

auth=$tmp/auth.cfg
cat >"$auth" <<EOF
aws-sigv4 = "aws:amz:$region:s3"
user = "$access_key:$secret_key"
header = "x-amz-content-sha256: UNSIGNED-PAYLOAD"
EOF
chmod 600 "$auth"
make_bucket() { curl -sS -f -K "$auth" -X PUT -o /dev/null "$rgw_url/$1" || die "cannot create bucket $1"; }

# rclone remotes from the environment: SRC and DST as vantu sees them (the
# two nginx fronts), CHK straight at radosgw for checking the copies.
unset AWS_CA_BUNDLE
export RCLONE_CONFIG=/dev/null
for r in SRC:$src_url DST:$nuv_url CHK:$rgw_url; do
  name=${r%%:*} url=${r#*:}
  export "RCLONE_CONFIG_${name}_TYPE=s3" "RCLONE_CONFIG_${name}_PROVIDER=Other" \
    "RCLONE_CONFIG_${name}_ENDPOINT=$url" "RCLONE_CONFIG_${name}_ACCESS_KEY_ID=$access_key" \
    "RCLONE_CONFIG_${name}_SECRET_ACCESS_KEY=$secret_key" "RCLONE_CONFIG_${name}_REGION=$region" \
    "RCLONE_CONFIG_${name}_FORCE_PATH_STYLE=true"
done

# Runs a command (in the folder given first) and prints its wall time, CPU and
# max RSS of any one process (wait4: the process and its reaped descendants),
# and the sampled peak of the summed RSS of its process tree.
cat >"$tmp/measure.py" <<'EOF'
import os, subprocess, sys, time
out_path, cwd, cmd = sys.argv[1], sys.argv[2], sys.argv[3:]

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

# Requests seen by the fronts since line $1 of the access log, by kind.
cat >"$tmp/requests.py" <<'EOF'
import collections, re, sys
path, first = sys.argv[1], int(sys.argv[2])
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
        if method == "GET" and not key and "acl" in q: kind = "GETbucketacl"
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

# Which processes and threads of a vantu run copied objects, from the logs of
# the pids it ran (INFO or DEBUG level only).
cat >"$tmp/workers.py" <<'EOF'
import re, sys
procs, threads = set(), set()
line_re = re.compile(r"process:(\d+) thread:(\d+),.* Data migration successful")
for pid in sys.argv[1].split(","):
    try:
        with open(f"/var/log/vantu/migration.{pid}.log", errors="replace") as f:
            for line in f:
                m = line_re.search(line)
                if m:
                    procs.add(m.group(1))
                    threads.add(m.groups())
    except (OSError, ValueError):
        pass
print(f"workers_used={len(procs)} threads_used={len(threads)}")
EOF

log_lines() { if [ -f "$access_log" ]; then wc -l <"$access_log"; else echo 0; fi; }

bucket_size() {
  rclone size --json "CHK:$1" 2>/dev/null |
    python3 -c 'import json, sys; d = json.load(sys.stdin); print(d["count"], d["bytes"])' || echo "0 0"
}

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

results=$tmp/results.txt
: >"$results"

# ---- seed ------------------------------------------------------------------
log "seeding mig-small ($small_count x $small_size) and mig-large ($large_count x $large_size)"
sets=()
if [ "$small_count" -gt 0 ]; then
  make_bucket mig-small
  "$seed_bin" seed --env "$env_file" --bucket mig-small --prefix obj/ --count "$small_count" \
    --size "$small_size" --threads 16 >&2 || die "seeding mig-small failed"
  sets+=("small:mig-small:$small_count:$((small_count * small_size))")
fi
if [ "$large_count" -gt 0 ]; then
  make_bucket mig-large
  "$seed_bin" seed --env "$env_file" --bucket mig-large --prefix obj/ --count "$large_count" \
    --size "$large_size" --threads 4 >&2 || die "seeding mig-large failed"
  sets+=("large:mig-large:$large_count:$((large_count * large_size))")
fi

# ---- the runs ----------------------------------------------------------------
# run_vantu SET SOURCE_BUCKET OBJECTS BYTES
run_vantu() {
  local set=$1 src=$2 objects=$3 bytes=$4
  local dest=mig-$set-vantu work=$tmp/work-$set out=$tmp/vantu-$set.out
  make_bucket "$dest"
  mkdir -p "$work"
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
  "objectAcl": "",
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
  first=$(log_lines)
  m=$(python3 "$tmp/measure.py" "$out" "$work" "$vantu_bin" start)
  sleep 0.2
  local reqs summary
  reqs=$(python3 "$tmp/requests.py" "$access_log" "$first")
  summary=$(tail -n 1 "$work/migration_results.txt" 2>/dev/null || echo "no results line")
  log "vantu $set: $summary"
  [[ "$m" == rc=0* ]] || log "vantu start $set: $m: $(tail -c 400 "$out")"
  [ ! -s "$out" ] || log "vantu start $set printed: $(head -c 400 "$out")"
  local finished used
  finished=$(sed -n 's/.*| finished nums: \([0-9]*\) .*/\1/p' <<<"$summary")
  used=$(python3 "$tmp/workers.py" "$(sed -n 's/.* pids=\([0-9,]*\).*/\1/p' <<<"$m")")
  m=$(sed 's/ pids=[0-9,]*//' <<<"$m")
  read -r got_n got_b < <(bucket_size "$dest")
  echo "result client=vantu set=$set $m $used $reqs finished=${finished:-0} dest_objects=$got_n dest_bytes=$got_b" \
    "want_objects=$objects want_bytes=$bytes" >>"$results"
}

# run_rclone SET SOURCE_BUCKET OBJECTS BYTES
run_rclone() {
  local set=$1 src=$2 objects=$3 bytes=$4
  local dest=mig-$set-rclone out=$tmp/rclone-$set.out
  make_bucket "$dest"
  local first m
  first=$(log_lines)
  m=$(python3 "$tmp/measure.py" "$out" "$tmp" rclone copy "SRC:$src" "DST:$dest" \
    --transfers "$transfers" --checkers "$transfers" -M --s3-no-check-bucket \
    --s3-upload-cutoff "${part_mib}M" --s3-chunk-size "${part_mib}M")
  m=$(sed 's/ pids=[0-9,]*//' <<<"$m")
  sleep 0.2
  local reqs
  reqs=$(python3 "$tmp/requests.py" "$access_log" "$first")
  [[ "$m" == rc=0* ]] || log "rclone $set: $m: $(tail -c 400 "$out")"
  read -r got_n got_b < <(bucket_size "$dest")
  echo "result client=rclone set=$set $m $reqs finished=$got_n dest_objects=$got_n dest_bytes=$got_b" \
    "want_objects=$objects want_bytes=$bytes" >>"$results"
}

t_runs=$(date +%s%N)
n=0
for spec in "${sets[@]}"; do
  IFS=: read -r set src objects bytes <<<"$spec"
  log "set $set: $objects objects, $bytes bytes"
  if [ $((n % 2)) -eq 0 ]; then
    run_vantu "$set" "$src" "$objects" "$bytes"; run_rclone "$set" "$src" "$objects" "$bytes"
  else
    run_rclone "$set" "$src" "$objects" "$bytes"; run_vantu "$set" "$src" "$objects" "$bytes"
  fi
  n=$((n + 1))
done
t_end=$(date +%s%N)

# ---- the table ---------------------------------------------------------------
echo
echo "Whole-run benchmark: vantu start ($processes processes x $threads threads) vs rclone copy" \
  "(--transfers $transfers), ${part_mib} MiB parts; $src_url -> $nuv_url; $(nproc) cores," \
  "$(rclone version 2>/dev/null | awk 'NR == 1 {print $1, $2}')"
python3 - "$results" "$part_mib" <<'EOF'
import math, sys
part = int(sys.argv[2]) << 20
rows = {}
for line in open(sys.argv[1]):
    f = dict(kv.split("=", 1) for kv in line.split()[1:])
    rows.setdefault(f["set"], {})[f["client"]] = f

def figures(f):
    secs = float(f["seconds"])
    cpu = float(f["user"]) + float(f["sys"])
    objs, size = int(f["want_objects"]), int(f["want_bytes"])
    return dict(secs=secs, objs=objs / secs, mib=size / 2**20 / secs, cpu=cpu, cpu_k=cpu / objs * 1000,
                cpu_g=cpu / (size / 2**30), rss=int(f["tree_peak_kib"]) / 1024, rss1=int(f["maxrss_kib"]) / 1024,
                reqs=int(f["requests"]), rps=int(f["requests"]) / secs, kinds=f["kinds"],
                ok=int(f["dest_objects"]) == objs and int(f["dest_bytes"]) == size and int(f["finished"]) == objs,
                want_objs=objs, size=size)

hdr = (f"{'set':<6}{'client':>7} |{'wall s':>8}{'obj/s':>8}{'req':>7}{'req/s':>7}{'MiB/s':>8} |"
       f"{'CPU s':>7}{'s/1k obj':>9}{'s/GiB':>8} |{'RSS MiB':>8}{'(1 proc)':>9} | copy")
print(hdr)
print("-" * len(hdr))
warns = 0
verdicts = []
order = [s for s in ("small", "large") if s in rows]
figs_all = {}
for s in order:
    r = rows[s]
    figs = figs_all[s] = {}
    for client in ("vantu", "rclone"):
        if client not in r:
            print(f"{s:<6}{client:>7} | missing result")
            warns += 1
            continue
        g = figs[client] = figures(r[client])
        print(f"{s:<6}{client:>7} |{g['secs']:>8.2f}{g['objs']:>8.1f}{g['reqs']:>7}{g['rps']:>7.0f}{g['mib']:>8.1f} |"
              f"{g['cpu']:>7.2f}{g['cpu_k']:>9.3f}{g['cpu_g']:>8.2f} |{g['rss']:>8.1f}{g['rss1']:>9.1f} |"
              f" {'ok' if g['ok'] else 'INCOMPLETE'}")
        if not g["ok"]:
            warns += 1
    if len(figs) == 2:
        o, c = figs["vantu"], figs["rclone"]
        print(f"{s:<6}{'ratio':>7} |{o['secs'] / c['secs']:>8.2f}{o['objs'] / c['objs']:>8.2f}{o['reqs'] / c['reqs']:>7.2f}"
              f"{o['rps'] / c['rps']:>7.2f}{o['mib'] / c['mib']:>8.2f} |{o['cpu'] / c['cpu']:>7.2f}"
              f"{o['cpu_k'] / c['cpu_k']:>9.2f}{o['cpu_g'] / c['cpu_g']:>8.2f} |{o['rss'] / c['rss']:>8.2f}"
              f"{o['rss1'] / c['rss1']:>9.2f} |")
        verdicts.append((f"requests/s ({s}) at least rclone's: ratio {o['rps'] / c['rps']:.2f}", o["rps"] >= c["rps"]))
        if s == "large":
            verdicts.append((f"wall time (large) at most rclone's: ratio {o['secs'] / c['secs']:.2f}",
                             o["secs"] <= c["secs"]))
            verdicts.append((f"client CPU per GiB (large) at most 1/3 of rclone's: ratio {o['cpu_g'] / c['cpu_g']:.2f}",
                             o["cpu_g"] <= c["cpu_g"] / 3))
print()
for s in order:
    for client in ("vantu", "rclone"):
        if client in figs_all[s]:
            print(f"requests {s:<6}{client:>7}: {figs_all[s][client]['kinds']}")
    if "vantu" in figs_all[s]:
        g = figs_all[s]["vantu"]
        per_obj = 5 if g["size"] / g["want_objs"] <= max(15 << 20, part) else \
            3 + 2 * math.ceil(g["size"] / g["want_objs"] / part) + 2
        print(f"         {'':<6}estimate for vantu from its per-object calls: {per_obj} x {g['want_objs']} = "
              f"{per_obj * g['want_objs']} (+ listing and start-up checks)")
for s in order:
    v = rows[s].get("vantu")
    if v and int(v.get("threads_used", 0)) > 0:
        print(f"vantu {s}: objects were copied by {v['workers_used']} worker process(es) and {v['threads_used']} "
              f"distinct threads over all its batches (each batch starts its own; from the INFO log)")
print()
for text, ok in verdicts:
    print(f"{'PASS' if ok else 'WARN'}  {text}")
    warns += not ok
print()
print("ratio = vantu / rclone. Wall and CPU of the whole command, process start included; vantu's CPU")
print("includes its worker processes (wait4 on `vantu start`). RSS = sampled peak of the summed RSS of the")
print("process tree; (1 proc) = largest single process (ru_maxrss). req = requests counted in the nginx")
print("access log of the two fronts.")
print(f"{warns} WARN" if warns else "all PASS")
EOF
cp "$results" "$build/bench_migration.results"
echo "raw figures: $build/bench_migration.results"
echo "vantu logs: /var/log/vantu/migration.<pid>.log of the runs above"
echo "benchmark runs: $(( (t_end - t_runs) / 1000000000 ))s; whole script: $(( ($(date +%s%N) - t_start) / 1000000000 ))s"
