#!/usr/bin/env bash
# Configures and builds into build/: the tool and its tests, or only the
# targets named (e.g. `scripts/build.sh vantu`).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build -j2 --target "$@"
else
  cmake --build build -j2
fi
