#!/usr/bin/env bash
# Control-plane benchmark: N P2P edges in one process over loopback
# (N = 10, 50, 100, 200 with the overlay as configured, a ring with chords;
# N = 10, 50 on a flat underlay where discovery connects every pair).
# Prints one row per run: convergence after start and after a link goes
# dark, the time of one table computation, and per node the control bytes
# per second and the CPU share.  See bench/bench_control.cc for what each
# figure covers.  A run takes about 20 s per row (more for N = 200).
#
#   bash scripts/bench-control.sh            # every row
#   bash scripts/bench-control.sh 'nodes:10/'  # rows matching a filter
# Environment: BM_BUILD_DIR (build directory, default build).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BM_BUILD_DIR:-build}"
FILTER="${1:-.}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j 4 --target bench_control >/dev/null
OUT="$(mktemp /tmp/bm-bench-control-XXXXXX.json)"
trap 'rm -f "$OUT"' EXIT
"$BUILD/bench/bench_control" --benchmark_filter="$FILTER" --benchmark_out="$OUT" \
  --benchmark_out_format=json >/dev/null 2>&1
python3 - "$OUT" <<'PY'

import json, sys
rows = json.load(open(sys.argv[1]))["benchmarks"]
cols = ["nodes", "peers_node", "start_converge_s", "change_converge_s", "recompute_ms",
        "ctrl_kbit_s_node", "cpu_pct_node"]
print("%-6s %-5s" % ("N", "flat") + "".join("%19s" % c for c in cols[1:]))
for r in rows:
    flat = "yes" if "/flat:1" in r["name"] else "no"
    print("%-6d %-5s" % (r["nodes"], flat) + "".join("%19.3f" % r[c] for c in cols[1:]))
PY
