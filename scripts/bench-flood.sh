#!/usr/bin/env bash
# Handshake-flood benchmark: how much of an established session's TCP
# throughput survives a flood of valid-MAC1 handshake initiations.
#
# On the demo's line (A - B - C) a fourth namespace F, linked to B, sends
# initiations with a valid MAC1 for B's key from 65,536 spoofed source
# addresses (tests/e2e/hs_flood.cc) while iperf3 runs TCP from A to B
# through the overlay.  Prints the throughput without and with the flood
# for each rate, the ratio, and the CPU B used.  Needs root.
#
#   bash scripts/bench-flood.sh
# Environment: BM_BENCH_SECONDS (length of each run, default 8),
# BM_FLOOD_RATES (initiations per second, default "100000 460000"),
# BM_BUILD_DIR (build directory, default build).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
SECS="${BM_BENCH_SECONDS:-8}"
RATES="${BM_FLOOD_RATES:-100000 460000}"

# shellcheck source=scripts/bench-lib.sh
source scripts/bench-lib.sh
bm_require_root bench-flood "network namespaces, TAP devices, raw sockets"
bm_build 4 brindlemar hs_flood
BIN="$ROOT/$BUILD/brindlemar"
FLOOD="$ROOT/$BUILD/tests/e2e/hs_flood"

# shellcheck source=scripts/netdemo-lib.sh
source scripts/netdemo-lib.sh
NS_F="bmF$SUF"
cleanup() {
  ip netns del "$NS_F" 2>/dev/null || true
  netdemo_down
}
trap cleanup EXIT
trap 'exit 130' INT TERM

netdemo_topology
netdemo_gencfg >/dev/null
netdemo_start_edges
for _ in $(seq 30); do in_ns "$NS_A" ping -c 1 -W 1 "$OB" >/dev/null 2>&1 && break; done

# F - B link; B accepts the spoofed sources and routes its cookie replies
# back to F, which drops them.
ip netns add "$NS_F"
in_ns "$NS_F" ip link set lo up
ip link add veth-fb netns "$NS_F" type veth peer name veth-bf netns "$NS_B"
in_ns "$NS_F" ip addr add 10.203.0.1/24 dev veth-fb
in_ns "$NS_B" ip addr add 10.203.0.2/24 dev veth-bf
in_ns "$NS_F" ip link set veth-fb up
in_ns "$NS_B" ip link set veth-bf up
in_ns "$NS_F" ip route add "$B_IP/32" via 10.203.0.2
in_ns "$NS_B" ip route add 10.77.0.0/16 via 10.203.0.1
for c in all default veth-bf; do in_ns "$NS_B" sysctl -q -w "net.ipv4.conf.$c.rp_filter=0"; done

# A lists B as a peer: its public key is in A's file.
B_PUB="$(awk '/NodeID: 2$/ {f=1} f && /PubKey:/ {gsub(/"/, "", $2); print $2; exit}' "$WORK/out/demo_edge1.yaml")"

in_ns "$NS_B" iperf3 -s -D -p 5201 --pidfile "$WORK/iperf-b.pid"
sleep 0.5
PIDS+=("$(cat "$WORK/iperf-b.pid")")
B_PID="${PIDS[1]}"

cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# B's UDP counters: datagrams received, and dropped for a full socket buffer.
udp_of() {
  in_ns "$NS_B" awk '/^Udp:/ {n++; if (n == 1) for (i = 1; i <= NF; i++) k[i] = $i;
    else for (i = 1; i <= NF; i++) if (k[i] == "InDatagrams" || k[i] == "RcvbufErrors") printf "%s ", $i}' /proc/net/snmp
}
mbits() {
  in_ns "$NS_A" iperf3 -c "$OB" -p 5201 -t "$SECS" -J |
    awk -F'[:,]' '/"sum_received"/ {f=1} f && /"bits_per_second"/ {printf "%.0f", $2 / 1e6; exit}'
}

hz="$(getconf CLK_TCK)"
c0="$(cpu_of "$B_PID")"
base="$(mbits)"
c1="$(cpu_of "$B_PID")"
printf "%-22s %10s %8s %12s\n" "flood (initiations/s)" "TCP Mbit/s" "ratio" "B CPU (s/s)"
printf "%-22s %10s %8s %12.2f\n" "none" "$base" "1.00" "$(awk -v a="$c0" -v b="$c1" -v hz="$hz" -v s="$SECS" 'BEGIN {print (b - a) / hz / s}')"
for rate in $RATES; do
  in_ns "$NS_F" "$FLOOD" --dst "$B_IP:$PORT" --pubkey "$B_PUB" --rate "$rate" \
    --seconds "$((SECS + 3))" >"$WORK/flood.log" 2>&1 &
  fpid=$!
  sleep 1
  c0="$(cpu_of "$B_PID")"
  read -r in0 drop0 <<<"$(udp_of)"
  got="$(mbits)"
  read -r in1 drop1 <<<"$(udp_of)"
  c1="$(cpu_of "$B_PID")"
  wait "$fpid" || true
  printf "%-22s %10s %8.2f %12.2f   (%s)\n" "$rate" "$got" \
    "$(awk -v a="$got" -v b="$base" 'BEGIN {print (b > 0) ? a / b : 0}')" \
    "$(awk -v a="$c0" -v b="$c1" -v hz="$hz" -v s="$SECS" 'BEGIN {print (b - a) / hz / s}')" \
    "$(cat "$WORK/flood.log")"
  echo "    B's UDP during the run: $((in1 - in0)) received, $((drop1 - drop0)) dropped (buffer full)"
  sleep 2
done
