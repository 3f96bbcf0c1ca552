// The receive path's view of arbitrary bytes: the datagram classifier on
// the whole input, then the dispatch decision for a packet built from it
// (role, node IDs, kind, TTL, a small next-hop table, the body), with a
// real duplicate cache, and the frame dissector on the body.  Besides "no
// crash, no read outside the input", every verdict must keep the rules the
// receive path relies on:
//   - a forged source or an invalid kind stops everything;
//   - only NormalPacket frames longer than 12 bytes, addressed to this node
//     or flooded, are delivered, and only by an edge; a MAC is learnt only
//     with a delivery;
//   - a unicast relay has a next hop that is neither missing nor the
//     neighbour the packet came from, and every relay needs TTL > 0 and
//     lowers it by one;
//   - only the flooded kinds are spread, and a repeat is not;
//   - a super node only processes registrations and reports sent to it;
//   - something that is neither delivered, processed nor relayed says why.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/dispatch.h"
#include "engine/dissect.h"
#include "engine/dup_cache.h"
#include "wire/header.h"

using namespace bm;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// Next hops from a four-entry table taken from the input; everything else
// has no route.
class Tables : public DispatchTables {
 public:
  Vertex dst[4] = {}, hop[4] = {};
  DupCache dup{std::chrono::seconds(10)};
  Vertex NextHop(Vertex, Vertex d) override {
    for (int i = 0; i < 4; i++) {
      if (dst[i] == d) return hop[i];
    }
    return NodeID_Invalid;
  }
  bool CheckNoDup(Vertex src, uint8_t usage, std::span<const uint8_t> body) override {
    return dup.CheckNoDup(src, usage, body.data(), body.size());
  }
};

// The IDs a test case may name: small ones collide often with each other,
// and the reserved ones are always in reach.
Vertex PickVertex(uint8_t b) {
  static constexpr Vertex kSpecial[4] = {NodeID_Broadcast, NodeID_Spread, NodeID_SuperNode,
                                         NodeID_Invalid};
  return (b & 0x80) ? kSpecial[b & 3] : static_cast<Vertex>(b & 7);
}

bool Flooded(uint8_t usage) {
  return usage == PingPacket || usage == PongPacket || usage == QueryPeer || usage == BroadcastPeer;
}

void CheckClassifier(const uint8_t* p, size_t n) {
  DatagramKind k = ClassifyDatagram(p, n);
  if (n < MinMessageSize) {
    Require(k == DatagramKind::kDiscard);
    return;
  }
  switch (k) {
    case DatagramKind::kInitiation:
      Require(p[0] == MessageInitiationType && n == MessageInitiationSize);
      break;
    case DatagramKind::kResponse:
      Require(p[0] == MessageResponseType && n == MessageResponseSize);
      break;
    case DatagramKind::kCookieReply:
      Require(p[0] == MessageCookieReplyType && n == MessageCookieReplySize);
      break;
    case DatagramKind::kTransport:
      Require(p[0] >= MessageTransportType);
      (void)TransportReceiver(p);
      (void)TransportCounter(p);
      break;
    case DatagramKind::kDiscard:
      Require(p[0] <= MessageCookieReplyType);
      break;
  }
}

void CheckVerdict(const PacketFacts& p, const Verdict& v, bool repeat) {
  const bool moved = v.deliver || v.process || v.relay != RelayKind::kNone;
  if (!moved) Require(v.drops != 0);
  Require(!v.learn || v.deliver);
  if (!IsValid_BmType(p.usage) || v.Dropped(DropReason::kForgedSource)) {
    Require(!moved);
  }
  if (p.src == p.me) Require(!moved);
  if (v.deliver) {
    Require(p.role == NodeRole::kEdge && p.usage == NormalPacket && p.body.size() > 12);
    Require(p.dst == p.me || p.dst == NodeID_Spread || p.dst == NodeID_Broadcast);
  }
  if (v.relay != RelayKind::kNone) {
    Require(p.role == NodeRole::kEdge && p.ttl > 0 && v.relay_ttl == p.ttl - 1);
  }
  if (v.relay == RelayKind::kUnicast) {
    Require(v.next_hop != NodeID_Invalid && v.next_hop != p.from);
    Require(p.dst < NodeID_Special && p.dst != p.me);
  }
  if (v.relay == RelayKind::kSpread) Require(Flooded(p.usage) && !repeat);
  if (p.dst == NodeID_Spread && !Flooded(p.usage)) Require(!moved);
  if (v.process && p.role == NodeRole::kSuper) {
    Require((p.usage == Register || p.usage == PongPacket) && p.dst == NodeID_SuperNode);
  }
  if (v.process && p.usage == ServerUpdate) Require(p.from == NodeID_SuperNode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckClassifier(data, size);
  // Layout: flags, me, src, dst, from, usage, ttl, 4 table entries (dst,
  // hop), then the body.
  constexpr size_t kFacts = 7 + 8;
  if (size < kFacts) return 0;
  static Tables tables;  // the duplicate cache persists, as in a node
  for (int i = 0; i < 4; i++) {
    tables.dst[i] = PickVertex(data[7 + 2 * i]);
    tables.hop[i] = PickVertex(data[8 + 2 * i]);
  }
  PacketFacts p{};
  p.role = (data[0] & 1) ? NodeRole::kSuper : NodeRole::kEdge;
  p.me = PickVertex(data[1]) & 7;  // a node's own ID is never reserved
  p.src = PickVertex(data[2]);
  p.dst = PickVertex(data[3]);
  p.from = PickVertex(data[4]);
  p.usage = data[5] % 12;
  p.ttl = data[6];
  p.body = std::span<const uint8_t>(data + kFacts, size - kFacts);

  Verdict v = Decide(p, tables);
  CheckVerdict(p, v, false);
  // The same packet again: a spread copy must now count as a repeat.
  if (v.relay == RelayKind::kSpread) {
    Verdict again = Decide(p, tables);
    CheckVerdict(p, again, true);
    Require(again.Dropped(DropReason::kDuplicate));
  }
  std::string text = DissectFrame(p.body.data(), p.body.size());
  Require(!text.empty() && text.back() == '\n');
  return 0;
}
