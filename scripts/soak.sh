#!/usr/bin/env bash
# Soak run: shows that vantu loses no object when its runs are killed at
# random moments and the source answers with faults.
#
# Usage: scripts/soak.sh [seed] [objects] [kills]       (defaults 1 3000 5)
#
# Seeds a source bucket on a private local RADOS Gateway with odd keys, user
# metadata (an empty value included), content types, tags and a few
# multipart-sized objects; reaches the source through vantu_fault_proxy
# (503 SlowDown with and without Retry-After, connection resets, truncated
# bodies, stalls); SIGKILLs `vantu start` `kills` times at random moments,
# either the whole run or only its main process (its workers stay behind
# for the next run's leftover sweep); resumes until a run completes; then
# runs retry runs from the failure files until none is left, the last
# rounds without faults. Finally an independent client compares every
# source key with the destination and prints
#   identical N, in failure files N, lost N, wrong N
# The exit status is non-zero unless lost and wrong are both 0.
#
# Environment: SOAK_PID1=1 starts every run as process 1 of a fresh PID
# namespace (`unshare -p -f --mount-proc`); SOAK_FAULTS=light|heavy|none
# (default heavy); SOAK_BIG (multipart-sized objects, default 4);
# SOAK_KILL_WINDOW_MS (kills fall between 1.5 s and this after a start,
# default 7500); SOAK_ANSWERS (how the proxy bends every fitting answer, as
# a server that does not speak S3 quite right would: none, range-200,
# chunked-200, shift-range, wrong-total, other-etag, no-tag-count, nul-key,
# weak-etag, chunked-length, no-length-close, trickle, huge-length,
# huge-listing; default none; the faults' clean rounds keep it, since it is
# the server's way); SOAK_DEST_ANSWERS (when set, a second proxy without
# faults stands before the destination and bends its answers: other-bytes,
# empty-complete);
# SOAK_MEDIUM (objects of 256 KiB to 3 MiB, default 6); SOAK_WORK (work folder, kept for inspection; default a
# new /tmp/vsoak.*); SOAK_PROCESSES, SOAK_THREADS (`processNums`,
# `threadNums`, default 3 and 4; a run resumes from the workers' markers
# only once every worker has finished a batch of 1000 keys, so fewer,
# wider workers reach that before a kill); VANTU_BUILD_DIR (default build).
#
# Runs inside scripts/isolated.sh (re-executing itself there when needed),
# so the local servers, port 8283 and the process sweeps stay private.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${SOAK_ISOLATED:-}" != 1 ]; then
  exec "$root/scripts/isolated.sh" env SOAK_ISOLATED=1 bash "$root/scripts/soak.sh" "$@"
fi

seed=${1:-1}
objects=${2:-3000}
kills=${3:-5}
RANDOM=$seed
build=$(cd "${VANTU_BUILD_DIR:-$root/build}" && pwd)
vantu=$build/vantu
proxy_bin=$build/tests/vantu_fault_proxy
work=${SOAK_WORK:-$(mktemp -d /tmp/vsoak.XXXXXX)}
rgw=$work/rgw
run_dir=$work/run
proxy_port=18100
dest_proxy_port=18101
kill_window_ms=${SOAK_KILL_WINDOW_MS:-7500}
retry_rounds=6
clean_rounds=2
for bin in "$vantu" "$proxy_bin"; do
  [ -x "$bin" ] || { echo "soak: $bin is missing; build first (scripts/build.sh)" >&2; exit 2; }
done

log() { echo "[soak $(date +%T)] $*"; }

bash "$root/scripts/rgw/stop.sh" "$rgw" --clean >/dev/null 2>&1 || true
rm -rf "$work"
mkdir -p "$run_dir"
log "seed $seed, $objects objects, $kills kills, work folder $work"
proxy_pid=
dest_proxy_pid=
cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null || true
  [ -n "$dest_proxy_pid" ] && kill "$dest_proxy_pid" 2>/dev/null || true
  bash "$root/scripts/rgw/stop.sh" "$rgw" >/dev/null 2>&1 || true
}
trap cleanup EXIT
bash "$root/scripts/rgw/start.sh" "$rgw" >/dev/null
# shellcheck disable=SC1091
source "$rgw/endpoints.env"

