#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer (or AddressSanitizer: SANITIZER=address)
# and runs the concurrent ones against a private local RADOS Gateway.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitizer=${SANITIZER:-thread}
dir="build-$sanitizer"
bash scripts/install_deps.sh
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTU_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=$sanitizer -O1 -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitizer" >/dev/null
cmake --build "$dir" -j2 --target vantu_tests vantu_rgw_tests
rgw=/tmp/vantu-rgw-$sanitizer
bash scripts/rgw/stop.sh "$rgw" --clean >/dev/null 2>&1 || true
bash scripts/rgw/start.sh "$rgw"
trap 'bash scripts/rgw/stop.sh "$rgw" --clean >/dev/null 2>&1 || true' EXIT
mkdir -p "$dir/rgw" && cp "$rgw/endpoints.env" "$dir/rgw/endpoints.env"
"$dir/tests/vantu_tests" --gtest_filter='*Counter*:*Log*:OperateProcess*'
"$dir/tests/vantu_rgw_tests" --gtest_filter='RgwTest.ManyThreads*:AgentRgw*'
