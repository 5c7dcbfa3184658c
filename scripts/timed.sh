#!/usr/bin/env bash
# Runs a test program; when VANTRO_TEST_TIMES names a file, appends to it the
# run's wall time and the processor time of the program and of what it waited
# for (the routers it started), so that a run shows which tests wait and which
# compute (scripts/test-times.py reads the file).
#   timed.sh [--as NAME] PROGRAM ARGS...
# Without --as the entry is named by the program's --gtest_filter argument.
name=""
if [ "${1:-}" = "--as" ]; then
  name=$2
  shift 2
fi
if [ -z "${VANTRO_TEST_TIMES:-}" ]; then exec "$@"; fi
if [ -z "$name" ]; then
  for a in "$@"; do
    case $a in --gtest_filter=*) name=${a#--gtest_filter=} ;; esac
  done
  [ -n "$name" ] || name=$(basename "$1")
fi
exec /usr/bin/time -a -o "$VANTRO_TEST_TIMES" -f "%e %U %S $name" "$@"
