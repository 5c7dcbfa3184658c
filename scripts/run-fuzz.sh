#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, bounded
# time (FUZZ_SECONDS, default 20). A crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-20}
JOBS=${JOBS:-$(nproc)}

if ! ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "run-fuzz: no fuzz targets yet"
  exit 0
fi
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVANTRO_FUZZ=ON -DVANTRO_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$JOBS"
status=0
for bin in build/fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  echo "run-fuzz: $name for ${SECONDS_EACH}s"
  if ! "$bin" -artifact_prefix=build/fuzz/ -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "$corpus" $seeds >"build/fuzz/$name.log" 2>&1; then
    echo "run-fuzz: $name FAILED"; tail -40 "build/fuzz/$name.log"; status=1
  fi
done
exit $status
