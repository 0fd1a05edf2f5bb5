#!/usr/bin/env bash
# Installs the local S3 peers the integration tests and the demo run against:
# a single-node Ceph RADOS Gateway (mon + memstore OSD + radosgw), nginx with
# the headers-more module in front of it, and independent S3 clients (awscli,
# rclone, botocore) used as references. Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  ceph-mon ceph-osd radosgw ceph-common
  nginx libnginx-mod-http-headers-more-filter
  awscli rclone python3-botocore
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Keep the package scripts from starting the system-wide nginx/ceph services:
  # the tests run their own instances with private configs on loopback ports.
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$guard"
    chmod 755 "$guard"
    trap 'rm -f "$guard"' EXIT
  fi
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
