#!/usr/bin/env bash
# Soak run: two edges talk through the userspace impairment relay for a
# given time while the conditions change, and the script prints, cycle by
# cycle, what was carried and lost and each node's memory, descriptors,
# threads and CPU.  Not part of scripts/test.sh.  Needs root.
#
#   namespace A (edge 1) -- R (impair_relay) -- B (edge 2) -- F (hs_flood)
#
# Every cycle runs TCP from A to B (iperf3, BM_SOAK_PHASE seconds), then UDP
# at BM_SOAK_UDP_RATE from B to A, and samples both edges.  The relay's
# impairment rotates through clean / 1 % loss + 3±2 ms jitter + 5 %
# reordering / 3 % loss + 1 % duplication + 8±4 ms.  Every third cycle
# floods B with valid-MAC1 handshake initiations from 65,536 spoofed
# addresses during the TCP phase; every fourth cycle kills edge B (SIGKILL
# and SIGTERM in turn) and starts it again at once, and records how long
# the overlay took to answer a ping again.  Edge A is never restarted: its
# figures over time are the growth check.
#
#   bash scripts/soak.sh                 (BM_SOAK_SECONDS, default 300)
# Environment: BM_SOAK_SECONDS (total time), BM_SOAK_PHASE (seconds per
# traffic phase, default 10), BM_SOAK_UDP_RATE (default 20M),
# BM_SOAK_FLOOD_RATE (initiations/s, default 50000), BM_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
TOTAL="${BM_SOAK_SECONDS:-300}"
PHASE="${BM_SOAK_PHASE:-10}"
UDP_RATE="${BM_SOAK_UDP_RATE:-20M}"
FLOOD_RATE="${BM_SOAK_FLOOD_RATE:-50000}"

# shellcheck source=scripts/bench-lib.sh
source scripts/bench-lib.sh
bm_require_root soak "network namespaces, TAP devices, raw sockets"
bm_build 3 brindlemar hs_flood impair_relay

SUF="$$"
NS_A="bmsA$SUF"
NS_R="bmsR$SUF"
NS_B="bmsB$SUF"
NS_F="bmsF$SUF"
WORK="$(mktemp -d /tmp/bm-soak-XXXXXX)"
# Private copies: a rebuild during a long run must not change the programs.
cp "$BUILD/brindlemar" "$BUILD/tests/e2e/hs_flood" "$BUILD/tests/e2e/impair_relay" "$WORK/"
BIN="$WORK/brindlemar"
A_IP=10.211.1.1
RA_IP=10.211.1.2
RB_IP=10.211.2.2
B_IP=10.211.2.3
PORT=3456
OA=10.144.0.1
OB=10.144.0.2
CTL="$WORK/relay.ctl"
A_PID=""
B_PID=""
R_PID=""
OTHER_PIDS=()

in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

stop_pid() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  set +e
  for pid in "${OTHER_PIDS[@]}" "$A_PID" "$B_PID" "$R_PID"; do stop_pid "$pid"; done
  # A pid taken with $! can be a subshell's, whose child outlives it: stop
  # whatever still runs in the namespaces before removing them.
  for ns in "$NS_A" "$NS_R" "$NS_B" "$NS_F"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
    ip netns del "$ns" 2>/dev/null
  done
  if [ -n "${BM_SOAK_KEEP:-}" ]; then echo "soak: logs kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for ns in "$NS_A" "$NS_R" "$NS_B" "$NS_F"; do
  ip netns add "$ns"
  in_ns "$ns" ip link set lo up
done
ip link add veth-ar netns "$NS_A" type veth peer name veth-ra netns "$NS_R"
ip link add veth-rb netns "$NS_R" type veth peer name veth-br netns "$NS_B"
ip link add veth-fb netns "$NS_F" type veth peer name veth-bf netns "$NS_B"
in_ns "$NS_A" ip addr add "$A_IP/24" dev veth-ar
in_ns "$NS_R" ip addr add "$RA_IP/24" dev veth-ra
in_ns "$NS_R" ip addr add "$RB_IP/24" dev veth-rb
in_ns "$NS_B" ip addr add "$B_IP/24" dev veth-br
in_ns "$NS_F" ip addr add 10.212.0.1/24 dev veth-fb
in_ns "$NS_B" ip addr add 10.212.0.2/24 dev veth-bf
for l in "$NS_A veth-ar" "$NS_R veth-ra" "$NS_R veth-rb" "$NS_B veth-br" "$NS_F veth-fb" "$NS_B veth-bf"; do
  read -r ns dev <<<"$l"
  in_ns "$ns" ip link set "$dev" up
done
in_ns "$NS_R" sysctl -q -w net.ipv4.ip_forward=0
# B takes the flood's spoofed sources and routes its cookie replies to F.
in_ns "$NS_F" ip route add "$B_IP/32" via 10.212.0.2
in_ns "$NS_B" ip route add 10.77.0.0/16 via 10.212.0.1
for c in all default veth-bf; do in_ns "$NS_B" sysctl -q -w "net.ipv4.conf.$c.rp_filter=0"; done

