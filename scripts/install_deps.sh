#!/usr/bin/env bash
# Installs the Debian packages vantu needs, in two sets:
#   demo  what scripts/demo.sh needs: the build's own list
#         (scripts/build_packages.txt, shared with deploy/Containerfile), a
#         single-node Ceph RADOS Gateway with nginx (the headers-more module)
#         in front of it as the local S3 peer, and awscli to seed and check
#         its buckets;
#   all   (the default) the demo set and what the tests and the benchmarks
#         add: the other independent S3 clients used as references (rclone,
#         botocore), clang with libFuzzer for scripts/fuzz.sh, Node.js with
#         npm for the reference SDKs of the signer tests
#         (scripts/install_npm.sh), man-db and lintian for checking the
#         Debian package, GNU parallel for the shard recipe, and Prometheus,
#         which a test runs to scrape a live run's metrics.
# Idempotent; run as root on a fresh Debian 12 machine.
#
# Usage: scripts/install_deps.sh [demo|all]
set -euo pipefail
set_name=${1:-all}
case "$set_name" in
  demo|all) ;;
  *) echo "usage: $0 [demo|all]" >&2; exit 2 ;;
esac

mapfile -t build_packages < <(grep -v '^#' "$(dirname "$0")/build_packages.txt" | tr -s ' ' '\n' | grep .)
packages=(
  "${build_packages[@]}"
  python3 curl procps iproute2
  ceph-mon ceph-osd radosgw ceph-common
  nginx libnginx-mod-http-headers-more-filter
  awscli
)
if [ "$set_name" = all ]; then
  packages+=(
    git ca-certificates
    rclone python3-botocore
    clang libclang-rt-14-dev
    man-db bash-completion parallel lintian
    prometheus
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "$set_name" = all ]; then
  # A Node.js from elsewhere (such as NodeSource's, which bundles npm) serves
  # as well as Debian's, and Debian's npm would conflict with it.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
# Keep the package scripts from starting the system-wide nginx/ceph services:
# the tests run their own instances with private configs on loopback ports.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  guard=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' >"$guard"
  chmod 755 "$guard"
  trap 'rm -f "$guard"' EXIT
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
