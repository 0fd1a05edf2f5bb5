#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang, the address and
# undefined-behaviour sanitizers into build-fuzz/, and runs each one for a
# bounded time starting from its saved corpus. Fails when any target finds a
# crash, a leak or a hang; the input is left in build-fuzz/findings/<target>/.
#
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${VANTU_FUZZ_BUILD:-$root/build-fuzz}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_config fuzz_s3_xml fuzz_failure_records fuzz_key_list)

# Inputs longer than this add little: every parser works line by line or
# element by element. Key lists get more so reads cross the file buffer.
max_len_of() {
  case "$1" in
    fuzz_key_list) echo 20000 ;;
    *) echo 8192 ;;
  esac
}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVANTU_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${VANTU_FUZZ_JOBS:-2}" --target "${targets[@]}"

failed=()
for target in "${targets[@]}"; do
  work="$build/corpus/$target"      # grows while fuzzing; the checked-in seeds stay untouched
  findings="$build/findings/$target"
  mkdir -p "$work" "$findings"
  echo "== $target: ${seconds}s"
  if ! (cd "$findings" && "$build/tests/fuzz/$target" -max_total_time="$seconds" -max_len="$(max_len_of "$target")" \
          -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "$root/tests/fuzz/corpus/$target" \
          >"$findings/log.txt" 2>&1); then
    failed+=("$target")
    tail -n 40 "$findings/log.txt"
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$findings/log.txt" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
echo "fuzzing found nothing in ${#targets[@]} targets (${seconds}s each)"
