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
# The idle cost of a router on a large database: a router process in a network
# namespace of its own, which takes root.
echo "== idle_netdb"
if [ "$(id -u)" -eq 0 ]; then
  bash "$(dirname "$0")/../bench/idle_netdb.sh" "$dir"
else
  echo "idle_netdb: not run: the router's network namespace needs root"
fi
# A 32 MiB HTTP fetch through the five-router test network, in its own
# network namespace too.
echo "== http_fetch_network"
bash "$(dirname "$0")/../bench/http_fetch_network.sh" "$dir"
