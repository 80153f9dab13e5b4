#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz and runs each for SECONDS, two at a
# time (one per core). Fails when any target finds a crash, a leak or a hang.
# Usage: fuzz/run.sh SECONDS
#        fuzz/run.sh --build   builds them only (tools/test builds ahead of the runs)
set -euo pipefail

seconds=${1:?usage: fuzz/run.sh SECONDS|--build}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DTEND_FUZZ=ON -DTEND_TESTS=OFF -DTEND_BENCH=OFF -DTEND_WERROR=ON >/dev/null
cmake --build "$build" --target fuzz_targets -j2 >"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; exit 1; }
[[ $seconds == --build ]] && exit 0

# Every target has a seed corpus directory of its own name.
targets=()
for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done

trap 'kill $(jobs -p) 2>/dev/null || true' INT TERM

# The committed seeds stay read-only: new inputs go to the work corpus, which
# is listed first, and crashing inputs to the artifacts directory.
runOne() {
  local t=$1 work=$build/fuzz-work/$1
  rm -rf "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts"
  local status=0
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$root/fuzz/corpus/$t" >"$work/log" 2>&1 || status=$?
  echo "$status" >"$work/status"
}

for t in "${targets[@]}"; do
  rm -f "$build/fuzz-work/$t/status"
  runOne "$t" &
  if (($(jobs -rp | wc -l) >= 2)); then wait -n || true; fi
done
wait

failed=0
for t in "${targets[@]}"; do
  work=$build/fuzz-work/$t
  status=$(cat "$work/status" 2>/dev/null || echo missing)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  if [[ $status == 0 ]]; then
    printf '%-20s ok      %s executions in %ss\n' "$t" "${execs:-?}" "$seconds"
  else
    failed=1
    printf '%-20s FAILED  status %s after %s executions; log: %s\n' "$t" "$status" "${execs:-?}" "$work/log"
    grep -E '^(==[0-9]+==ERROR|property failed|SUMMARY)' "$work/log" | head -n 5 || true
    ls "$work/artifacts" 2>/dev/null | sed 's/^/    artifact: /'
  fi
done
exit "$failed"
