#!/usr/bin/env bash
# Measures one worker's Agent against rclone on a private local RADOS Gateway
# and prints a side-by-side table.
#
# The source bucket holds small objects (2000 x 4 KiB under small/) and large
# ones (20 x 32 MiB under large/). Three sets are copied, each into a fresh
# destination bucket by either client, from the plain front (SRC_URL) to the
# NUV front (NUV_URL):
#   small  the small objects, one batch;
#   large  the large objects, one batch (multipart, 5 MiB parts);
#   mixed  both in one batch, the large objects placed first in every
#          sub-batch the Agent cuts the batch into, so that all threads copy
#          a large object at once (the worst case for memory).
#   - ours: build-bench/bench/agent_bench migrate: one in-process Agent with
#     16 threads (process_entries, as a worker process runs a task), timed
#     over the listing and the batch; CPU and peak RSS from getrusage of its
#     own process;
#   - rclone: `rclone copy --transfers 16 --checkers 16 -M` with the same part
#     size and multipart threshold; CPU and max RSS from wait4, minus the cost
#     of starting rclone at all (ours doesn't include process start either).
# Requests are counted from the nginx access log of the two fronts.
# The two run alternately, set by set. Targets (reported, never enforced):
# our CPU per 1000 objects (small set) and per GiB (large set) at most one
# third of rclone's; our peak RSS at most threads x part size + 64 MiB.
#
# Usage: scripts/bench_agent.sh
# Environment (defaults in brackets):
#   BENCH_RGW_DIR [/tmp/rgw-agent-bench]  RGW work folder (stopped and removed at the end)
#   BENCH_BUILD_DIR [build-bench]  BENCH_THREADS [16]  BENCH_PART_MIB [5]
#   BENCH_SMALL_COUNT [2000]  BENCH_SMALL_SIZE [4096]
#   BENCH_LARGE_COUNT [20]    BENCH_LARGE_SIZE [33554432]
#   BENCH_LOG_LEVEL [INFO]    the Agent's logLevel (logs go to /var/log/vantu)
#   RGW_PORT etc. as for scripts/rgw/start.sh; when RGW_PORT is unset a free
#   block of ports from 18200 up is chosen. RGW_MEMSTORE_BYTES [6 GiB].
set -euo pipefail
t_start=$(date +%s%N)

root=$(cd "$(dirname "$0")/.." && pwd)
wd=${BENCH_RGW_DIR:-/tmp/rgw-agent-bench}
build=${BENCH_BUILD_DIR:-$root/build-bench}
threads=${BENCH_THREADS:-16}
part_mib=${BENCH_PART_MIB:-5}
small_count=${BENCH_SMALL_COUNT:-2000}
small_size=${BENCH_SMALL_SIZE:-4096}
large_count=${BENCH_LARGE_COUNT:-20}
large_size=${BENCH_LARGE_SIZE:-33554432}
log_level=${BENCH_LOG_LEVEL:-INFO}
src_bucket=agent-src

die() { echo "bench: $*" >&2; exit 1; }
log() { echo "bench: $*" >&2; }

for v in "$threads" "$part_mib" "$small_count" "$small_size" "$large_count" "$large_size"; do
  [[ "$v" =~ ^[0-9]+$ ]] || die "not a number: '$v'"
done
[ "$threads" -ge 1 ] && [ "$part_mib" -ge 5 ] || die "BENCH_THREADS must be >= 1 and BENCH_PART_MIB >= 5"

log "installing dependencies (scripts/install_deps.sh)"
bash "$root/scripts/install_deps.sh" >/tmp/bench-install-deps.log 2>&1 || {
  tail -n 20 /tmp/bench-install-deps.log >&2
  die "install_deps.sh failed (log: /tmp/bench-install-deps.log)"
}
for tool in curl python3 ss rclone; do command -v "$tool" >/dev/null || die "$tool not found"; done

log "building agent_bench in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTU_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target agent_bench >/dev/null
bench_bin=$build/bench/agent_bench
[ -x "$bench_bin" ] || die "no $bench_bin after the build"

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
# The source and six copies of it stay stored until the end (about 3.5 GiB by default).
export RGW_MEMSTORE_BYTES=${RGW_MEMSTORE_BYTES:-6442450944}

