#!/usr/bin/env bash
# CPU per packet at moderate, fixed packet rates, on the demo's line
# (A - B - C, B relays).  For each rate, iperf3 sends UDP datagrams of
# BM_PPS_LEN bytes (default 1200) at that many packets per second, edge to
# edge (A -> B) and relayed (A -> C), and the script divides the CPU time
# (user + system, /proc/<pid>/stat) each edge spent during the run by the
# datagrams that arrived.  Also the CPU the three edges use while idle.
# Needs root.
#
#   bash scripts/bench-pps.sh
# Environment: BM_PPS_RATES (default "5000 10000 50000"), BM_BENCH_SECONDS
# (run length, default 8), BM_PPS_LEN, BM_BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
SECS="${BM_BENCH_SECONDS:-8}"
RATES="${BM_PPS_RATES:-5000 10000 50000}"
LEN="${BM_PPS_LEN:-1200}"

# shellcheck source=scripts/bench-lib.sh
source scripts/bench-lib.sh
bm_require_root bench-pps "network namespaces and TAP devices"
bm_build 3 brindlemar
BIN="$ROOT/$BUILD/brindlemar"

# shellcheck source=scripts/netdemo-lib.sh
source scripts/netdemo-lib.sh
trap netdemo_down EXIT
trap 'exit 130' INT TERM

netdemo_up >/dev/null
for _ in $(seq 30); do in_ns "$NS_A" ping -c 1 -W 1 "$OC" >/dev/null 2>&1 && break; done
in_ns "$NS_B" iperf3 -s -J -D -p 5401 --pidfile "$WORK/iperf-b.pid"
in_ns "$NS_C" iperf3 -s -J -D -p 5402 --pidfile "$WORK/iperf-c.pid"
sleep 0.5
EDGES=("${PIDS[@]}")
PIDS+=("$(cat "$WORK/iperf-b.pid")" "$(cat "$WORK/iperf-c.pid")")

HZ="$(getconf CLK_TCK)"
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
snap() { local p; for p in "${EDGES[@]}"; do printf '%s ' "$(ticks "$p")"; done; }

# Idle: no traffic but the edges' own timers.
sleep 2
t0=($(snap))
sleep "$SECS"
t1=($(snap))
idle=""
for i in 0 1 2; do idle+="$(awk -v a="${t0[$i]}" -v b="${t1[$i]}" -v hz="$HZ" -v s="$SECS" 'BEGIN {printf " %.2f%%", 100 * (b - a) / hz / s}')"; done
echo "bench-pps: ${LEN}-byte datagrams, ${SECS}s per run; idle CPU of edges A B C:$idle"
printf "%-8s %8s %10s %9s | %10s %10s %10s | %10s\n" path "pps" "arrived" "lost" "A us/pkt" "B us/pkt" "C us/pkt" "sum us/pkt"

run() {  # $1 path name, $2 destination, $3 port, $4 rate
  local bits=$(( $4 * LEN * 8 ))
  local a b
  a=($(snap))
  in_ns "$NS_A" iperf3 -c "$2" -p "$3" -u -b "$bits" -l "$LEN" -w 4M -t "$SECS" -J --get-server-output \
    >"$WORK/run.json" 2>/dev/null || true
  b=($(snap))
  local got lost
  read -r got lost <<<"$(jq -r '.server_output_json.end.streams[0].udp | "\(.packets - .lost_packets) \(.lost_packets)"' \
    "$WORK/run.json" 2>/dev/null || echo "0 0")"
  local us=() sum=0 i
  for i in 0 1 2; do
    us+=("$(awk -v a="${a[$i]}" -v b="${b[$i]}" -v hz="$HZ" -v n="$got" 'BEGIN {printf "%.1f", (n > 0) ? 1e6 * (b - a) / hz / n : 0}')")
  done
  sum="$(awk -v x="${us[0]}" -v y="${us[1]}" -v z="${us[2]}" 'BEGIN {printf "%.1f", x + y + z}')"
  printf "%-8s %8s %10s %9s | %10s %10s %10s | %10s\n" "$1" "$4" "$got" "$lost" "${us[0]}" "${us[1]}" "${us[2]}" "$sum"
}

for rate in $RATES; do
  run edge "$OB" 5401 "$rate"
  run relayed "$OC" 5402 "$rate"
done
echo "(CPU per arrived datagram: user + system time of each edge process during the run; an edge that a path does not cross shows its idle cost)"
