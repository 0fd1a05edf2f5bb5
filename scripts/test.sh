#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
bash scripts/install_npm.sh
bash scripts/build.sh
cd build
ctest --output-on-failure --timeout 600
