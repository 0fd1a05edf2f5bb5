#!/usr/bin/env bash
# Installs, builds and runs vantu in a demo working folder (demo/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
bash scripts/build.sh
root=$(pwd)
mkdir -p demo
cd demo
"$root/build/vantu" version
cat > migration.conf <<'CONF'
{
  "srcType": "S3",
  "srcUrl": "http://127.0.0.1:8000",
  "srcAccessKey": "demo-access",
  "srcSecretKey": "demo-secret",
  "srcBucket": "demo-source",
  "destUrl": "http://127.0.0.1:8001",
  "destAccessKey": "demo-access",
  "destSecretKey": "demo-secret",
  "destBucket": "demo-destination",
  "srcMigrationType": "Bucket",
  "destPrefix": "",
  "multipartSize(megabytes)": 5,
  "processNums": 2,
  "threadNums": 4,
  "logLevel": "INFO"
}
CONF
"$root/build/vantu" start
echo "results: $(tail -n 1 migration_results.txt)"
"$root/build/vantu" info