# Each edge's endpoint is the relay's socket on the other edge's side.
cat >"$WORK/network.yaml" <<YAML
Config output dir: ./out
ConfigTemplate for edge node: ""
Network name: soak
Edge Node:
  MacAddress prefix: ""
  IPv4 range: 10.144.0.0/24
  IPv6 range: ""
  IPv6 LL range: ""
Edge Nodes:
  1:
    Endpoint(optional): $RB_IP:$PORT
  2:
    Endpoint(optional): $RA_IP:$PORT
Distance matrix for all nodes: |-
  X 1 2
  1 0 0.5
  2 0.5 0
YAML
(cd "$WORK" && "$BIN" -mode gencfg -cfgmode static -config "$WORK/network.yaml" >/dev/null)
B_PUB="$(awk '/NodeID: 2$/ {f=1} f && /PubKey:/ {gsub(/"/, "", $2); print $2; exit}' "$WORK/out/soak_edge1.yaml")"

in_ns "$NS_R" "$WORK/impair_relay" --a "$RA_IP:$PORT" --a-peer "$A_IP:$PORT" --b "$RB_IP:$PORT" \
  --b-peer "$B_IP:$PORT" --control "$CTL" >"$WORK/relay.log" 2>&1 &
R_PID=$!

start_edge() {  # $1 = 1 or 2; prints the pid
  local ns="$NS_A"
  [ "$1" = 2 ] && ns="$NS_B"
  BM_UAPI_DIR="$WORK/uapi" ip netns exec "$ns" "$BIN" -mode edge -config "$WORK/out/soak_edge$1.yaml" \
    >>"$WORK/node$1.log" 2>&1 &
  echo $!
}
# Seconds until A's overlay answers B's overlay address, or "down".
wait_path() {
  local t0 t1
  t0="$(date +%s.%N)"
  for _ in $(seq 60); do
    if in_ns "$NS_A" ping -c 1 -W 1 "$OB" >/dev/null 2>&1; then
      t1="$(date +%s.%N)"
      awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}'
      return 0
    fi
  done
  echo down
}

A_PID="$(start_edge 1)"
B_PID="$(start_edge 2)"
for _ in $(seq 100); do grep -q "impair_relay ready" "$WORK/relay.log" && break; sleep 0.1; done
first="$(wait_path)"
if [ "$first" = down ]; then
  echo "soak: the overlay did not come up" >&2
  cat "$WORK/node1.log" "$WORK/node2.log" >&2
  exit 1
fi

in_ns "$NS_B" iperf3 -s -D -p 5201 --pidfile "$WORK/iperf-b.pid"
in_ns "$NS_A" iperf3 -s -D -p 5202 --pidfile "$WORK/iperf-a.pid"
sleep 0.5
OTHER_PIDS+=("$(cat "$WORK/iperf-b.pid")" "$(cat "$WORK/iperf-a.pid")")

HZ="$(getconf CLK_TCK)"
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_of() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo -; }
thr_of() { awk '/^Threads/ {print $2}' "/proc/$1/status" 2>/dev/null || echo -; }
fds_of() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
relay_lost() {
  "$WORK/impair_relay" --send "$CTL" stats 2>/dev/null |
    awk '{for (i = 1; i <= NF; i++) {split($i, kv, "="); if (kv[1] ~ /_lost$/) s += kv[2]}} END {print s + 0}'
}
tcp_mbits() {
  in_ns "$NS_A" timeout $((PHASE + 20)) iperf3 -c "$OB" -p 5201 -t "$PHASE" -J 2>/dev/null |
    tee -a "$WORK/iperf.json" | jq -r '.end.sum_received.bits_per_second // 0 | . / 1e6 | floor' 2>/dev/null || true
}
# Prints "Mbit/s lost total" for a UDP run from B to A.
udp_run() {
  in_ns "$NS_B" timeout $((PHASE + 20)) iperf3 -c "$OA" -p 5202 -u -b "$UDP_RATE" -l 1200 -t "$PHASE" -J 2>/dev/null |
    tee -a "$WORK/iperf.json" | jq -r '"\(.end.sum.bits_per_second // 0 | . / 1e6 | floor) \(.end.sum.lost_packets // 0) \(.end.sum.packets // 0)"' 2>/dev/null ||
    echo "0 0 0"
}

IMPAIR=("loss=0 dup=0 delay-ms=0 jitter-ms=0 reorder=0"
  "loss=0.01 dup=0 delay-ms=3 jitter-ms=2 reorder=0.05 reorder-ms=10"
  "loss=0.03 dup=0.01 delay-ms=8 jitter-ms=4 reorder=0")
NAMES=(clean "1%,3±2ms,5%reord" "3%,1%dup,8±4ms")

echo "soak: ${TOTAL}s, phases of ${PHASE}s, UDP ${UDP_RATE}, flood ${FLOOD_RATE}/s; first path up after ${first}s"
printf "%6s %-18s %5s %6s %7s %6s %7s | %8s %4s %4s %6s | %8s %4s %4s %6s | %s\n" \
  "t(s)" impairment flood "TCP" "UDP" "lost" "relay" "A RSS MB" "fds" "thr" "CPU%" "B RSS MB" "fds" "thr" "CPU%" "restart"
