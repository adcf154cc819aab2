#!/usr/bin/env bash
# Builds everything and runs every test: unit and integration tests (plain, and under
# AddressSanitizer with UndefinedBehaviorSanitizer), the page's tests, the concurrency tests under
# ThreadSanitizer, the tests again with Clang and libc++ (the target's compiler and library), and
# the end-to-end tests in the real window.
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)

# Each step prints its duration when it ends, and so does the step a failure ended.
step_name=
step_started=0
step_end() {
  [ -n "$step_name" ] || return 0
  printf '== %s: %ds\n' "$step_name" $((SECONDS - step_started)) >&2
  step_name=
}
step() {
  step_end
  step_name=$*
  step_started=$SECONDS
  printf '\n== %s\n' "$*" >&2
}
trap step_end EXIT

step "dependencies"
tools/deps.sh

step "dev build and tests"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs" --label-exclude e2e

step "page tests"
(cd ui && { [ -d node_modules ] || npm ci --no-audit --no-fund; } && npm test)

step "local download service"
tools/download-service/test.sh

step "AddressSanitizer and UndefinedBehaviorSanitizer build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target meridane_tests meridane_shell_tests
ctest --preset asan -j "$jobs" -L 'unit|concurrency'

step "ThreadSanitizer build and concurrency tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target meridane_tests meridane_shell_tests meridane_planted_race
# The test preset sets TSAN_OPTIONS, suppressions included; the label takes in the planted race,
# which passes only when ThreadSanitizer reports it.
ctest --preset tsan -j "$jobs" -L concurrency

step "Clang and libc++ build and tests"
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"
ctest --preset clang -j "$jobs" --label-exclude e2e

step "end-to-end tests in the real window"
tests/e2e/run.sh

step "fuzz targets, briefly"
tools/fuzz.sh "${MERIDANE_FUZZ_SECONDS:-30}"
