#!/usr/bin/env bash
# Runs PROGRAM and passes only when ThreadSanitizer reports a data race in FUNCTION: the proof
# that the suppressions in force still let a race in our own code through.
#   expect-report.sh FUNCTION PROGRAM [ARG...]
set -uo pipefail
function=$1
shift
output=$("$@" 2>&1)
status=$?
if ! grep -q 'WARNING: ThreadSanitizer: data race' <<<"$output"; then
  printf '%s\n' "$output"
  echo "FAIL: no data race reported (exit $status): a suppression hides our own code" >&2
  exit 1
fi
if ! grep -q "$function" <<<"$output"; then
  printf '%s\n' "$output"
  echo "FAIL: a race was reported, but not the one planted in $function" >&2
  exit 1
fi
echo "reported: the race planted in $function"