tmp=$(mktemp -d /tmp/bench-agent.XXXXXX)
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

# rclone remotes from the environment: SRC and DST as the Agent sees them
# (the two nginx fronts), CHK straight at radosgw for checking the copies.
unset AWS_CA_BUNDLE
export RCLONE_CONFIG=/dev/null
for r in SRC:$src_url DST:$nuv_url CHK:$rgw_url; do
  name=${r%%:*} url=${r#*:}
  export "RCLONE_CONFIG_${name}_TYPE=s3" "RCLONE_CONFIG_${name}_PROVIDER=Other" \
    "RCLONE_CONFIG_${name}_ENDPOINT=$url" "RCLONE_CONFIG_${name}_ACCESS_KEY_ID=$access_key" \
    "RCLONE_CONFIG_${name}_SECRET_ACCESS_KEY=$secret_key" "RCLONE_CONFIG_${name}_REGION=$region" \
    "RCLONE_CONFIG_${name}_FORCE_PATH_STYLE=true"
done

# Runs a command and prints its wall time, CPU and max RSS (wait4), and the
# sampled peak of the summed RSS of its process tree.
cat >"$tmp/measure.py" <<'EOF'
import os, subprocess, sys, time
out_path, cmd = sys.argv[1], sys.argv[2:]

def tree_rss_kib(root):
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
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
    p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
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
      f"maxrss_kib={ru.ru_maxrss} tree_peak_kib={max(peak, ru.ru_maxrss)}")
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
        if method == "GET" and not key: kind = "LIST"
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

log_lines() { if [ -f "$access_log" ]; then wc -l <"$access_log"; else echo 0; fi; }

# Objects and bytes in a bucket (under a prefix), read straight from radosgw.
bucket_size() {
  rclone size --json "CHK:$1" 2>/dev/null |
    python3 -c 'import json, sys; d = json.load(sys.stdin); print(d["count"], d["bytes"])' || echo "0 0"
}

results=$tmp/results.txt
: >"$results"

# ---- seed ------------------------------------------------------------------
make_bucket "$src_bucket"
log "seeding $small_count x $small_size and $large_count x $large_size bytes"
[ "$small_count" -eq 0 ] || "$bench_bin" seed --env "$env_file" --bucket "$src_bucket" --prefix small/ \
  --count "$small_count" --size "$small_size" --threads 16 >&2 || die "seeding the small objects failed"
[ "$large_count" -eq 0 ] || "$bench_bin" seed --env "$env_file" --bucket "$src_bucket" --prefix large/ \
  --count "$large_count" --size "$large_size" --threads 4 >&2 || die "seeding the large objects failed"

# Cost of starting rclone and doing nothing: the least of a few runs, taken
# off every rclone figure.
base_runs=()
for _ in 1 2 3; do
  base_runs+=("$(python3 "$tmp/measure.py" /dev/null rclone version)")
