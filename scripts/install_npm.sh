#!/usr/bin/env bash
# Installs the npm packages the tests use as references: the official OSS,
# COS and OBS Node.js SDKs that sign the signer tests' vectors, at the
# versions pinned in tests/signers/package-lock.json. Idempotent: does
# nothing while the installed tree matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/../tests/signers"
if [ -f node_modules/.package-lock.json ] && cmp -s <(node -e '
  const lock = require("./package-lock.json").packages;
  const have = require("./node_modules/.package-lock.json").packages;
  const pick = p => JSON.stringify(Object.keys(p).filter(k => k).sort().map(k => [k, p[k].version]));
  process.stdout.write(pick(lock) === pick(have) ? "same" : "differs");
') <(printf same); then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
