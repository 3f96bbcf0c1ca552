#!/usr/bin/env bash
# ThreadSanitizer stage: builds the secure-channel, routing and socket tests (and the
# engine's, when they exist) with clang and -fsanitize=thread and runs them.
# It first builds the program itself, so every source file passes clang's
# lock analysis: the build treats thread-safety findings (a wrong lock order
# included) as errors.  A probe with a wrong lock order then checks that the
# analysis is really on (it must fail to build).
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=build-tsan
JOBS="${BM_JOBS:-$(nproc)}"

if ! CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBM_TSAN=ON -DBM_BUILD_BENCH=OFF >/dev/null; then
  echo "--- tsan: configure failed"
  exit 1
fi

targets=(noise_test routing_test net_test)
# Listed first and searched after: with pipefail, `grep -q` on the pipe
# would end ninja by SIGPIPE at the first match and fail the check.
all_targets="$(ninja -C "$BUILD" -t targets all 2>/dev/null || true)"
if grep -q '^engine_test:' <<<"$all_targets"; then
  targets+=(engine_test)
fi
# Tests of a program that run here (the rest of it needs no second look):
# the sockets' receivers, the senders that arm them and the arming rules.
declare -A only=([net_test]='Bind*:ReceiverWait*')

rc=0
echo "--- brindlemar (clang, -Werror=thread-safety)"
if ! cmake --build "$BUILD" -j "$JOBS" --target brindlemar; then
  echo "--- brindlemar: clang build FAILED (see thread-safety errors above)"
  rc=1
fi

# The analysis must really be on: a wrong lock order, compiled with the
# flags the build uses for the engine, has to be rejected.
echo "--- lock order check (a wrong order must not build)"
probe_dir="$(mktemp -d)"
cat >"$probe_dir/wrong_order.cc" <<'EOF_PROBE'
#include "engine/device.h"
namespace bm {
// The keypair lock comes after the handshake lock of the same peer.
void WrongOrder(Peer* p) {
  ReaderLock k(&p->keypairs.mutex);
  ReaderLock h(&p->handshake.mutex);
}
}  // namespace bm
EOF_PROBE
compile="$(ninja -C "$BUILD" -t commands brindlemar | grep -m1 ' -c [^ ]*/src/engine/device\.cc$')"
if [ -z "$compile" ]; then
  echo "--- lock order check: no compile command found for the engine"
  rc=1
else
  compile="${compile% -c *}"
  compile="${compile/ -MD / }"
  compile="$(sed -e 's/ -MT [^ ]*//' -e 's/ -MF [^ ]*//' -e 's/ -o [^ ]*//' <<<"$compile")"
  if $compile -fsyntax-only -c "$probe_dir/wrong_order.cc" >"$probe_dir/out" 2>&1; then
    echo "--- lock order check FAILED: a wrong lock order builds"
    rc=1
  elif ! grep -q "must be acquired before" "$probe_dir/out"; then
    echo "--- lock order check FAILED: the probe did not build for another reason:"
    cat "$probe_dir/out"
    rc=1
  fi
fi
rm -rf "$probe_dir"

# halt_on_error makes any report fail the run, not just print.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
for t in "${targets[@]}"; do
  echo "--- $t (ThreadSanitizer)"
  if ! cmake --build "$BUILD" -j "$JOBS" --target "$t"; then
    echo "--- $t: build FAILED"
    rc=1
    continue
  fi
  if ! "$BUILD/$t" --gtest_brief=1 --gtest_filter="${only[$t]:-*}"; then
    echo "--- $t FAILED under ThreadSanitizer"
    rc=1
  fi
done
exit $rc
