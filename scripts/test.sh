#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
#   scripts/test.sh            all stages
#   BM_SKIP_EXTRA=1 ...        only the main build and its CTest run
# Extra stages (sanitizer builds, fuzzing) live in scripts/test-extra-*.sh and
# run before the main CTest run, whose summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test

JOBS="${BM_JOBS:-$(nproc)}"
BUILD="${BM_BUILD_DIR:-build}"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBM_BUILD_TESTS=ON -DBM_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"

rc=0
if [ -z "${BM_SKIP_EXTRA:-}" ]; then
  for extra in scripts/test-extra-*.sh; do
    [ -e "$extra" ] || continue
    echo "=== $extra"
    if ! bash "$extra"; then
      echo "=== $extra FAILED"
      rc=1
    fi
  done
fi

echo "=== unit and end-to-end tests"
if ! ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 900; then
  rc=1
fi
exit $rc
