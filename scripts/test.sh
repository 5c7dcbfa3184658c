#!/usr/bin/env bash
# `make test`: builds the sanitizer tree once (tests and fuzz programs), runs
# every test in a network namespace with only loopback, the thread-sanitizer
# program and the fuzzers, and ends with how long each stage took.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
export JOBS

stages=()
failed=""
report() {
  echo
  echo "== time per stage"
  for s in "${stages[@]}"; do echo "$s"; done
  [ -z "$failed" ] || echo "FAILED: $failed"
}
trap report EXIT

# stage NAME COMMAND...: runs it, records its time, stops at a failure
stage() {
  local name=$1 t0 rc
  shift
  t0=$(date +%s)
  "$@"
  rc=$?
  stages+=("$(printf '%-20s %4ds' "$name" $(( $(date +%s) - t0 )))")
  if [ $rc -ne 0 ]; then
    failed=$name
    exit $rc
  fi
}

stage "configure and build" make --no-print-directory asan JOBS="$JOBS"
stage "tests" bash -c 'cd build/asan && bash ../../scripts/offline.sh ctest --output-on-failure -j "$JOBS" --timeout 900'
stage "thread sanitizer" make --no-print-directory tsan JOBS="$JOBS"
# A short round here: the fuzzers' seeds are replayed whatever the budget,
# and `make fuzz` is there for longer runs.
stage "fuzzing" env FUZZ_BUDGET="${FUZZ_BUDGET:-60}" bash scripts/run-fuzz.sh