export SOAK_ENDPOINT=$RGW_URL SOAK_ACCESS_KEY=$ACCESS_KEY SOAK_SECRET_KEY=$SECRET_KEY
export SOAK_SRC_BUCKET=soak-source SOAK_DST_BUCKET=soak-destination AWS_EC2_METADATA_DISABLED=true
/usr/bin/python3 "$root/scripts/soak_objects.py" seed --seed "$seed" --objects "$objects" --big "${SOAK_BIG:-4}" \
  --medium "${SOAK_MEDIUM:-6}"

fault_flags() {
  case "$1" in
    none) echo "" ;;
    light) echo "--slowdown 0.01 --slowdown-retry-after 0.01 --reset 0.01 --truncate 0.01 --stall 0.01 --stall-ms 1500" ;;
    heavy) echo "--slowdown 0.04 --slowdown-retry-after 0.03 --reset 0.03 --truncate 0.03 --stall 0.02 --stall-ms 2500" ;;
    *) echo "soak: unknown fault level $1" >&2; exit 2 ;;
  esac
}

# (Re)starts the proxy on the same port; the tally of the one it replaces
# goes to the proxy log.
start_proxy() {
  if [ -n "$proxy_pid" ]; then
    kill "$proxy_pid"
    wait "$proxy_pid" || true
  fi
  # shellcheck disable=SC2046
  "$proxy_bin" --listen "127.0.0.1:$proxy_port" --upstream "${RGW_URL#http://}" --seed "$seed" \
    --answers "${SOAK_ANSWERS:-none}" $(fault_flags "$1") >>"$work/proxy.log" 2>&1 &
  proxy_pid=$!
  for _ in $(seq 50); do
    grep -q "listening 127.0.0.1:$proxy_port" "$work/proxy.log" 2>/dev/null && break
    sleep 0.1
  done
  log "proxy faults: $1, answers: ${SOAK_ANSWERS:-none}"
}

# The destination as vantu reaches it: through a proxy that bends its
# answers when SOAK_DEST_ANSWERS is set.
dest_url=$NUV_URL
if [ -n "${SOAK_DEST_ANSWERS:-}" ]; then
  "$proxy_bin" --listen "127.0.0.1:$dest_proxy_port" --upstream "${NUV_URL#http://}" --seed "$seed" \
    --answers "$SOAK_DEST_ANSWERS" >>"$work/dest_proxy.log" 2>&1 &
  dest_proxy_pid=$!
  for _ in $(seq 50); do
    grep -q "listening 127.0.0.1:$dest_proxy_port" "$work/dest_proxy.log" 2>/dev/null && break
    sleep 0.1
  done
  dest_url=http://127.0.0.1:$dest_proxy_port
  log "destination proxy answers: $SOAK_DEST_ANSWERS"
fi

write_conf() {  # write_conf <failRetryMode> [failure files...]
  local mode=$1
  shift
  local files
  files=$(printf '%s\n' "$@" | /usr/bin/python3 -c 'import json,sys; print(json.dumps([l for l in sys.stdin.read().split("\n") if l]))')
  cat >"$run_dir/migration.conf" <<CONF
{
  "srcType": "S3", "srcUrl": "http://127.0.0.1:$proxy_port",
  "srcAccessKey": "$ACCESS_KEY", "srcSecretKey": "$SECRET_KEY", "srcBucket": "$SOAK_SRC_BUCKET",
  "destUrl": "$dest_url", "destAccessKey": "$ACCESS_KEY", "destSecretKey": "$SECRET_KEY",
  "destBucket": "$SOAK_DST_BUCKET",
  "srcMigrationType": "Bucket", "destPrefix": "", "objectStorageClass": "", "objectAcl": "",
  "migrationBeforeModified": "", "migrationAfterModified": "",
  "multipartSize(megabytes)": 5, "processNums": ${SOAK_PROCESSES:-3}, "threadNums": ${SOAK_THREADS:-4}, "taskNums": 4,
  "recordFailedObject": "True", "failRetryMode": "$mode", "retryFailFiles": $files,
  "logLevel": "INFO"
}
CONF
}

