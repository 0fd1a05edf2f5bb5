#!/usr/bin/env bash
# Stops what scripts/rgw/start.sh started in <workdir>: nginx, radosgw, the
# memstore OSD (SIGKILL: on SIGTERM it would dump its RAM to disk) and the
# monitor. Only processes whose command line names this workdir's config are
# signalled. Leaves the workdir in place unless --clean is given.
#
# Usage: scripts/rgw/stop.sh <workdir> [--clean]
#        scripts/rgw/stop.sh --check <workdir>   exit 0 if anything still runs there
set -euo pipefail

usage() { echo "usage: $0 <workdir> [--clean] | --check <workdir>" >&2; exit 2; }

check=0 clean=0 wd=""
for a in "$@"; do
  case "$a" in
    --check) check=1 ;;
    --clean) clean=1 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) [ -z "$wd" ] || usage; wd=$a ;;
  esac
done
[ -n "$wd" ] || usage
wd=$(realpath -m -- "$wd")

cdir=$wd/ceph
conf=$cdir/ceph.conf
ndir=$wd/nginx
nconf=$ndir/nginx.conf

# Sets CMD to the command line of <pid>, arguments joined by spaces ("" if gone).
# No subshell: sweep() calls this for every process on the machine.
CMD=""
read_cmdline() {
  local -a args=()
  { mapfile -d '' args <"/proc/$1/cmdline"; } 2>/dev/null || true
  CMD="${args[*]}"
}

# True if <pid> is alive and was started with `-c <config>`.
owns() { # pid config
  [[ "$1" =~ ^[0-9]+$ ]] || return 1
  read_cmdline "$1"
  [[ " $CMD " == *" -c $2 "* ]]
}

# Every live process started with `-c <config>` (daemons whose pid file is
# missing, e.g. after an interrupted boot, and stray ceph CLI calls).
sweep() { # config
  local d p
  for d in /proc/[0-9]*; do
    p=${d#/proc/}
    [ "$p" != "$$" ] || continue
    owns "$p" "$1" && echo "$p"
  done
  return 0
}

pid_from() { [ -s "$1" ] && tr -dc '0-9' <"$1" || true; }

alive() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

if [ "$check" -eq 1 ]; then
  [ -n "$(sweep "$conf")$(sweep "$nconf")" ] && exit 0 || exit 1
fi

# Signal <pids>, wait up to <secs>, then SIGKILL whatever is left.
stop_pids() { # signal secs pid...
  local sig=$1 secs=$2 p left i
  shift 2
  [ $# -gt 0 ] || return 0
  kill "-$sig" "$@" 2>/dev/null || true
  for ((i = 0; i < secs * 10; i++)); do
    left=()
    for p in "$@"; do alive "$p" && left+=("$p"); done
    [ ${#left[@]} -gt 0 ] || return 0
    sleep 0.1
  done
  echo "rgw: pid(s) ${left[*]} ignored SIG$sig, sending SIGKILL" >&2
  kill -KILL "${left[@]}" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    left=()
    for p in "$@"; do alive "$p" && left+=("$p"); done
    [ ${#left[@]} -gt 0 ] || return 0
    sleep 0.1
  done
  echo "rgw: pid(s) ${left[*]} still alive after SIGKILL" >&2
  return 1
}

rc=0

# nginx: fast shutdown of the master, which takes its workers along. The
# workers are noted first so that none is left behind if the master had to be killed.
if [ -f "$nconf" ]; then
  masters=$(
    { p=$(pid_from "$ndir/nginx.pid"); owns "$p" "$nconf" && echo "$p"; sweep "$nconf"; } | sort -u
  )
  workers=""
  for m in $masters; do workers+=" $(pgrep -P "$m" || true)"; done
  # shellcheck disable=SC2086
  stop_pids TERM 10 $masters || rc=1
  w_left=()
  for w in $workers; do
    read_cmdline "$w"
    alive "$w" && [[ "$CMD" == nginx:* ]] && w_left+=("$w")
  done
  stop_pids KILL 1 "${w_left[@]}" || rc=1
  rm -f "$ndir/nginx.pid"
fi

if [ -f "$conf" ]; then
  daemon_pid() { # pidfile
    local p
    p=$(pid_from "$1")
    owns "$p" "$conf" && echo "$p" || true
  }
  # shellcheck disable=SC2046
  stop_pids TERM 10 $(daemon_pid "$cdir/run/radosgw.pid") || rc=1
  # shellcheck disable=SC2046
  stop_pids KILL 1 $(daemon_pid "$cdir/run/osd.0.pid") || rc=1
  # shellcheck disable=SC2046
  stop_pids TERM 10 $(daemon_pid "$cdir/run/mon.a.pid") || rc=1
  # Anything else still holding this config (no pid file yet, CLI calls).
  # shellcheck disable=SC2046
  stop_pids KILL 1 $(sweep "$conf") || rc=1
  rm -f "$cdir"/run/*.pid
fi

if [ "$rc" -ne 0 ]; then
  echo "rgw: some processes of $wd could not be stopped" >&2
  exit 1
fi

if [ "$clean" -eq 1 ] && [ -d "$wd" ]; then
  # Only remove a folder that looks like one start.sh made (or an empty one).
  if [ -e "$conf" ] || [ -e "$nconf" ] || [ -e "$wd/endpoints.env" ] || [ -z "$(ls -A "$wd")" ]; then
    rm -rf -- "$wd"
  else
    echo "rgw: $wd does not look like an rgw workdir; not removing it" >&2
    exit 1
  fi
fi
exit 0
