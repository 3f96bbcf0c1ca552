# The super-node variant of the demo, sourced by demo.sh (`demo.sh super`)
# after the build.  Uses in_ns, step, PIDS, WORK and BIN from there.
#
#   edge A, edge B, edge C --- bridge in the hub namespace: the super node
#
# Generates the files with `-mode gencfg -cfgmode super`, starts the super
# node and three edges, shows their registration and the next-hop table
# through the management API, pings and measures between the edges, adds
# a fourth edge through the management API and starts it from the file the
# API returns, changes a parameter, and deletes the fourth edge again.

cmake --build "$BUILD" -j 4 --target brindlemarctl >/dev/null

NS_H="bmH$SUF"
NS_D="bmD$SUF"
SPORT=3457
HUB=10.202.0.1
superdemo_down() {
  netdemo_down
  # The super node and edge D run under a backgrounded in_ns, whose
  # subshell is what PIDS holds: stop whatever still runs in these two.
  for ns in "$NS_H" "$NS_D"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
}
trap superdemo_down EXIT

api() { in_ns "$NS_H" curl -s -m 5 "http://127.0.0.1:$SPORT/bm_api$1" "${@:2}"; }

step "Network: three edge namespaces and a hub namespace joined by a bridge"
ip netns add "$NS_H"
in_ns "$NS_H" ip link set lo up
in_ns "$NS_H" ip link add br0 type bridge
in_ns "$NS_H" ip addr add "$HUB/24" dev br0
in_ns "$NS_H" ip link set br0 up
i=0
for ns in "$NS_A" "$NS_B" "$NS_C" "$NS_D"; do
  i=$((i + 1))
  ip netns add "$ns"
  in_ns "$ns" ip link set lo up
  ip link add "eth0" netns "$ns" type veth peer name "h$i" netns "$NS_H"
  in_ns "$NS_H" ip link set "h$i" master br0
  in_ns "$NS_H" ip link set "h$i" up
  in_ns "$ns" ip addr add "10.202.0.$((10 + i))/24" dev eth0
  in_ns "$ns" ip link set eth0 up
done

step "Generating the super node's and the edges' files"
cat >"$WORK/network.yaml" <<YAML
Config output dir: out
ConfigTemplate for super node: ""
ConfigTemplate for edge node: ""
Network name: demo
Super Node:
  Listen port: $SPORT
  EdgeAPI prefix: /bm_api
  Endpoint(IPv4)(optional): $HUB
  Endpoint(IPv6)(optional): ""
  Endpoint(EdgeAPI): http://$HUB:$SPORT/bm_api
Edge Node:
  Node IDs: "[1~3]"
  MacAddress prefix: ""
  IPv4 range: 10.145.0.0/24
  IPv6 range: ""
  IPv6 LL range: ""
YAML
(cd "$WORK" && "$BIN" -mode gencfg -cfgmode super -config "$WORK/network.yaml")
SUPER="$WORK/out/demo_super.yaml"
# Quicker timers than the generated ones, so the demo shows changes at once.
sed -i -e 's/^HttpPostInterval: .*/HttpPostInterval: 3/' -e 's/^SendPingInterval: .*/SendPingInterval: 2/' \
  -e 's/^PeerAliveTimeout: .*/PeerAliveTimeout: 20/' "$SUPER"
for f in "$WORK"/out/demo_edge*.yaml; do sed -i 's/UseNTP: true/UseNTP: false/' "$f"; done
pw() { sed -n "s/^  $1: \"\\(.*\\)\"/\\1/p" "$SUPER"; }

step "Starting the super node and the edges (logs in $WORK)"
in_ns "$NS_H" "$BIN" -mode super -config "$SUPER" -no-uapi >"$WORK/super.log" 2>&1 &
PIDS+=("$!")
sleep 1
i=0
for ns in "$NS_A" "$NS_B" "$NS_C"; do
  i=$((i + 1))
  in_ns "$ns" "$BIN" -mode edge -config "$WORK/out/demo_edge$i.yaml" -no-uapi >"$WORK/edge$i.log" 2>&1 &
  PIDS+=("$!")
done

