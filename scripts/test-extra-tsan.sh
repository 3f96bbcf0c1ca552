#!/usr/bin/env bash
# ThreadSanitizer stage: builds the secure-channel and routing tests (and the engine's,
# when they exist) with clang and -fsanitize=thread and runs them.
# It first builds the program itself, so every source file passes clang's
# lock analysis: the build treats thread-safety findings (a wrong lock order
# included) as errors.
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=build-tsan
JOBS="${BM_JOBS:-$(nproc)}"

if ! CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBM_TSAN=ON -DBM_BUILD_BENCH=OFF >/dev/null; then
  echo "--- tsan: configure failed"
  exit 1
fi

targets=(noise_test routing_test)
if ninja -C "$BUILD" -t targets all 2>/dev/null | grep -q '^engine_test:'; then
  targets+=(engine_test)
fi

rc=0
echo "--- brindlemar (clang, -Werror=thread-safety)"
if ! cmake --build "$BUILD" -j "$JOBS" --target brindlemar; then
  echo "--- brindlemar: clang build FAILED (see thread-safety errors above)"
  rc=1
fi

# halt_on_error makes any report fail the run, not just print.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
for t in "${targets[@]}"; do
  echo "--- $t (ThreadSanitizer)"
  if ! cmake --build "$BUILD" -j "$JOBS" --target "$t"; then
    echo "--- $t: build FAILED"
    rc=1
    continue
  fi
  if ! "$BUILD/$t" --gtest_brief=1; then
    echo "--- $t FAILED under ThreadSanitizer"
    rc=1
  fi
done
exit $rc
