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
# Where the time went: the heaviest build steps, the longest tests with the
# share of their time spent waiting (scripts/timed.sh records them), then the
# stages.
report() {
  echo
  for tree in asan tsan; do
    if [ -f "build/$tree/.ninja_log" ]; then
      echo "== heaviest build steps of build/$tree"
      python3 scripts/test-times.py build "build/$tree/.ninja_log" 10
    fi
  done
  if [ -s "${VANTRO_TEST_TIMES:-}" ]; then
    echo "== longest tests"
    python3 scripts/test-times.py tests "$VANTRO_TEST_TIMES" 20
  fi
  echo
  echo "== time per stage (wall; processor time of what the stage ran, the thread sanitizer's with its build)"
  for s in "${stages[@]}"; do echo "$s"; done
  [ -z "$failed" ] || echo "FAILED: $failed"
}

# processor-seconds of this shell's finished children (user and system)
children_cpu() {
  local stat
  stat=$(cat /proc/$$/stat)
  stat=${stat##*) }
  read -r -a f <<<"$stat"
  echo $(( (f[13] + f[14]) / $(getconf CLK_TCK) ))
}

# stage NAME COMMAND...: runs it, records its time, stops at a failure
stage() {
  local name=$1 t0 c0 rc
  shift
  t0=$(date +%s)
  c0=$(children_cpu)
  "$@"
  rc=$?
  stages+=("$(printf '%-20s %4ds  %5d cpu-s' "$name" $(( $(date +%s) - t0 )) $(( $(children_cpu) - c0 )))")
  if [ $rc -ne 0 ]; then
    failed=$name
    exit $rc
  fi
}

# The thread-sanitizer tree builds beside the tests, at the lowest priority:
# the tests spend much of their time waiting on protocol timers, and the
# build takes only the processor time that they leave. It runs in a process
# group of its own, which a run that ends early stops.
tsan_pid=""
tsan_build() {
  local rc
  /usr/bin/time -o build/tsan-build.times -f "%e %U %S" \
    nice -n 19 make --no-print-directory tsan-build JOBS="$JOBS" >build/tsan-build.log 2>&1
  rc=$?
  return $rc
}
stop_tsan_build() {
  if [ -n "$tsan_pid" ] && kill -0 "$tsan_pid" 2>/dev/null; then kill -- "-$tsan_pid" 2>/dev/null; fi
  return 0
}
trap 'stop_tsan_build; report' EXIT
# the thread-sanitizer stage: what is left of the build, then the program
tsan_stage() {
  local rc
  wait "$tsan_pid"
  rc=$?
  tsan_pid=""
  stages+=("$(printf '%-20s %s, beside the tests' "tsan build" \
    "$(tail -1 build/tsan-build.times 2>/dev/null | awk '{printf "%4.0fs  %5.0f cpu-s", $1, $2 + $3}')")")
  if [ $rc -ne 0 ]; then
    tail -60 build/tsan-build.log
    return $rc
  fi
  make --no-print-directory tsan JOBS="$JOBS"
}

export VANTRO_TEST_TIMES=$PWD/build/test-times.txt
mkdir -p build
rm -f "$VANTRO_TEST_TIMES"
stage "configure and build" make --no-print-directory asan JOBS="$JOBS"
export -f tsan_build
setsid bash -c tsan_build &
tsan_pid=$!
# Two processor slots per processor: a busy entry takes two, one that mostly
# waits on timers takes one (tests/CMakeLists.txt).
slots=$(( 2 * JOBS ))
printf '{"version":{"major":1,"minor":0},"local":[{"cpu":[{"id":"0","slots":%d}]}]}\n' "$slots" >build/asan/cpu-slots.json
# an entry that asks for no slots would run beside everything else
unslotted=$(cd build/asan && ctest --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    if not any(p["name"] == "RESOURCE_GROUPS" for p in t.get("properties", [])):
        print(t["name"])')
if [ -n "$unslotted" ]; then
  echo "test.sh: these ctest entries ask for no processor slots (RESOURCE_GROUPS, tests/CMakeLists.txt):"
  echo "$unslotted"
  failed="tests"
  exit 1
fi
stage "tests" bash -c "cd build/asan && bash ../../scripts/offline.sh ctest --output-on-failure -j $slots --resource-spec-file cpu-slots.json --timeout 900"
stage "thread sanitizer" tsan_stage
# A short round here: the fuzzers' seeds are replayed whatever the budget,
# and `make fuzz` is there for longer runs.
stage "fuzzing" env FUZZ_BUDGET="${FUZZ_BUDGET:-60}" bash scripts/run-fuzz.sh