start="$(date +%s)"
cycle=0
tcp_sum=0; udp_sent=0; udp_lost=0; relay_total=0; restarts=0; worst=0; down=0
rows="$WORK/rows"
: >"$rows"
while (( $(date +%s) - start < TOTAL )); do
  i=$((cycle % 3))
  "$WORK/impair_relay" --send "$CTL" "${IMPAIR[$i]}" >/dev/null 2>&1 || true
  a0="$(cpu_of "$A_PID")"; b0="$(cpu_of "$B_PID")"; t0="$(date +%s.%N)"
  r0="$(relay_lost)"
  flood=no
  if (( cycle % 3 == 2 )); then
    flood=yes
    in_ns "$NS_F" "$WORK/hs_flood" --dst "$B_IP:$PORT" --pubkey "$B_PUB" --rate "$FLOOD_RATE" \
      --seconds "$PHASE" >>"$WORK/flood.log" 2>&1 &
    fpid=$!
  fi
  tcp="$(tcp_mbits)"; tcp="${tcp:-0}"
  [ "$flood" = yes ] && { wait "$fpid" || true; }
  read -r umb ulost upk <<<"$(udp_run)"
  r1="$(relay_lost)"
  a1="$(cpu_of "$A_PID")"; b1="$(cpu_of "$B_PID")"; t1="$(date +%s.%N)"
  cpu_a="$(awk -v a="$a0" -v b="$a1" -v hz="$HZ" -v s="$t0" -v e="$t1" 'BEGIN {printf "%.1f", 100 * (b - a) / hz / (e - s)}')"
  cpu_b="$(awk -v a="$b0" -v b="$b1" -v hz="$HZ" -v s="$t0" -v e="$t1" 'BEGIN {printf "%.1f", (b >= a) ? 100 * (b - a) / hz / (e - s) : 0}')"
  restart=-
  if (( cycle % 4 == 3 )); then
    sig=KILL
    (( (cycle / 4) % 2 == 1 )) && sig=TERM
    kill -s "$sig" "$B_PID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$B_PID" 2>/dev/null || break; sleep 0.1; done
    wait "$B_PID" 2>/dev/null || true
    B_PID="$(start_edge 2)"
    restart="$(wait_path)"
    restarts=$((restarts + 1))
    if [ "$restart" = down ]; then down=$((down + 1)); else
      worst="$(awk -v a="$worst" -v b="$restart" 'BEGIN {print (b > a) ? b : a}')"
    fi
    restart="$sig ${restart}s"
  fi
  el=$(( $(date +%s) - start ))
  row="$(printf "%6d %-18s %5s %6s %7s %6s %7s | %8s %4s %4s %6s | %8s %4s %4s %6s | %s" \
    "$el" "${NAMES[$i]}" "$flood" "$tcp" "$umb" "$ulost/$upk" "$((r1 - r0))" \
    "$(rss_of "$A_PID")" "$(fds_of "$A_PID")" "$(thr_of "$A_PID")" "$cpu_a" \
    "$(rss_of "$B_PID")" "$(fds_of "$B_PID")" "$(thr_of "$B_PID")" "$cpu_b" "$restart")"
  echo "$row"
  echo "$el $(rss_of "$A_PID") $(fds_of "$A_PID") $(thr_of "$A_PID")" >>"$rows"
  tcp_sum=$((tcp_sum + tcp))
  udp_sent=$((udp_sent + upk)); udp_lost=$((udp_lost + ulost)); relay_total=$((relay_total + r1 - r0))
  cycle=$((cycle + 1))
  if ! kill -0 "$A_PID" 2>/dev/null; then
    echo "soak: edge A stopped" >&2
    tail -n 30 "$WORK/node1.log" >&2
    exit 1
  fi
done

echo "soak: $cycle cycles in $(( $(date +%s) - start ))s; mean TCP $((tcp_sum / (cycle > 0 ? cycle : 1))) Mbit/s;" \
  "UDP $udp_lost of $udp_sent datagrams lost (the relay dropped $relay_total datagrams of both kinds on purpose);" \
  "$restarts restarts of B, slowest recovery ${worst}s, $down never recovered"
# Edge A over the run: first sample after the warm-up (third cycle), and last.
awk 'NR == 3 {r = $2; f = $3; t = $4; s = $1} {lr = $2; lf = $3; lt = $4; le = $1}
  END {if (NR >= 3) printf "soak: edge A from t=%ds to t=%ds: RSS %.1f -> %.1f MB, fds %d -> %d, threads %d -> %d\n", s, le, r, lr, f, lf, t, lt}' "$rows"
# What iperf3 said when a run failed (a run killed by its time limit says
# nothing and shows as 0).
jq -r '.error // empty' "$WORK/iperf.json" 2>/dev/null | sort | uniq -c | sed 's/^/soak: iperf3 error: /' || true
errs="$(cat "$WORK/node1.log" "$WORK/node2.log" | grep -c -i -E "panic|sanitizer|segfault|abort" || true)"
echo "soak: crash lines in the edges' logs: $errs"
