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
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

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

bench_require_numbers "$threads" "$part_mib" "$small_count" "$small_size" "$large_count" "$large_size"
[ "$threads" -ge 1 ] && [ "$part_mib" -ge 5 ] || die "BENCH_THREADS must be >= 1 and BENCH_PART_MIB >= 5"

bench_install_deps curl python3 ss rclone

log "building agent_bench in $build"
bench_build "$build" agent_bench
bench_bin=$build/bench/agent_bench
[ -x "$bench_bin" ] || die "no $bench_bin after the build"

# ---- RGW -------------------------------------------------------------------
bench_refuse_running_rgw "$wd"
bench_pick_ports 18200
# The source and six copies of it stay stored until the end (about 3.5 GiB by default).
export RGW_MEMSTORE_BYTES=${RGW_MEMSTORE_BYTES:-6442450944}

tmp=$(mktemp -d /tmp/bench-agent.XXXXXX)
bench_setup_tmp "$tmp"

bench_start_rgw "$wd"
env_file=$wd/endpoints.env
src_url=$(bench_env_value SRC_URL)
nuv_url=$(bench_env_value NUV_URL)
bench_write_curl_auth "$tmp/auth.cfg"
bench_rclone_remotes

results=$tmp/results.txt
: >"$results"

# ---- seed ------------------------------------------------------------------
bench_make_bucket "$src_bucket"
log "seeding $small_count x $small_size and $large_count x $large_size bytes"
[ "$small_count" -eq 0 ] || "$bench_bin" seed --env "$env_file" --bucket "$src_bucket" --prefix small/ \
  --count "$small_count" --size "$small_size" --threads 16 >&2 || die "seeding the small objects failed"
[ "$large_count" -eq 0 ] || "$bench_bin" seed --env "$env_file" --bucket "$src_bucket" --prefix large/ \
  --count "$large_count" --size "$large_size" --threads 4 >&2 || die "seeding the large objects failed"

# Cost of starting rclone and doing nothing: the least of a few runs, taken
# off every rclone figure.
base_runs=()
for _ in 1 2 3; do
  base_runs+=("$(bench_measure /dev/null "" rclone version)")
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
  bench_make_bucket "$dest"
  local first
  first=$(bench_log_lines)
  local rc=0
  "$bench_bin" migrate --env "$env_file" --src-bucket "$src_bucket" --dest-bucket "$dest" --prefix "$prefixes" \
    --workdir "$tmp/work-$set" --threads "$threads" --multipart-mib "$part_mib" --order "$order" --label "$set" \
    --log-level "$log_level" >"$out" 2>"$out.err" || rc=$?
  sleep 0.2
  local reqs
  reqs=$(bench_count_requests "$first")
  [ "$rc" -eq 0 ] || log "agent_bench $set exited $rc: $(head -c 400 "$out.err")"
  grep -v '^result ' "$out" | sed 's/^/  /' >&2
  local line
  line=$(grep '^result ' "$out") || { log "agent_bench printed no result for $set"; return; }
  read -r got_n got_b < <(bench_bucket_size "$dest")
  echo "$line $reqs dest_objects=$got_n dest_bytes=$got_b want_objects=$objects want_bytes=$bytes" >>"$results"
}

# run_rclone SET SOURCE_PATH OBJECTS BYTES
run_rclone() {
  local set=$1 path=$2 objects=$3 bytes=$4
  local dest=ag-$set-rclone out=$tmp/rclone-$set.out
  bench_make_bucket "$dest"
  local first
  first=$(bench_log_lines)
  local m
  m=$(bench_measure "$out" "" rclone copy "SRC:$src_bucket/$path" "DST:$dest/$path" \
    --transfers "$threads" --checkers "$threads" -M --s3-no-check-bucket \
    --s3-upload-cutoff "${part_mib}M" --s3-chunk-size "${part_mib}M")
  sleep 0.2
  local reqs
  reqs=$(bench_count_requests "$first")
  [[ "$m" == rc=0* ]] || log "rclone $set: $m: $(tail -c 400 "$out")"
  read -r got_n got_b < <(bench_bucket_size "$dest")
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
  "$(nproc) cores, $(bench_rclone_version)"
bench_table "$results" "$threads" "$part_mib" <<'EOF'
import sys
from bench_table import print_header, print_request_kinds, print_summary, print_verdicts, read_results
threads, part_mib = int(sys.argv[2]), int(sys.argv[3])
rows = read_results(sys.argv[1], lambda f: f["set"])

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
print_header(hdr)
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
    print_request_kinds(s, rows[s])
for s in order:
    v = rows[s].get("vantu")
    if v and int(v.get("sub_batches", threads)) < threads:
        print(f"note: {s}: the Agent cut {v['want_objects']} keys into {v['sub_batches']} sub-batches of at least 5 keys,"
              f" so only {v['sub_batches']} of its {threads} threads worked (rclone ran {threads} transfers).")
print()
warns += print_verdicts(verdicts)
print()
print("ratio = ours / rclone. CPU = user + system seconds of the client; rclone's start-up cost is taken off.")
print("Ours: one in-process Agent.process_entries() batch, listing included, process start excluded.")
print("req = requests through the nginx fronts (LIST, HEAD, GET, GETtag, GETacl, PUT, PUTpart, POSTinit/done).")
print_summary(warns)
EOF
bench_save_results "$results" "$build/bench_agent.results"
bench_print_durations "$t_start" "$t_runs" "$t_end"