step "Registration: the edges' last-seen times in the state report"
for _ in $(seq 30); do
  state="$(api "/manage/super/state?Password=$(pw ShowState)")"
  [ "$(grep -o '"LastSeen":"0001' <<<"$state" | wc -l)" = 0 ] && break
  sleep 1
done
python3 -c 'import json,sys; s=json.load(sys.stdin); [print("node", k, v["Name"], "last seen", v["LastSeen"]) for k, v in s["PeerInfo"].items()]' <<<"$state"

step "Overlay: ping between the edges"
ok=0
for _ in $(seq 40); do
  if in_ns "$NS_A" ping -c 1 -W 1 10.145.0.3 >/dev/null 2>&1; then ok=1; break; fi
done
[ "$ok" = 1 ] || { echo "no answer from edge 3" >&2; exit 1; }
in_ns "$NS_A" ping -c 3 -i 0.2 10.145.0.2

step "The next-hop table the super node computed from the edges' reports"
for _ in $(seq 20); do
  state="$(api "/manage/super/state?Password=$(pw ShowState)")"
  grep -q '"NhTable":{"' <<<"$state" && break
  sleep 1
done
python3 -c 'import json,sys; s=json.load(sys.stdin); print(json.dumps(s["NhTable"], indent=1))' <<<"$state"

step "iperf3 TCP, edge 1 to edge 2 (2 s)"
in_ns "$NS_B" iperf3 -s -1 -B 10.145.0.2 >/dev/null 2>&1 &
PIDS+=("$!")
sleep 0.5
in_ns "$NS_A" iperf3 -c 10.145.0.2 -t 2 -f m | grep -E "sender|receiver"

step "Management API: add edge 4 and start it from the file the API returns"
PRIV4="$("$(dirname "$BIN")/brindlemarctl" genkey)"
PUB4="$("$(dirname "$BIN")/brindlemarctl" pubkey <<<"$PRIV4")"
api "/manage/peer/add?Password=$(pw AddPeer)" --data-urlencode "NodeID=4" \
  --data-urlencode "Name=demo4" --data-urlencode "AdditionalCost=0" \
  --data-urlencode "SkipLocalIP=false" --data-urlencode "PubKey=$PUB4" >"$WORK/edge4.yaml"
sed -i -e "s|Your_Private_Key|$PRIV4|" -e 's/UseNTP: true/UseNTP: false/' \
  -e "s|EndpointV4: .*|EndpointV4: \"$HUB:$SPORT\"|" -e 's|EndpointV6: .*|EndpointV6: ""|' \
  -e "s|EndpointEdgeAPIUrl: .*|EndpointEdgeAPIUrl: \"http://$HUB:$SPORT/bm_api\"|" \
  -e "s|PubKeyV4: .*|$(grep -m1 'PubKeyV4:' "$WORK/out/demo_edge1.yaml" | sed 's/^ *//')|" \
  -e "s|IPv4CIDR: .*|IPv4CIDR: \"10.145.0.0/24\"|" "$WORK/edge4.yaml"
in_ns "$NS_D" "$BIN" -mode edge -config "$WORK/edge4.yaml" -no-uapi >"$WORK/edge4.log" 2>&1 &
EDGE4=$!
PIDS+=("$EDGE4")
ok=0
for _ in $(seq 40); do
  if in_ns "$NS_D" ping -c 1 -W 1 10.145.0.1 >/dev/null 2>&1; then ok=1; break; fi
done
[ "$ok" = 1 ] && echo "edge 4 reaches edge 1 over the overlay" || echo "edge 4 did not come up (see $WORK/edge4.log)"

step "Management API: a new probe interval for every edge"
api "/manage/super/update?Password=$(pw UpdateSuper)" --data "SendPingInterval=3"

step "Management API: delete edge 4 (it is told and stops)"
api "/manage/peer/del?Password=$(pw DelPeer)&NodeID=4"
echo
for _ in $(seq 50); do kill -0 "$EDGE4" 2>/dev/null || break; sleep 0.1; done
grep -m1 "Shutdown:" "$WORK/edge4.log" || true

step "Done; cleaning up"
