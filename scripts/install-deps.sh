#!/usr/bin/env bash
# Installs, from Debian's packages and only when missing, what the build and
# the tests need. Run as root (or with sudo available).
set -euo pipefail

PACKAGES=(
  cmake g++ make ninja-build ccache pkg-config
  libboost-dev libboost-program-options-dev libboost-system-dev
  libssl-dev openssl zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
  clang libclang-rt-14-dev lld
  iproute2 procps util-linux
  curl
  libcurl4-openssl-dev nlohmann-json3-dev
  xvfb xauth firefox-esr xdotool inotify-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
      echo "install-deps: missing packages and not root: ${missing[*]}" >&2
      exit 1
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Test-only JavaScript oracles (ML-KEM-512 for the Python SSU2 peer), from
# their lock file; machines without node and npm skip those tests.
NODE_HELPERS="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/transport/node"
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 && \
   [ -f "$NODE_HELPERS/package-lock.json" ] && [ ! -d "$NODE_HELPERS/node_modules/@noble/post-quantum" ]; then
  echo "install-deps: npm ci in $NODE_HELPERS"
  (cd "$NODE_HELPERS" && npm ci --no-audit --no-fund --loglevel=error) || \
    echo "install-deps: npm ci failed; the tests that need the ML-KEM-512 helper will skip (or fail where oracles are required)" >&2
fi
