#!/usr/bin/env bash
# Long-session check, outside scripts/test.sh: on the demo's line (A - B - C,
# B relays) two UDP streams run at the same time, A to C and C to A, at
# BM_LONG_RATE each (default 50M) for BM_LONG_SECONDS (default 400: sessions
# rekey every 120 s, so each of the four sessions on the way rekeys three
# times).  The node has no knob to shorten the rekey timers, so the run is
# long instead.  Prints per stream the datagrams sent, lost and out of
# order, the slowest one-second interval at the receiver, the handshakes the
# edges logged, and FAIL (exit 1) when more than BM_LONG_MAX_LOSS (default
# 0.0001, a fraction) is lost, any datagram arrives out of order, or a
# one-second interval carries less than half the rate (a stall).  Needs root.
#
#   bash scripts/long-session.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
SECS="${BM_LONG_SECONDS:-400}"
RATE="${BM_LONG_RATE:-50M}"
MAX_LOSS="${BM_LONG_MAX_LOSS:-0.0001}"
LEN=1200

# shellcheck source=scripts/bench-lib.sh
source scripts/bench-lib.sh
bm_require_root long-session "network namespaces, TAP devices"
bm_build 3 brindlemar

# shellcheck source=scripts/netdemo-lib.sh
source scripts/netdemo-lib.sh
BIN="$WORK/brindlemar"
cp "$ROOT/$BUILD/brindlemar" "$BIN"
trap netdemo_down EXIT
trap 'exit 130' INT TERM

netdemo_topology
netdemo_gencfg >/dev/null
# Verbose logs, to count the handshakes (nothing is logged per packet).
sed -i 's/^  LogLevel: .*/  LogLevel: "verbose"/' "$WORK"/out/demo_edge*.yaml
netdemo_start_edges
for _ in $(seq 30); do in_ns "$NS_A" ping -c 1 -W 1 "$OC" >/dev/null 2>&1 && break; done

in_ns "$NS_A" iperf3 -s -J -D -p 5301 --pidfile "$WORK/iperf-a.pid"
in_ns "$NS_C" iperf3 -s -J -D -p 5302 --pidfile "$WORK/iperf-c.pid"
sleep 0.5
PIDS+=("$(cat "$WORK/iperf-a.pid")" "$(cat "$WORK/iperf-c.pid")")

# Datagrams the receiving programs' own sockets dropped (a full buffer):
# lost after the overlay delivered them.
udp_drops() { in_ns "$1" awk '/^Udp:/ {n++; if (n == 1) for (i = 1; i <= NF; i++) k[i] = $i;
  else for (i = 1; i <= NF; i++) if (k[i] == "RcvbufErrors") print $i}' /proc/net/snmp; }
drops0_a="$(udp_drops "$NS_A")"; drops0_c="$(udp_drops "$NS_C")"
hs0=()
for i in 1 2 3; do hs0+=("$(grep -c "Received handshake response" "$WORK/node$i.log" || true)"); done

t_start="$(date +%s)"
echo "long-session: two UDP streams of $RATE ($LEN-byte datagrams) for ${SECS}s, A->C and C->A through B"
in_ns "$NS_A" iperf3 -c "$OC" -p 5302 -u -b "$RATE" -l "$LEN" -w 4M -t "$SECS" -J --get-server-output \
  >"$WORK/a2c.json" 2>"$WORK/a2c.err" &
c1=$!
in_ns "$NS_C" iperf3 -c "$OA" -p 5301 -u -b "$RATE" -l "$LEN" -w 4M -t "$SECS" -J --get-server-output \
  >"$WORK/c2a.json" 2>"$WORK/c2a.err" &
c2=$!
wait "$c1" || true
wait "$c2" || true

echo "receivers' socket-buffer drops during the run: A $(( $(udp_drops "$NS_A") - drops0_a )), C $(( $(udp_drops "$NS_C") - drops0_c ))"
hs=""
for i in 1 2 3; do
  n="$(grep -c "Received handshake response" "$WORK/node$i.log" || true)"
  hs+=" $((n - hs0[i - 1]))"
done

# Receiver-side figures from the server's own report.
fail=0
expect_pps="$(awk -v r="$RATE" -v l="$LEN" 'BEGIN {m = 1; if (r ~ /M$/) m = 1e6; if (r ~ /K$/) m = 1e3; if (r ~ /G$/) m = 1e9; sub(/[KMG]$/, "", r); printf "%d", r * m / 8 / l}')"
for dir in a2c c2a; do
  if ! jq -e '.server_output_json.end' "$WORK/$dir.json" >/dev/null 2>&1; then
    echo "$dir: no result"; cat "$WORK/$dir.err" "$WORK/$dir.json" | tail -5; fail=1; continue
  fi
  read -r sent lost ooo <<<"$(jq -r '.server_output_json.end.streams[0].udp | "\(.packets) \(.lost_packets) \(.out_of_order // 0)"' "$WORK/$dir.json")"
  # Full one-second intervals only (the last may be a fraction).
  stalls="$(jq -r --argjson half "$((expect_pps / 2))" '[.server_output_json.intervals[].sum |
    select(.seconds > 0.99 and .packets < $half)] | length' "$WORK/$dir.json")"
  slow="$(jq -r '[.server_output_json.intervals[].sum | select(.seconds > 0.99)] | sort_by(.packets) |
    .[0:3] | map("\(.packets) at \(.end | floor)s") | join(", ")' "$WORK/$dir.json")"
  frac="$(awk -v l="$lost" -v s="$sent" 'BEGIN {printf "%.6f", (s > 0) ? l / s : 1}')"
  printf "%s: %d datagrams, %d lost (%s), %d out of order; %d stalled seconds; slowest seconds (%d expected): %s\n" \
    "$dir" "$sent" "$lost" "$frac" "$ooo" "$stalls" "$expect_pps" "$slow"
  if awk -v f="$frac" -v m="$MAX_LOSS" 'BEGIN {exit !(f > m)}' || [ "$ooo" -ne 0 ] || [ "$stalls" -ne 0 ]; then
    fail=1
  fi
done
echo "handshakes completed during the run (edges 1 2 3):$hs"
# When they completed, in seconds from the start of the streams.
at="$(cat "$WORK"/node*.log | grep "Received handshake response" |
  awk '{print $3 " " $4}' | while read -r d t; do echo $(( $(date -d "${d//\//-} $t" +%s) - t_start )); done |
  awk '$1 >= 0' | sort -n | tr '\n' ' ')"
echo "handshakes at (s):${at:+ }$at"
if [ "$fail" -ne 0 ]; then
  echo "long-session: FAIL"
  exit 1
fi
echo "long-session: ok"
