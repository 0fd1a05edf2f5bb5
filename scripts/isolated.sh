#!/usr/bin/env bash
# Runs a command in private PID, network and mount namespaces: its own
# loopback (port 8283 and the local servers' ports are its own), its own
# process table (process sweeps and `vantu stop` see only its processes) and
# a private /var/log/vantu. Lets several test runs share one machine.
#
# Usage: scripts/isolated.sh <command> [args...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <command> [args...]" >&2; exit 2; }
exec unshare -p -f -n --mount-proc bash -c '
  set -e
  ip link set lo up
  mkdir -p /var/log/vantu
  mount -t tmpfs tmpfs /var/log/vantu
  exec "$@"' isolated "$@"
