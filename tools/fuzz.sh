#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a while.
#   tools/fuzz.sh [SECONDS-PER-TARGET] [TARGET...]     (default 30 s, every target)
# Findings are written to build/fuzz/findings/<target>/; the corpus grows in build/fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-30}
shift || true

if ! command -v clang++-19 >/dev/null 2>&1; then
  echo "[fuzz] clang++-19 not available; skipping" >&2
  exit 0
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

cmake --preset fuzz >/dev/null
# Only the fuzz targets: the window and the page are not fuzzed.
cmake --build --preset fuzz -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}" >/dev/null

status=0
for t in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$t
  findings=build/fuzz/findings/$t
  mkdir -p "$corpus" "$findings"
  seeds=()
  [ -d "tests/fuzz/seeds/$t" ] && seeds+=("tests/fuzz/seeds/$t")
  if [ "$t" = manifest_fuzz ] && [ -d ../shared/conformance/JSONTestSuite/test_parsing ]; then
    seeds+=(../shared/conformance/JSONTestSuite/test_parsing)
  fi
  echo "[fuzz] $t for ${secs}s" >&2
  # Inputs stay under 16 KiB: the largest seeds (deeply nested JSON) are cut, and mutation
  # stays fast; nothing the targets read needs more.
  if ! "build/fuzz/tests/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -max_len=16384 \
      -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" "${seeds[@]}" \
      >"build/fuzz/$t.log" 2>&1; then
    echo "[fuzz] $t FAILED; see build/fuzz/$t.log and $findings/" >&2
    tail -n 30 "build/fuzz/$t.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' "build/fuzz/$t.log" | sed "s/^/[fuzz] $t /" >&2 || true
  fi
done
exit $status
