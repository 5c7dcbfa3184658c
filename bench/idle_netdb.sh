#!/usr/bin/env bash
# Idle cost of a router with a large network database: for N = 10,000 and
# 50,000 signed records of routers that do not exist, a router is started on
# a data folder holding them, alone in a network namespace of its own with
# only loopback (so every connection it tries fails and its tunnel builds keep
# failing, as for a router cut off from the network). The CPU time it uses
# between its 10th and 60th second is printed for each N, and the ratio of the
# two beside its target.
#
# Usage: bench/idle_netdb.sh [build dir]   (default build/bench; needs root for
# the namespace). Nothing here is a test: it prints figures.
set -euo pipefail

build=${1:-build/bench}
vantro=$build/daemon/vantro
writer=$build/bench/bench_netdb
target_ratio=1.5
from=10 to=60
for f in "$vantro" "$writer"; do
  [ -x "$f" ] || { echo "idle_netdb: $f is not built" >&2; exit 1; }
done
command -v unshare >/dev/null && command -v ip >/dev/null || {
  echo "idle_netdb: unshare and ip are needed" >&2; exit 1; }

work=$(mktemp -d /tmp/idle_netdb-XXXXXX)
router_pid=
cleanup() {
  if [ -n "$router_pid" ] && kill -0 "$router_pid" 2>/dev/null; then
    kill -KILL "$router_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# CPU seconds of a process's threads so far, to the nanosecond (the first
# field of each thread's schedstat); the router's threads live as long as it.
cpu_of() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%.3f", ns / 1e9 }'
}

fail() {
  echo "idle_netdb: $1" >&2
  [ -f "${2:-}" ] && tail -n 20 "$2" >&2
  exit 1
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Waits until the clock reaches $1 (ms since the epoch) while the router
# lives.
wait_until() {
  while [ "$(now_ms)" -lt "$1" ]; do
    kill -0 "$router_pid" 2>/dev/null || fail "the router stopped early; its log ends:" "$2"
    sleep 0.05
  done
}

# Runs a router on the records of $1; measured gets its CPU seconds between
# the 10th and the 60th second of its life.
measured=
measure() {
  local data=$1 log=$1/router.log
  # A private network id, no clock or reseed servers, nothing listening but
  # the router's own transports on loopback.
  cat >"$data/router.conf" <<EOF
netid = 77
reservedrange = false
host = 127.0.0.1
address4 = 127.0.0.1
port = 24567
nettime.enabled = false
reseed.urls =
reseed.yggurls =
log = file
logfile = $log
loglevel = warn
[http]
enabled = false
[httpproxy]
enabled = false
[socksproxy]
enabled = false
[sam]
enabled = false
[bob]
enabled = false
[i2cp]
enabled = false
[i2pcontrol]
enabled = false
[upnp]
enabled = false
[addressbook]
enabled = false
EOF
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh \
    "$vantro" --datadir="$data" --conf="$data/router.conf" &
  router_pid=$!
  local start c0 c1
  start=$(now_ms)
  wait_until $((start + from * 1000)) "$log"
  c0=$(cpu_of "$router_pid")
  wait_until $((start + to * 1000)) "$log"
  c1=$(cpu_of "$router_pid")
  kill -TERM "$router_pid"
  # a stop waits for the router's own shutdown delay; at most 30 s here
  for _ in $(seq 150); do kill -0 "$router_pid" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$router_pid" 2>/dev/null || true
  wait "$router_pid" 2>/dev/null || true
  router_pid=
  measured=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.3f", b - a }')
}

declare -A cpu
for n in 10000 50000; do
  dir=$work/d$n
  mkdir -p "$dir"
  "$writer" --write "$n" "$dir" 77 >/dev/null
  measure "$dir"
  cpu[$n]=$measured
  echo "records $n: ${cpu[$n]} CPU s between second $from and $to"
done
awk -v s="${cpu[10000]}" -v l="${cpu[50000]}" -v t="$target_ratio" 'BEGIN {
  printf "idle CPU 50,000 / 10,000 records: %.2f (target at most %.1f)\n", (s > 0 ? l / s : 0), t }'
