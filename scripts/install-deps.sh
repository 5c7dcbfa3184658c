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
  iproute2 procps util-linux nftables gdb time
  curl
  chromium
  microsocks socat
  libcurl4-openssl-dev nlohmann-json3-dev
  xvfb xauth firefox-esr xdotool inotify-tools
  locales
)
# node and npm for the JavaScript test helpers, unless a node is there already
# (one from elsewhere brings its own npm, which Debian's would clash with)
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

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

# A decimal-comma numeric locale: the control interface's numbers must keep
# their point whatever the console's language sets.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "install-deps: generating de_DE.UTF-8"
  SUDO=""; [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && SUDO="sudo"
  { $SUDO sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen && $SUDO locale-gen >/dev/null; } || \
    echo "install-deps: locale-gen failed; the decimal-comma test will skip (or fail where oracles are required)" >&2
fi

# Test-only npm packages, each folder from its lock file, installed when the
# package named is missing; machines without node and npm skip the tests
# that need them (or fail them where oracles are required).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
npm_ci() {  # folder, package that shows it is installed, what needs it
  local dir="$ROOT/$1"
  if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 && \
     [ -f "$dir/package-lock.json" ] && [ ! -d "$dir/node_modules/$2" ]; then
    echo "install-deps: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) || \
      echo "install-deps: npm ci failed; the tests that need $3 will skip (or fail where oracles are required)" >&2
  fi
}
# ML-KEM-512 for the Python SSU2 peer
npm_ci tests/transport/node @noble/post-quantum "the ML-KEM-512 helper"
# the SOCKS client of the SOCKS proxy's network test
npm_ci tests/proxy/node socks "the npm SOCKS client"
# an independent SAM client library
npm_ci tests/protocols/node @diva.exchange/i2p-sam "the npm SAM client"
# the browser driver of the console tests, on Debian's chromium
npm_ci tests/console/node puppeteer-core "the browser driver"
# an independent JSON-RPC client for the control interface
npm_ci tests/console/node jayson "the npm JSON-RPC client"