done
read -r rclone_base_wall rclone_base_cpu < <(printf '%s\n' "${base_runs[@]}" | python3 -c '
import sys
rows = [dict(kv.split("=") for kv in l.split()) for l in sys.stdin if l.strip()]
wall = min(float(r["seconds"]) for r in rows)
cpu = min(float(r["user"]) + float(r["sys"]) for r in rows)
print("%.3f %.3f" % (wall, cpu))')
log "rclone start-up cost taken off its figures: ${rclone_base_wall}s wall, ${rclone_base_cpu}s CPU"

# ---- the runs ----------------------------------------------------------------
# run_ours SET PREFIXES ORDER OBJECTS BYTES
run_ours() {
  local set=$1 prefixes=$2 order=$3 objects=$4 bytes=$5
  local dest=ag-$set-vantu out=$tmp/ours-$set.out
  make_bucket "$dest"
  local first
  first=$(log_lines)
  local rc=0
  "$bench_bin" migrate --env "$env_file" --src-bucket "$src_bucket" --dest-bucket "$dest" --prefix "$prefixes" \
    --workdir "$tmp/work-$set" --threads "$threads" --multipart-mib "$part_mib" --order "$order" --label "$set" \
    --log-level "$log_level" >"$out" 2>"$out.err" || rc=$?
  sleep 0.2
  local reqs
  reqs=$(python3 "$tmp/requests.py" "$access_log" "$first")
  [ "$rc" -eq 0 ] || log "agent_bench $set exited $rc: $(head -c 400 "$out.err")"
  grep -v '^result ' "$out" | sed 's/^/  /' >&2
  local line
  line=$(grep '^result ' "$out") || { log "agent_bench printed no result for $set"; return; }
  read -r got_n got_b < <(bucket_size "$dest")
  echo "$line $reqs dest_objects=$got_n dest_bytes=$got_b want_objects=$objects want_bytes=$bytes" >>"$results"
}

# run_rclone SET SOURCE_PATH OBJECTS BYTES
run_rclone() {
  local set=$1 path=$2 objects=$3 bytes=$4
  local dest=ag-$set-rclone out=$tmp/rclone-$set.out
  make_bucket "$dest"
  local first
  first=$(log_lines)
  local m
  m=$(python3 "$tmp/measure.py" "$out" rclone copy "SRC:$src_bucket/$path" "DST:$dest/$path" \
    --transfers "$threads" --checkers "$threads" -M --s3-no-check-bucket \
    --s3-upload-cutoff "${part_mib}M" --s3-chunk-size "${part_mib}M")
  sleep 0.2
  local reqs
  reqs=$(python3 "$tmp/requests.py" "$access_log" "$first")
  [[ "$m" == rc=0* ]] || log "rclone $set: $m: $(tail -c 400 "$out")"
  read -r got_n got_b < <(bucket_size "$dest")
  echo "result client=rclone set=$set $m base_seconds=$rclone_base_wall base_cpu=$rclone_base_cpu $reqs" \
    "dest_objects=$got_n dest_bytes=$got_b want_objects=$objects want_bytes=$bytes" >>"$results"
}

small_bytes=$((small_count * small_size))
large_bytes=$((large_count * large_size))
sets=()
[ "$small_count" -eq 0 ] || sets+=("small:small/:listing:$small_count:$small_bytes")
[ "$large_count" -eq 0 ] || sets+=("large:large/:listing:$large_count:$large_bytes")
[ "$small_count" -eq 0 ] || [ "$large_count" -eq 0 ] ||
  sets+=("mixed:large/,small/:spread:$((small_count + large_count)):$((small_bytes + large_bytes))")

t_runs=$(date +%s%N)
n=0
for spec in "${sets[@]}"; do
  IFS=: read -r set prefixes order objects bytes <<<"$spec"
  # rclone copies the whole bucket for the mixed set.
  path=${prefixes%%,*}
  [ "$set" != mixed ] || path=""
  log "set $set: $objects objects, $bytes bytes"
  if [ $((n % 2)) -eq 0 ]; then
    run_ours "$set" "$prefixes" "$order" "$objects" "$bytes"; run_rclone "$set" "$path" "$objects" "$bytes"
  else
    run_rclone "$set" "$path" "$objects" "$bytes"; run_ours "$set" "$prefixes" "$order" "$objects" "$bytes"
  fi
  n=$((n + 1))
done
t_end=$(date +%s%N)

# ---- the table ---------------------------------------------------------------
echo
echo "Agent benchmark: one worker, $threads threads, ${part_mib} MiB parts; $src_url -> $nuv_url;" \
  "$(nproc) cores, $(rclone version 2>/dev/null | awk 'NR == 1 {print $1, $2}')"
python3 - "$results" "$threads" "$part_mib" <<'EOF'
import sys
threads, part_mib = int(sys.argv[2]), int(sys.argv[3])
rows = {}
for line in open(sys.argv[1]):
    f = dict(kv.split("=", 1) for kv in line.split()[1:])
    rows.setdefault(f["set"], {})[f["client"]] = f

def figures(f):
    secs = float(f["seconds"]) - float(f.get("base_seconds", 0))
    cpu = float(f["user"]) + float(f["sys"]) - float(f.get("base_cpu", 0))
    objs, size = int(f["want_objects"]), int(f["want_bytes"])
    return dict(secs=secs, objs=objs / secs, mib=size / 2**20 / secs, cpu=cpu,
                cpu_k=cpu / objs * 1000, cpu_g=cpu / (size / 2**30), rss=int(f["maxrss_kib"]) / 1024,
                reqs=int(f["requests"]), rps=int(f["requests"]) / secs,
                ok=int(f["dest_objects"]) == objs and int(f["dest_bytes"]) == size, kinds=f["kinds"])

rss_limit = threads * part_mib + 64
hdr = (f"{'set':<6}{'client':>7} |{'seconds':>8}{'obj/s':>8}{'MiB/s':>8}{'req':>7}{'req/s':>7} |"
       f"{'CPU s':>7}{'s/1k obj':>9}{'s/GiB':>7} |{'peak RSS MiB':>13} | copy")
print(hdr)
print("-" * len(hdr))
warns = 0
verdicts = []
order = [s for s in ("small", "large", "mixed") if s in rows]
for s in order:
    r = rows[s]
    figs = {}
    for client in ("vantu", "rclone"):
        if client not in r:
            print(f"{s:<6}{client:>7} | missing result")
            warns += 1
            continue
        g = figs[client] = figures(r[client])
        print(f"{s:<6}{client:>7} |{g['secs']:>8.2f}{g['objs']:>8.1f}{g['mib']:>8.1f}{g['reqs']:>7}{g['rps']:>7.0f} |"
              f"{g['cpu']:>7.2f}{g['cpu_k']:>9.3f}{g['cpu_g']:>7.2f} |{g['rss']:>13.1f} | {'ok' if g['ok'] else 'INCOMPLETE'}")
        if not g["ok"]:
            warns += 1
    if len(figs) == 2:
        o, c = figs["vantu"], figs["rclone"]
        print(f"{s:<6}{'ratio':>7} |{o['secs'] / c['secs']:>8.2f}{o['objs'] / c['objs']:>8.2f}{o['mib'] / c['mib']:>8.2f}"
              f"{o['reqs'] / c['reqs']:>7.2f}{o['rps'] / c['rps']:>7.2f} |{o['cpu'] / c['cpu']:>7.2f}"
              f"{o['cpu_k'] / c['cpu_k']:>9.2f}{o['cpu_g'] / c['cpu_g']:>7.2f} |{o['rss'] / c['rss']:>13.2f} |")
        if s == "small":
            ratio = o["cpu_k"] / c["cpu_k"]
            verdicts.append((f"CPU per 1000 objects (small set) <= 1/3 of rclone's: ratio {ratio:.2f}", ratio <= 1 / 3))
        if s == "large":
            ratio = o["cpu_g"] / c["cpu_g"]
            verdicts.append((f"CPU per GiB (large set) <= 1/3 of rclone's: ratio {ratio:.2f}", ratio <= 1 / 3))
    if "vantu" in figs:
        verdicts.append((f"peak RSS ({s}) <= {threads} x {part_mib} MiB + 64 MiB = {rss_limit} MiB: "
                         f"{figs['vantu']['rss']:.1f} MiB", figs["vantu"]["rss"] <= rss_limit))
print()
for s in order:
    for client in ("vantu", "rclone"):
        if client in rows[s]:
            print(f"requests {s:<6}{client:>7}: {rows[s][client]['kinds']}")
for s in order:
    v = rows[s].get("vantu")
    if v and int(v.get("sub_batches", threads)) < threads:
        print(f"note: {s}: the Agent cut {v['want_objects']} keys into {v['sub_batches']} sub-batches of at least 5 keys,"
              f" so only {v['sub_batches']} of its {threads} threads worked (rclone ran {threads} transfers).")
print()
for text, ok in verdicts:
    print(f"{'PASS' if ok else 'WARN'}  {text}")
    warns += not ok
print()
print("ratio = ours / rclone. CPU = user + system seconds of the client; rclone's start-up cost is taken off.")
print("Ours: one in-process Agent.process_entries() batch, listing included, process start excluded.")
print("req = requests through the nginx fronts (LIST, HEAD, GET, GETtag, GETacl, PUT, PUTpart, POSTinit/done).")
print(f"{warns} WARN" if warns else "all PASS")
EOF
cp "$results" "$build/bench_agent.results"
echo "raw figures: $build/bench_agent.results"
echo "benchmark runs: $(( (t_end - t_runs) / 1000000000 ))s; whole script: $(( ($(date +%s%N) - t_start) / 1000000000 ))s"
