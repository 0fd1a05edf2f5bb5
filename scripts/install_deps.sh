#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent; run as root on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev libpugixml-dev nlohmann-json3-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  python3 curl procps iproute2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Local S3 peers (Ceph RGW, nginx) and reference S3 clients for the tests.
bash "$(dirname "$0")/install_test_peers.sh"
