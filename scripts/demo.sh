#!/usr/bin/env bash
# Sets up, builds and shows the program.  The three-node demo network is
# added here once edges can run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
./build/brindlemar -version
./build/brindlemar -help || true
