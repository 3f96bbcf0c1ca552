#!/usr/bin/env bash
# Tunnel benchmark on the demo's three-namespace line (A - B - C).
#
# Measures, in one run, over
#   underlay  the plain veth link A -> B
#   edge      the overlay A -> B (one tunnel hop)
#   relayed   the overlay A -> C, relayed by B's edge
# iperf3 TCP with one and with four streams, iperf3 UDP (1300-byte
# datagrams, unlimited rate) and the ping round trip, and prints one table
# plus the CPU time the three edges used.  Needs root.
#
#   bash scripts/bench-tunnel.sh
# Environment: BM_BENCH_SECONDS (iperf3 run length, default 5),
# BM_BUILD_DIR (build directory, default build).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
SECS="${BM_BENCH_SECONDS:-5}"

if [ "$(id -u)" -ne 0 ]; then
  echo "bench-tunnel: needs root (network namespaces and TAP devices)" >&2
  exit 1
fi

bash scripts/setup.sh demo >/dev/null
BUILD="${BM_BUILD_DIR:-build-demo}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBM_BUILD_TESTS=OFF -DBM_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target brindlemar >/dev/null
BIN="$ROOT/$BUILD/brindlemar"

# shellcheck source=scripts/netdemo-lib.sh
source scripts/netdemo-lib.sh
trap netdemo_down EXIT
trap 'exit 130' INT TERM

netdemo_topology
netdemo_gencfg >/dev/null
netdemo_start_edges
for dst in "$OB" "$OC"; do
  for _ in $(seq 30); do in_ns "$NS_A" ping -c 1 -W 1 "$dst" >/dev/null 2>&1 && break; done
done

# iperf3 servers: on B (underlay and overlay addresses) and on C.
in_ns "$NS_B" iperf3 -s -D -p 5201 --pidfile "$WORK/iperf-b.pid"
in_ns "$NS_C" iperf3 -s -D -p 5201 --pidfile "$WORK/iperf-c.pid"
sleep 0.5
PIDS+=("$(cat "$WORK/iperf-b.pid")" "$(cat "$WORK/iperf-c.pid")")

# Seconds of CPU (user + system) used so far by the three edges.
edge_cpu() {
  local total=0 pid t
  local hz
  hz="$(getconf CLK_TCK)"
  for pid in "${PIDS[@]:0:3}"; do
    # Fields 14 and 15 of /proc/<pid>/stat: utime and stime in ticks.
    t="$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)"
    total=$((total + t))
  done
  awk -v t="$total" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }'
}

# Gbit/s of the receiver side from iperf3's JSON.
tcp_gbps() {
  in_ns "$NS_A" iperf3 -c "$1" -t "$SECS" -P "$2" -J |
    awk -F'[:,]' '/"sum_received"/ { f = 1 } f && /"bits_per_second"/ { printf "%.2f", $2 / 1e9; exit }'
}
# UDP at an unlimited send rate: what arrives (Gb/s) and the share lost.
udp_result() {
  in_ns "$NS_A" iperf3 -c "$1" -u -b 0 -l 1300 -t "$SECS" -J |
    awk -F'[:,]' '/"end"/ { e = 1 } e && /"sum"/ { f = 1 }
      f && /"bits_per_second"/ { bps = $2 }
      f && /"lost_percent"/ { printf "%.2f (%.1f%% lost)", bps * (100 - $2) / 100 / 1e9, $2; exit }'
}
# Average of 200 pings, 5 ms apart.
rtt_ms() {
  in_ns "$NS_A" ping -c 200 -i 0.005 -q "$1" | awk -F'/' '/^rtt/ { print $5 }'
}

declare -A R
for path in underlay edge relayed; do
  case "$path" in
    underlay) dst=10.201.1.2 ;;
    edge) dst="$OB" ;;
    relayed) dst="$OC" ;;
  esac
  c0="$(edge_cpu)"
  R[$path,tcp1]="$(tcp_gbps "$dst" 1)"
  R[$path,tcp4]="$(tcp_gbps "$dst" 4)"
  R[$path,udp]="$(udp_result "$dst")"
  R[$path,rtt]="$(rtt_ms "$dst")"
  c1="$(edge_cpu)"
  R[$path,cpu]="$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.2f", b - a }')"
done

echo
echo "brindlemar tunnel benchmark ($(nproc) CPUs, ${SECS} s per iperf3 run)"
printf '%-10s %14s %14s %28s %10s %12s\n' "path" "TCP 1 (Gb/s)" "TCP 4 (Gb/s)" "UDP 1300 B recv (Gb/s)" "RTT (ms)" "edge CPU (s)"
for path in underlay edge relayed; do
  printf '%-10s %14s %14s %28s %10s %12s\n' "$path" "${R[$path,tcp1]}" "${R[$path,tcp4]}" "${R[$path,udp]}" \
    "${R[$path,rtt]}" "${R[$path,cpu]}"
done
echo
echo "edge CPU: user+system seconds the three edge processes used while the path was measured"
echo "total edge CPU over the run: $(edge_cpu) s"
