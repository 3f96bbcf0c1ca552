#!/usr/bin/env bash
# Memory and idle CPU of one edge as its number of peers grows.  For each
# count N (BM_PEERS_COUNTS, default "1 10 100") the script generates a
# static network of N+1 nodes in which node 1 links directly to every other,
# starts node 1 alone in a network namespace of its own (the other nodes do
# not run: their endpoints are closed ports on the namespace's loopback, so
# the edge keeps trying handshakes, its busiest idle state), waits
# BM_BENCH_SECONDS (default 15) and prints its resident memory (VmRSS),
# threads and the CPU it used meanwhile (user + system, /proc/<pid>/stat).
# Needs root.
#
#   bash scripts/bench-peers.sh
# Environment: BM_PEERS_COUNTS, BM_BENCH_SECONDS, BM_BUILD_DIR (default
# build).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
SECS="${BM_BENCH_SECONDS:-15}"
COUNTS="${BM_PEERS_COUNTS:-1 10 100}"

# shellcheck source=scripts/bench-lib.sh
source scripts/bench-lib.sh
bm_require_root bench-peers "network namespaces and TAP devices"
bm_build 3 brindlemar
BIN="$ROOT/$BUILD/brindlemar"

NS="bmP$$"
WORK="$(mktemp -d /tmp/bm-peers-XXXXXX)"
PID=""
cleanup() {
  set +e
  if [ -n "$PID" ]; then
    kill "$PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$PID" 2>/dev/null
  fi
  for p in $(ip netns pids "$NS" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
hz="$(getconf CLK_TCK)"

printf '%6s %10s %8s %14s %16s\n' "peers" "RSS (MB)" "threads" "CPU (s)" "CPU (% of core)"
for n in $COUNTS; do
  dir="$WORK/n$n"
  mkdir -p "$dir"
  {
    echo "Config output dir: ./out"
    echo 'ConfigTemplate for edge node: ""'
    echo "Network name: peers"
    echo "Edge Node:"
    echo '  MacAddress prefix: ""'
    echo "  IPv4 range: 10.145.0.0/16"
    echo '  IPv6 range: ""'
    echo '  IPv6 LL range: ""'
    echo "Edge Nodes:"
    for i in $(seq 1 $((n + 1))); do
      echo "  $i:"
      echo "    Endpoint(optional): 127.0.0.1:$((20000 + i))"
    done
    echo "Distance matrix for all nodes: |-"
    awk -v n=$((n + 1)) 'BEGIN {
      line = "  X"; for (j = 1; j <= n; j++) line = line " " j; print line
      for (i = 1; i <= n; i++) {
        line = "  " i
        for (j = 1; j <= n; j++) line = line " " (i == j ? 0 : (i == 1 || j == 1 ? 1 : "Inf"))
        print line
      }
    }'
  } >"$dir/network.yaml"
  (cd "$dir" && "$BIN" -mode gencfg -cfgmode static -config "$dir/network.yaml" >/dev/null)
  # Node 1's file: its number is zero-padded to the width of the largest.
  cfg="$dir/out/$(ls "$dir/out" | sort | head -1)"
  BM_UAPI_DIR="$dir/uapi" ip netns exec "$NS" "$BIN" -mode edge -config "$cfg" \
    >"$dir/node.log" 2>&1 &
  PID=$!
  sleep 3  # start-up: interface, peers, first handshakes
  if ! kill -0 "$PID" 2>/dev/null; then
    echo "bench-peers: the edge stopped:" >&2
    cat "$dir/node.log" >&2
    exit 1
  fi
  t0="$(awk '{print $14 + $15}' "/proc/$PID/stat")"
  sleep "$SECS"
  t1="$(awk '{print $14 + $15}' "/proc/$PID/stat")"
  rss="$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$PID/status")"
  threads="$(awk '/^Threads:/ { print $2 }' "/proc/$PID/status")"
  printf '%6s %10s %8s %14s %16s\n' "$n" "$rss" "$threads" \
    "$(awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')" \
    "$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$SECS" 'BEGIN { printf "%.2f", 100 * (b - a) / hz / s }')"
  kill "$PID" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$PID" 2>/dev/null || true
  PID=""
  ip netns exec "$NS" ip link del tap1 2>/dev/null || true
done
echo
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
