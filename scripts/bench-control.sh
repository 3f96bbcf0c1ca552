#!/usr/bin/env bash
# Control-plane benchmark: N P2P edges in one process over loopback
# (N = 10, 50, 100 with the overlay as configured, a ring with chords,
# probes every 2 s, and N = 100, 200 at the example's 16 s; N = 10, 50 on a
# flat underlay where discovery connects every pair).  Prints one row per run:
# convergence after start and after a link goes dark, the CPU time of one
# table computation, per node the control bytes per second, the CPU share
# and the flooded packets relayed and dropped as duplicates, and the
# process's threads and resident memory.  See bench/bench_control.cc for
# what each figure covers.  Steady-state figures are taken after the first
# round of peer announcements (25 s after start at the earliest), so a row
# takes about 45 s at 2 s probes and three minutes at 16 s; the whole set
# about twelve minutes.  It runs at a lower priority (nice 10): other work
# on the machine comes first.  A run stops with an error row as soon as the
# process passes 1500 threads (about 13 per node; peers on a flat underlay
# add theirs later in the run): the N = 200 row needs
# BM_BENCH_MAX_THREADS=3000 and a machine nobody else is using.
#
#   bash scripts/bench-control.sh                  # every row
#   bash scripts/bench-control.sh 'nodes:10/'      # rows matching a filter
# Environment: BM_BUILD_DIR (build directory, default build),
# BM_BENCH_MAX_THREADS (thread limit of a run, default 1500).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BM_BUILD_DIR:-build}"
FILTER="${1:-.}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j 3 --target bench_control >/dev/null
OUT="$(mktemp /tmp/bm-bench-control-XXXXXX.json)"
trap 'rm -f "$OUT"' EXIT
# Each run also prints its figures on standard error as soon as it has them.
nice -n 10 "$BUILD/bench/bench_control" --benchmark_filter="$FILTER" --benchmark_out="$OUT" \
  --benchmark_out_format=json >/dev/null
python3 - "$OUT" <<'PY'

import json, sys
rows = json.load(open(sys.argv[1]))["benchmarks"]
cols = ["peers_node", "start_converge_s", "change_converge_s", "recompute_ms",
        "ctrl_kbit_s_node", "cpu_pct_node", "relayed_s_node", "dups_s_node", "threads",
        "rss_mb"]
print("%-5s %-5s %-5s" % ("N", "flat", "ping") + "".join("%18s" % c for c in cols))
for r in rows:
    if r.get("error_occurred"):
        print("%s: %s" % (r["name"], r.get("error_message", "error")))
        continue
    flat = "yes" if "/flat:1" in r["name"] else "no"
    print("%-5d %-5s %-5d" % (r["nodes"], flat, r["ping_s"]) +
          "".join("%18.3f" % r[c] for c in cols))
PY
