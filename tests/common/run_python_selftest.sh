#!/bin/sh
# Runs the self-test of a Python test model for ctest:
#   run_python_selftest.sh [--mlkem] script.py
# A missing python3, or a cryptography module without what the test needs
# (ML-KEM with --mlkem), skips it (exit 77), unless VANTRO_REQUIRE_ORACLES=1:
# then it fails with what is missing, as every oracle test does in CI.

needs_mlkem=0
if [ "$1" = "--mlkem" ]; then
  needs_mlkem=1
  shift
fi
script="$1"

missing() {
  if [ "$VANTRO_REQUIRE_ORACLES" = 1 ]; then
    echo "oracle missing, and VANTRO_REQUIRE_ORACLES=1 requires it: $1"
    exit 1
  fi
  echo "SKIP: $1"
  exit 77
}

command -v python3 >/dev/null 2>&1 || missing "python3 is not installed"
python3 -c 'import cryptography.hazmat.primitives.asymmetric.x25519' >/dev/null 2>&1 ||
  missing "python3 has no cryptography module"
if [ "$needs_mlkem" = 1 ]; then
  python3 -c 'from cryptography.hazmat.primitives.asymmetric import mlkem; mlkem.MLKEM768PrivateKey' \
    >/dev/null 2>&1 || missing "python3 cryptography offers no ML-KEM"
fi

out=$(python3 "$script" 2>&1)
status=$?
printf '%s\n' "$out"
# a script that finds something missing on its own says so on its first line
case "$out" in
  SKIP*) missing "$(printf '%s\n' "$out" | head -n 1)" ;;
esac
exit $status
