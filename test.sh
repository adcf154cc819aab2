#!/usr/bin/env bash
# Builds everything and runs every test: unit and integration tests, the page's tests, the
# concurrency tests under ThreadSanitizer, and the end-to-end tests in the real window.
set -euo pipefail
cd "$(dirname "$0")"

tools/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n== %s\n' "$*" >&2; }

step "dev build and tests"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs" --label-exclude e2e

step "page tests"
(cd ui && { [ -d node_modules ] || npm ci --no-audit --no-fund; } && npm test)

step "local download service"
tools/download-service/test.sh

step "ThreadSanitizer build and concurrency tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target meridane_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --preset tsan -j "$jobs" -R 'Concurren|Parallel|RouterBehaviour|Soak'

step "end-to-end tests in the real window"
tests/e2e/run.sh

step "fuzz targets, briefly"
tools/fuzz.sh "${MERIDANE_FUZZ_SECONDS:-30}"
