#!/usr/bin/env bash
# Writes the SDK reference signatures to the file named by $1 (CTest runs
# this before the signer tests). The SDKs come from scripts/install_npm.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
if [ ! -d "$here/node_modules/ali-oss" ] || [ ! -d "$here/node_modules/cos-nodejs-sdk-v5" ] ||
   [ ! -d "$here/node_modules/esdk-obs-nodejs" ]; then
  echo "the reference SDKs are not installed: run scripts/install_npm.sh" >&2
  exit 1
fi
mkdir -p "$(dirname "$out")"
node "$here/vectors.js" >"$out.tmp"
mv "$out.tmp" "$out"