# Starts `vantu start` in the background in the run folder; sets run_pid
# to the process that is vantu's main process (or, as process 1 of its own
# namespace, the unshare wrapper's child).
start_run() {
  cd "$run_dir"
  if [ "${SOAK_PID1:-}" = 1 ]; then
    unshare -p -f --mount-proc "$vantu" start >>"$work/console.log" 2>&1 &
  else
    "$vantu" start >>"$work/console.log" 2>&1 &
  fi
  run_pid=$!
  cd "$root"
}

descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

last_result() { tail -n 1 "$run_dir/migration_results.txt" 2>/dev/null || true; }

failure_files() { find "$run_dir" -maxdepth 1 -name '*_NUV_Migration_Failure_*.txt' | sort; }

# Runs to the end, bounded; true when the run's line says it completed.
run_to_end() {
  start_run
  local waited=0
  while kill -0 "$run_pid" 2>/dev/null; do
    sleep 1
    waited=$((waited + 1))
    if [ "$waited" -ge 900 ]; then
      log "run still going after ${waited}s; killing it"
      # shellcheck disable=SC2046
      kill -9 "$run_pid" $(descendants "$run_pid") 2>/dev/null || true
    fi
  done
  wait "$run_pid" || true
  log "result: $(last_result)"
  last_result | grep -q "migration completed"
}

start_proxy "${SOAK_FAULTS:-heavy}"
write_conf False

for k in $(seq 1 "$kills"); do
  start_run
  delay_ms=$((1500 + RANDOM % (kill_window_ms - 1500)))
  sleep "$((delay_ms / 1000)).$(printf %03d $((delay_ms % 1000)))"
  if ! kill -0 "$run_pid" 2>/dev/null; then
    log "kill $k: the run had already ended: $(last_result)"
    wait "$run_pid" || true
    continue
  fi
  # Odd kills take the whole run down; even ones only its main process,
  # leaving workers and service processes for the next leftover sweep.
  # A run that is process 1 of its namespace takes its namespace with it.
  if [ $((k % 2)) = 1 ] || [ "${SOAK_PID1:-}" = 1 ]; then
    victims="$run_pid $(descendants "$run_pid")"
    what="whole run"
  else
    victims=$run_pid
    what="main process"
  fi
  # shellcheck disable=SC2086
  kill -9 $victims 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  log "kill $k after ${delay_ms} ms: $what ($(echo "$victims" | wc -w) processes)"
done

resumes=0
until run_to_end; do
  resumes=$((resumes + 1))
  if [ "$resumes" -ge 10 ]; then
    log "no run completed after $resumes resumes"
    break
  fi
done

# Retry runs: the failure files not yet retried by a completed retry run are
# outstanding; a completed retry run replaces them by the files it wrote.
mapfile -t outstanding < <(failure_files)
round=0
while [ "${#outstanding[@]}" -gt 0 ] && [ "$round" -lt "$retry_rounds" ]; do
  round=$((round + 1))
  [ "$round" -eq $((retry_rounds - clean_rounds + 1)) ] && start_proxy none
  log "retry round $round from ${#outstanding[@]} failure files ($(cat "${outstanding[@]}" | wc -l) keys)"
  mapfile -t before < <(failure_files)
  write_conf True "${outstanding[@]}"
  completed=0
  run_to_end && completed=1
  mapfile -t written < <(comm -13 <(printf '%s\n' "${before[@]}") <(failure_files))
  if [ "$completed" = 1 ]; then
    # A faulty round that retried every key in vain meets failures that
    # faults do not explain; the clean rounds come next.
    if [ "$(cat "${written[@]}" /dev/null | wc -l)" -ge "$(cat "${outstanding[@]}" | wc -l)" ] &&
      [ "$round" -lt $((retry_rounds - clean_rounds)) ]; then
      round=$((retry_rounds - clean_rounds))
    fi
    outstanding=("${written[@]}")
  else
    outstanding+=("${written[@]}")
  fi
done

kill "$proxy_pid" && wait "$proxy_pid" || true
proxy_pid=
log "proxy tallies: $(grep '^faults:' "$work/proxy.log" | tr '\n' ' ')"
log "outstanding failure files: ${#outstanding[@]}"
check_args=()
for f in "${outstanding[@]}"; do check_args+=(--failure-file "$f"); done
/usr/bin/python3 "$root/scripts/soak_objects.py" check "${check_args[@]}"
