#!/usr/bin/env bash
# The brindlemar demo: a three-node overlay in network namespaces.
#
#   A --- B --- C     underlay: two veth links; B does not forward IP
#
# Sets the machine up (only the packages building and running need), builds
# the program in build-demo/, generates the three edge files from a
# distance matrix, starts the edges on TAP interfaces, pings C from A (the
# overlay relays through B), measures a TCP stream with iperf3, shows what
# B's control socket reports, and removes everything again, also when
# interrupted.  Needs root.
#
#   bash scripts/demo.sh        static network (next hops from the files)
#   bash scripts/demo.sh p2p    P2P network: the edges probe each other,
#                               flood their latency reports, learn peers and
#                               compute their own next hops, which it shows
#   bash scripts/demo.sh super  super-node network: a super node and three
#                               edges; registration, the table the super
#                               node computes and pushes, and its management
#                               API (scripts/demo-super.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

VARIANT="${1:-static}"
case "$VARIANT" in
  static | p2p | super) ;;
  *)
    echo "usage: bash scripts/demo.sh [static|p2p|super]" >&2
    exit 2
    ;;
esac
export NETDEMO_CFGMODE="$VARIANT"

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root (network namespaces and TAP devices)" >&2
  exit 1
fi

# Only what building and running the demo needs; no test tools.
bash scripts/setup.sh demo
BUILD="${BM_BUILD_DIR:-build-demo}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBM_BUILD_TESTS=OFF -DBM_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target brindlemar
BIN="$ROOT/$BUILD/brindlemar"

# shellcheck source=scripts/netdemo-lib.sh
source scripts/netdemo-lib.sh
trap netdemo_down EXIT
trap 'exit 130' INT TERM

step() { printf '\n=== %s\n' "$*"; }

# `demo.sh super`: the super-node variant.
if [ "$VARIANT" = super ]; then
  # shellcheck source=scripts/demo-super.sh
  source scripts/demo-super.sh
  exit 0
fi

step "Generating the edge files from the distance matrix"
netdemo_topology
netdemo_gencfg

step "Starting the three edges (logs in $WORK)"
netdemo_start_edges
in_ns "$NS_A" ip -br addr show dev tap1

step "Underlay: A cannot reach C directly"
if in_ns "$NS_A" ping -c 1 -W 1 "$C_IP" >/dev/null 2>&1; then
  echo "unexpected: the underlay forwards" >&2
  exit 1
fi
echo "ping $C_IP from A: no route (as intended)"

step "Overlay: ping C ($OC) from A, relayed by B"
ok=0
for _ in $(seq 30); do
  if in_ns "$NS_A" ping -c 1 -W 1 "$OC" >/dev/null 2>&1; then ok=1; break; fi
done
[ "$ok" = 1 ] || { echo "no answer from C over the overlay" >&2; exit 1; }
in_ns "$NS_A" ping -c 5 -i 0.2 "$OC"

if [ "$VARIANT" = p2p ]; then
  step "P2P: next hops each node computed from the measured latencies"
  # Each node logs its row when it changes (checked every
  # TimeoutCheckInterval, 5 s in the generated files).
  for i in 1 2 3; do
    for _ in $(seq 100); do
      grep -q "Internal: Next hops of" "$WORK/node$i.log" && break
      sleep 0.2
    done
    grep "Internal: Next hops of" "$WORK/node$i.log" | tail -1 || echo "node $i: no table yet"
  done
  step "P2P: peers A learnt through discovery (A's control socket)"
  uapi_request "$WORK/uapi/demo1.sock" 'get=1\n\n' | grep -E '^(public_key|endpoint)=' || true
  grep -E "Control: Add new peer" "$WORK/node1.log" || echo "(none)"
fi

step "iperf3 TCP, A to C through B (3 s)"
in_ns "$NS_C" iperf3 -s -1 -B "$OC" >/dev/null 2>&1 &
PIDS+=("$!")
sleep 0.5
in_ns "$NS_A" iperf3 -c "$OC" -t 3 -f m | grep -E "sender|receiver"

step "B's control socket (get=1)"
uapi_request "$WORK/uapi/demo2.sock" 'get=1\n\n' | sed -E 's/^(private_key=).*/\1(hidden)/'

step "Done; cleaning up"
