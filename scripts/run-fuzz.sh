#!/usr/bin/env bash
# Runs the libFuzzer programs of a build tree (default build/asan, where the
# test build also makes them). Each program first replays its committed seeds
# and its corpus; then the remaining time of the budget is shared among the
# programs, several at once where there are cores for it:
#   FUZZ_BUDGET   seconds in all (default 300), however many programs there are
#   FUZZ_SECONDS  seconds per program instead of a share of the budget
#   FUZZ_DIR      build tree holding fuzz/fuzz_* (default build/asan)
# A crash, a leak or a time-out fails the run and names the reproducer.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_DIR=${FUZZ_DIR:-build/asan}
BUDGET=${FUZZ_BUDGET:-300}
JOBS=${JOBS:-$(nproc)}
start=$(date +%s)

bins=()
for bin in "$FUZZ_DIR"/fuzz/fuzz_*; do
  [ -x "$bin" ] && [ -f "$bin" ] && bins+=("$bin")
done
if [ ${#bins[@]} -eq 0 ]; then
  echo "run-fuzz: no fuzz programs in $FUZZ_DIR/fuzz (a clang build with VANTRO_FUZZ=ON makes them)"
  exit 1
fi

work="$FUZZ_DIR/fuzz-runs"
mkdir -p "$work"

# run_one NAME-OF-BIN MODE SECONDS: MODE is "replay" or "fuzz"
run_one() {
  local bin=$1 mode=$2 secs=$3
  local name corpus seeds log args
  name=$(basename "$bin")
  corpus="$work/corpus/$name"
  mkdir -p "$corpus" "$work/artifacts/$name"
  seeds="fuzz/seeds/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  log="$work/$name.$mode.log"
  args=(-artifact_prefix="$work/artifacts/$name/" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0)
  if [ "$mode" = replay ]; then
    args+=(-runs=0)
  else
    args+=(-max_total_time="$secs")
  fi
  if ! "$bin" "${args[@]}" "$corpus" $seeds >"$log" 2>&1; then
    echo "run-fuzz: $name FAILED ($mode)"
    tail -40 "$log"
    grep -h -o "Test unit written to [^ ]*" "$log" | sed 's/^Test unit written to /run-fuzz: reproducer /' || true
    return 1
  fi
  if [ "$mode" = fuzz ]; then
    echo "run-fuzz: $name fuzzed ${secs}s"
  fi
}
export -f run_one
export work

status=0
# Replaying is quick and must always happen, whatever the budget.
printf '%s\n' "${bins[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$1" replay 0' _ {} || status=1
echo "run-fuzz: ${#bins[@]} programs replayed their seeds and corpus in $(( $(date +%s) - start ))s"
[ $status -eq 0 ] || exit 1

if [ -n "${FUZZ_SECONDS:-}" ]; then
  each=$FUZZ_SECONDS
else
  left=$(( BUDGET - ($(date +%s) - start) ))
  # programs run JOBS at a time, so each gets JOBS shares of what is left
  each=$(( left * JOBS / ${#bins[@]} ))
  [ "$each" -le "$left" ] || each=$left
fi
if [ "$each" -lt 1 ]; then
  echo "run-fuzz: budget spent on replaying; no fuzzing time left"
  exit 0
fi
printf '%s\n' "${bins[@]}" | xargs -P "$JOBS" -I{} bash -c "run_one \"\$1\" fuzz $each" _ {} || status=1
echo "run-fuzz: done in $(( $(date +%s) - start ))s"
exit $status
