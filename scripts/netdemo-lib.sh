# Shared by scripts/demo.sh and scripts/bench-tunnel.sh: a three-node line
# of network namespaces, A - B - C, with one brindlemar edge in each.
# A and C reach each other only through B (B does not forward IP), so every
# overlay packet between them is relayed by B's edge.
#
# Usage: source this file, set BIN, then call netdemo_up; netdemo_down runs
# on exit (also when interrupted).

SUF="${SUF:-$$}"
NS_A="bmA$SUF"
NS_B="bmB$SUF"
NS_C="bmC$SUF"
WORK="$(mktemp -d /tmp/bm-demo-XXXXXX)"
PIDS=()

# Underlay addresses.  B answers on one address (on its loopback) that both
# neighbours route to over their own link.
A_IP=10.201.1.1
B_IP=10.201.0.2
C_IP=10.201.2.3
PORT=3456
# Overlay addresses (the TAP backend derives them from the node ID).
OA=10.144.0.1
OB=10.144.0.2
OC=10.144.0.3

in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

netdemo_down() {
  set +e
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  # Whatever still runs in the namespaces (a child of a backgrounded
  # subshell is not in PIDS) is stopped before they are removed.
  for ns in "$NS_A" "$NS_B" "$NS_C"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$WORK"
}

netdemo_topology() {
  for ns in "$NS_A" "$NS_B" "$NS_C"; do
    ip netns add "$ns"
    in_ns "$ns" ip link set lo up
  done
  ip link add veth-ab netns "$NS_A" type veth peer name veth-ba netns "$NS_B"
  ip link add veth-bc netns "$NS_B" type veth peer name veth-cb netns "$NS_C"
  in_ns "$NS_A" ip addr add "$A_IP/24" dev veth-ab
  in_ns "$NS_B" ip addr add 10.201.1.2/24 dev veth-ba
  in_ns "$NS_B" ip addr add 10.201.2.2/24 dev veth-bc
  in_ns "$NS_C" ip addr add "$C_IP/24" dev veth-cb
  in_ns "$NS_B" ip addr add "$B_IP/32" dev lo
  in_ns "$NS_A" ip link set veth-ab up
  in_ns "$NS_B" ip link set veth-ba up
  in_ns "$NS_B" ip link set veth-bc up
  in_ns "$NS_C" ip link set veth-cb up
  in_ns "$NS_A" ip route add "$B_IP/32" dev veth-ab
  in_ns "$NS_C" ip route add "$B_IP/32" dev veth-cb
  in_ns "$NS_B" sysctl -q -w net.ipv4.ip_forward=0
}

# Writes the generator input and generates the three edge files in
# $WORK/out with `brindlemar -mode gencfg -cfgmode $NETDEMO_CFGMODE`
# ("static" unless set; "p2p" for edges that measure and route themselves).
netdemo_gencfg() {
  cat >"$WORK/network.yaml" <<YAML
Config output dir: ./out
ConfigTemplate for edge node: ""
Network name: demo
Edge Node:
  MacAddress prefix: ""
  IPv4 range: 10.144.0.0/24
  IPv6 range: ""
  IPv6 LL range: ""
Edge Nodes:
  1:
    Endpoint(optional): $A_IP:$PORT
  2:
    Endpoint(optional): $B_IP:$PORT
  3:
    Endpoint(optional): $C_IP:$PORT
Distance matrix for all nodes: |-
  X 1 2 3
  1 0 0.5 Inf
  2 0.5 0 0.5
  3 Inf 0.5 0
YAML
  (cd "$WORK" && "$BIN" -mode gencfg -cfgmode "${NETDEMO_CFGMODE:-static}" -config "$WORK/network.yaml")
}

# Starts one edge per namespace (log in $WORK/<node>.log, control sockets in
# $WORK/uapi) and waits until the overlay addresses are on the interfaces.
netdemo_start_edges() {
  local i ns
  local nss=("$NS_A" "$NS_B" "$NS_C")
  for i in 1 2 3; do
    ns="${nss[$((i - 1))]}"
    BM_UAPI_DIR="$WORK/uapi" ip netns exec "$ns" "$BIN" -mode edge -config "$WORK/out/demo_edge$i.yaml" \
      >"$WORK/node$i.log" 2>&1 &
    PIDS+=("$!")
  done
  local ips=("$OA" "$OB" "$OC")
  for i in 0 1 2; do
    for _ in $(seq 100); do
      in_ns "${nss[$i]}" ip -4 addr show | grep -q "${ips[$i]}/" && break
      if ! kill -0 "${PIDS[$i]}" 2>/dev/null; then
        echo "edge $((i + 1)) stopped:" >&2
        cat "$WORK/node$((i + 1)).log" >&2
        return 1
      fi
      sleep 0.1
    done
  done
}

netdemo_up() {
  netdemo_topology
  netdemo_gencfg
  netdemo_start_edges
}

# Sends one request to a node's control socket and prints the reply.
uapi_request() {
  local sock="$1" req="$2"
  printf '%b' "$req" | socat -t 2 - "UNIX-CONNECT:$sock"
}
