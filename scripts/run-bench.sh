#!/usr/bin/env bash
# Runs every benchmark program that the bench build produced.
set -euo pipefail
dir=${1:-build/bench}
found=0
for bin in "$dir"/bench/bench_*; do
  [ -x "$bin" ] || continue
  found=1
  echo "== $(basename "$bin")"
  "$bin"
done
[ $found -eq 1 ] || echo "run-bench: no benchmarks built"
