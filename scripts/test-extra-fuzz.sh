#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/fuzz_*.cc) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer in build-fuzz, then runs each one for a
# bounded time starting from its seed corpus (fuzz/corpus/<target>), with its
# dictionary of tokens (fuzz/dict/<target>.dict) when there is one.  Exits
# non-zero if a target does not build or finds a crash, leak or sanitizer
# report.
#   BM_FUZZ_SECONDS   run time per target (default: 20, less on small machines
#                     so that the whole stage stays around two minutes)
#   BM_FUZZ_JOBS      targets run at once (default: half the processors)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build-fuzz
NPROC="$(nproc)"
JOBS="${BM_FUZZ_JOBS:-$(( NPROC > 1 ? NPROC / 2 : 1 ))}"

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBM_BUILD_FUZZ=ON -DBM_SANITIZE=ON \
  -DBM_BUILD_TESTS=OFF -DBM_BUILD_BENCH=OFF >/dev/null

targets=()
for src in fuzz/fuzz_*.cc; do
  targets+=("$(basename "$src" .cc)")
done
ninja -C "$BUILD" "${targets[@]}"

if [ -n "${BM_FUZZ_SECONDS:-}" ]; then
  SECS="$BM_FUZZ_SECONDS"
else
  SECS=$(( 120 * JOBS / ${#targets[@]} ))
  if (( SECS > 20 )); then SECS=20; fi
  if (( SECS < 5 )); then SECS=5; fi
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run_one() {
  local t="$1"
  mkdir -p "$work/$t/corpus"
  if [ -d "fuzz/corpus/$t" ]; then cp -r "fuzz/corpus/$t/." "$work/$t/corpus/"; fi
  local dict=()
  if [ -f "fuzz/dict/$t.dict" ]; then dict=(-dict="fuzz/dict/$t.dict"); fi
  # Crash reproducers land in $work/$t; the seed corpus in the tree is never
  # written to.
  if "$BUILD/fuzz/$t" "${dict[@]}" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$work/$t/" "$work/$t/corpus" >"$work/$t.log" 2>&1; then
    echo "fuzz: $t ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$' || echo '?') runs)"
  else
    echo "fuzz: $t FAILED"
    tail -n 40 "$work/$t.log"
    return 1
  fi
}
export -f run_one
export BUILD SECS work

fail=0
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one {}' || fail=1
if [ "$fail" -ne 0 ]; then
  echo "fuzz: FAILED"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran clean for ${SECS}s each"
