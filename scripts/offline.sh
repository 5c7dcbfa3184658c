#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback up, so
# that nothing it starts can reach another machine even if an option slips.
# Where namespaces cannot be made (not root, no unshare), runs it as it is
# and says so.
set -euo pipefail
if unshare -n true 2>/dev/null; then
  exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' offline "$@"
fi
echo "offline: no network namespace available; running with the machine's network" >&2
exec "$@"
