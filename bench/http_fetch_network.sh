#!/usr/bin/env bash
# A 32 MiB HTTP fetch through the five-router loopback test network, as a
# user feels it: the program http_fetch_network of the
# bench build starts the routers in a network namespace of its own (only
# loopback, private network id, no reseed, no network clock), a local web
# origin behind a server tunnel, and fetches from it with curl through a
# client tunnel and through the HTTP proxy of another router, three rounds,
# printing MB/s and the routers' processor seconds of each fetch beside the
# same bytes over plain loopback.
#
# Usage: bench/http_fetch_network.sh [build dir] [router program]...
#   build dir       default build/bench (its http_fetch_network and daemon)
#   router program  routers to measure (default: the build's daemon); with
#                   several, their runs alternate, RUNS rounds (default 1)
#   CORES           processors for everything the run starts (default 8-15)
#   VANTRO_FETCH_HOPS  hops of every tunnel of the site and client (default 3)
#   VANTRO_FETCH_LOGLEVEL  the routers' log level (default warn)
# Needs root for the namespace. Nothing here is a test: it prints figures.
set -euo pipefail

build=${1:-build/bench}
shift || true
program=$build/bench/http_fetch_network
routers=("$@")
[ ${#routers[@]} -gt 0 ] || routers=("$build/daemon/vantro")
cores=${CORES:-8-15}
runs=${RUNS:-1}
# every wait of the program has a deadline; this bounds the whole run too
limit=3600
for f in "$program" "${routers[@]}"; do
  [ -x "$f" ] || { echo "http_fetch_network: $f is not built" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "http_fetch_network: not run: the network namespace needs root"; exit 0; }
for tool in taskset ip curl python3; do
  command -v "$tool" >/dev/null || { echo "http_fetch_network: $tool is needed" >&2; exit 1; }
done

run_pid=
# The program's namespace is named after its pid; what still runs in it
# when the program was cut off is ours: killed by pid, then the namespace
# goes.
cleanup() {
  [ -n "$run_pid" ] || return 0
  local ns=vantro-e2e-$run_pid-1
  if ip netns list | grep -q "^$ns\b"; then
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  fi
  run_pid=
}
trap cleanup EXIT

for round in $(seq "$runs"); do
  for router in "${routers[@]}"; do
    echo "-- round $round: $router (cores $cores; load average $(cut -d' ' -f1-3 /proc/loadavg))"
    # taskset execs the program, so the pid is the program's own
    VANTRO_BIN=$(realpath "$router") taskset -c "$cores" "$program" --gtest_brief=1 &
    run_pid=$!
    end=$((SECONDS + limit))
    while kill -0 "$run_pid" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 1; done
    kill -0 "$run_pid" 2>/dev/null && { echo "http_fetch_network: no end after $limit s"; kill -KILL "$run_pid"; }
    status=0
    wait "$run_pid" || status=$?
    [ "$status" -eq 0 ] || echo "http_fetch_network: the run failed (status $status)"
    cleanup
  done
done
