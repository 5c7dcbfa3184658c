#!/usr/bin/env bash
# Runs the secret-taint tests of the crypto code under valgrind's memcheck:
# they mark the secret inputs undefined, so that a branch or a memory index
# computed from a secret is reported as an error and fails the run. Valgrind
# cannot run sanitized programs, so this makes an optimised build of the
# crypto tests of its own (by default in build/ct), with the Release flags
# the router is built with.
set -euo pipefail
dir=${1:-build/ct}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g > /dev/null
cmake --build "$dir" --target test_crypto -j "${JOBS:-4}"
valgrind --tool=memcheck --error-exitcode=1 --track-origins=yes \
  "$dir/tests/crypto/test_crypto" --gtest_filter='*DoNotBranch*:*DoesNotBranch*'
