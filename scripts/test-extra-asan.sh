#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer stage: builds the unit-test
# programs of the finished subsystems with clang in build-asan and runs them.
# The engine and control-socket test programs are added at the end when the
# build defines them.  Any sanitizer report fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=build-asan
JOBS="${BM_JOBS:-$(nproc)}"

if ! CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBM_SANITIZE=ON -DBM_BUILD_BENCH=OFF >/dev/null; then
  echo "--- asan: configure failed"
  exit 1
fi

targets=(common_test wire_test noise_test net_test tap_test routing_test gencfg_test)
defined="$(ninja -C "$BUILD" -t targets all 2>/dev/null)"
for extra in engine_test uapi_test; do
  if grep -q "^$extra:" <<<"$defined"; then
    targets+=("$extra")
  fi
done

# UBSan findings abort (the build uses -fno-sanitize-recover); leaks count.
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0 strict_string_checks=1 detect_stack_use_after_return=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"

rc=0
if ! ninja -C "$BUILD" -j "$JOBS" "${targets[@]}"; then
  echo "--- asan: build FAILED"
  exit 1
fi
for t in "${targets[@]}"; do
  echo "--- $t (AddressSanitizer, UndefinedBehaviorSanitizer)"
  if ! "$BUILD/$t" --gtest_brief=1; then
    echo "--- $t FAILED under the sanitizers"
    rc=1
  fi
done
exit $rc
