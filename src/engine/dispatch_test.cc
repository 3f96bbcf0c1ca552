/*
 * Runs Decide() over tables of packets and compares each verdict with the expected one. A row goes
 * through DecideAt, which fills a PacketFacts and passes it on with a new FakeTables, a small
 * routing table that also counts lookups in the duplicate cache. The first test varies kind, role,
 * TTL, destination and neighbour with the source fixed at 1, and the second varies the source. The
 * last two cover the names of the drop reasons and the counters that add them up.
 */
#include "engine/dispatch.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "wire/header.h"

namespace bm {
namespace {

// Node 5 reaches 7 through 6 and has no route to 9.  Spread bodies whose
// first byte is 0xD0 count as seen before.
class FakeTables : public DispatchTables {
 public:
  Vertex NextHop(Vertex me, Vertex dst) override {
    auto it = next_.find(dst);
    return it == next_.end() ? NodeID_Invalid : it->second;
  }
  // True means not seen before. Nothing is remembered, so a row picks new or duplicate through its
  // first byte, and the count goes up either way. Testing for an empty body first keeps body[0]
  // from being read there.
  bool CheckNoDup(Vertex src, uint8_t usage, std::span<const uint8_t> body) override {
    dup_checks++;
    return body.empty() || body[0] != 0xD0;
  }
  int dup_checks = 0;

 private:
  // 6 maps to itself as a direct neighbour. 1 has no entry although packets arrive through it,
  // which lets the source cases tell a neighbour from a routed node.
  std::map<Vertex, Vertex> next_{{7, 6}, {6, 6}};
};

using D = DropReason;
constexpr Vertex kMe = 5;
constexpr Vertex kSpread = NodeID_Spread, kBcast = NodeID_Broadcast, kSuper = NodeID_SuperNode;

struct Case {
  const char* name;
  NodeRole role;
  // A plain byte, so rows can feed kinds such as 3 and 200, which must end in kInvalidKind.
  uint8_t usage;
  // Limits relaying only. At 1 a packet is still relayed and leaves with 0; at 0 the relay is
  // dropped, but local delivery or processing goes ahead.
  uint8_t ttl;
  Vertex dst;
  // The neighbour that handed the packet over, not its source. With the source fixed at 1, the
  // ServerUpdate rows show that the super node is recognised by this field.
  Vertex from;
  size_t body_len;
  bool dup_body;
  // Expected.
  bool deliver;
  bool process;
  RelayKind relay;
  // Compared only when relay is Uni; the other rows put X here as a filler.
  Vertex next_hop;
  // Relaying and local delivery can fail separately, so a row may list two reasons: the 4-byte
  // broadcast with TTL 0 expects both kTTLExpired and kFrameTooShort.
  std::vector<DropReason> drops;
};

constexpr NodeRole E = NodeRole::kEdge, S = NodeRole::kSuper;
constexpr RelayKind No = RelayKind::kNone, Uni = RelayKind::kUnicast, Tree = RelayKind::kBroadcast,
                    Flood = RelayKind::kSpread;
constexpr Vertex X = NodeID_Invalid;

// Decide() at node 5 (an edge) or at the super node, for a packet from
// `src` to `dst` that came through neighbour `from`.
Verdict DecideAt(NodeRole role, uint8_t usage, uint8_t ttl, Vertex src, Vertex dst, Vertex from,
                 std::span<const uint8_t> body, FakeTables& tables) {
  // The super node goes by its reserved ID, so in S rows a packet for kSuper is addressed to the
  // deciding node itself.
  const Vertex me = role == S ? kSuper : kMe;
  return Decide(PacketFacts{role, me, usage, ttl, src, dst, from, body}, tables);
}

const Case kCases[] = {
    // clang-format off
    // name, role, usage, ttl, dst, from, body, dup | deliver, process, relay, next, drops
    {"frame to me",                     E, NormalPacket,  3, kMe,     1,      64, false, true,  false, No,    X, {}},
    {"frame relayed",                   E, NormalPacket,  3, 7,       1,      64, false, false, false, Uni,   6, {}},
    {"frame relayed with ttl 1",        E, NormalPacket,  1, 7,       1,      64, false, false, false, Uni,   6, {}},
    {"frame with ttl 0",                E, NormalPacket,  0, 7,       1,      64, false, false, false, No,    X, {D::kTTLExpired}},
    {"frame without route",             E, NormalPacket,  3, 9,       1,      64, false, false, false, No,    X, {D::kNoRoute}},
    {"frame broadcast",                 E, NormalPacket,  3, kBcast,  1,      64, false, true,  false, Tree,  X, {}},
    {"broadcast ttl 0",                 E, NormalPacket,  0, kBcast,  1,      64, false, true,  false, No,    X, {D::kTTLExpired}},
    // Frames are never flooded: the send path does not produce them, so
    // one arriving for NodeID_Spread is refused whole, before the cache.
    {"frame spread",                    E, NormalPacket,  3, kSpread, 1,      64, false, false, false, No,    X, {D::kSpreadKindRefused}},
    {"frame spread again",              E, NormalPacket,  3, kSpread, 1,      64, true,  false, false, No,    X, {D::kSpreadKindRefused}},
    {"register spread",                 E, Register,      3, kSpread, 1,      20, false, false, false, No,    X, {D::kSpreadKindRefused}},
    {"update spread",                   E, ServerUpdate,  3, kSpread, kSuper, 20, false, false, false, No,    X, {D::kSpreadKindRefused}},
    {"report spread",                   E, PongPacket,    3, kSpread, 1,      20, false, false, true,  Flood, X, {}},
    {"ping spread",                     E, PingPacket,    0, kSpread, 1,      20, false, false, true,  No,    X, {D::kTTLExpired}},
    // Tables that disagree: our next hop toward 7 is 6, the neighbour the
    // packet came from.  Relaying it back would bounce it until its TTL ran out.
    {"frame back to its sender",        E, NormalPacket,  3, 7,       6,      64, false, false, false, No,    X, {D::kReturnToSender}},
    {"control back to its sender",      E, QueryPeer,     3, 7,       6,      20, false, false, false, No,    X, {D::kReturnToSender}},
    {"frame to super id",               E, NormalPacket,  3, kSuper,  1,      64, false, false, false, No,    X, {D::kNotForThisNode}},
    {"frame to invalid id",             E, NormalPacket,  3, X,       1,      64, false, false, false, No,    X, {D::kNotForThisNode}},
    {"12-byte frame",                   E, NormalPacket,  3, kMe,     1,      12, false, false, false, No,    X, {D::kFrameTooShort}},
    {"13-byte frame",                   E, NormalPacket,  3, kMe,     1,      13, false, true,  false, No,    X, {}},
    {"12-byte broadcast still relayed", E, NormalPacket,  3, kBcast,  1,      12, false, false, false, Tree,  X, {D::kFrameTooShort}},
    {"short broadcast ttl 0",           E, NormalPacket,  0, kBcast,  1,      4,  false, false, false, No,    X, {D::kTTLExpired, D::kFrameTooShort}},
    {"ping to me",                      E, PingPacket,    0, kMe,     1,      20, false, false, true,  No,    X, {}},
    {"ping relayed",                    E, PingPacket,    3, 7,       1,      20, false, false, false, Uni,   6, {}},
    {"query spread",                    E, QueryPeer,     3, kSpread, 1,      20, false, false, true,  Flood, X, {}},
    {"query spread again",              E, QueryPeer,     3, kSpread, 1,      20, true,  false, false, No,    X, {D::kDuplicate}},
    {"peer list broadcast",             E, BroadcastPeer, 3, kBcast,  1,      20, false, false, true,  Tree,  X, {}},
    {"register on an edge",             E, Register,      3, kMe,     1,      20, false, false, false, No,    X, {D::kNotForThisNode}},
    {"update not from super",           E, ServerUpdate,  3, kMe,     1,      20, false, false, false, No,    X, {D::kNotFromSuper}},
    {"update from super",               E, ServerUpdate,  0, kMe,     kSuper, 20, false, false, true,  No,    X, {}},
    {"update to super id",              E, ServerUpdate,  0, kSuper,  kSuper, 20, false, false, true,  No,    X, {}},
    {"update for another edge",         E, ServerUpdate,  3, 7,       kSuper, 20, false, false, false, Uni,   6, {}},
    {"keepalive kind",                  E, 3,             3, kMe,     1,      20, false, false, false, No,    X, {D::kInvalidKind}},
    {"unknown kind",                    E, 200,           3, kMe,     1,      20, false, false, false, No,    X, {D::kInvalidKind}},
    {"super: register",                 S, Register,      0, kSuper,  1,      20, false, false, true,  No,    X, {}},
    {"super: report",                   S, PongPacket,    0, kSuper,  1,      20, false, false, true,  No,    X, {}},
    {"super: ping",                     S, PingPacket,    0, kSuper,  1,      20, false, false, false, No,    X, {D::kSuperUnsupportedKind}},
    {"super: frame",                    S, NormalPacket,  3, kSuper,  1,      64, false, false, false, No,    X, {D::kSuperUnsupportedKind}},
    {"super: report elsewhere",         S, PongPacket,    0, 2,       1,      20, false, false, false, No,    X, {D::kSuperInvalidDst}},
    {"super: spread register",          S, Register,      3, kSpread, 1,      20, false, false, false, No,    X, {D::kSuperInvalidDst}},
    {"super: unknown kind",             S, 200,           0, kSuper,  1,      20, false, false, false, No,    X, {D::kInvalidKind}},
    // clang-format on
};

TEST(DispatchTest, Decide) {
  for (const Case& c : kCases) {
    FakeTables tables;
    std::vector<uint8_t> body(c.body_len, 0x11);
    // FakeTables takes this byte as seen before, while the 0x11 fill counts as new. A row that
    // sets dup_body needs a body_len of at least 1.
    if (c.dup_body) body[0] = 0xD0;
    const Verdict v = DecideAt(c.role, c.usage, c.ttl, /*src=*/1, c.dst, c.from, body, tables);
    EXPECT_EQ(v.deliver, c.deliver) << c.name;
    EXPECT_EQ(v.process, c.process) << c.name;
    EXPECT_EQ(v.relay, c.relay) << c.name;
    if (c.relay == Uni) {
      EXPECT_EQ(v.next_hop, c.next_hop) << c.name;
    }
    if (c.relay != No) {
      // A relay costs one hop, so 3 goes out as 2. No row expects a relay at TTL 0, so the
      // subtraction stays at zero or above.
      EXPECT_EQ(v.relay_ttl, c.ttl - 1) << c.name;
    }
    // Building the expected set through Drop compares whole sets: a missing reason fails just as
    // an extra one does, and the order within a row does not matter.
    Verdict want;
    for (DropReason r : c.drops) want.Drop(r);
    EXPECT_EQ(v.drops, want.drops) << c.name;
    // Only spread packets of the flooded kinds consult (and fill) the
    // duplicate cache.
    const bool flooded_kind = c.usage == PingPacket || c.usage == PongPacket ||
                              c.usage == QueryPeer || c.usage == BroadcastPeer;
    // The whole && chain is the condition of ?:. The spread ping with TTL 0 still expects 1, so
    // the cache is consulted even when the packet will not be relayed.
    EXPECT_EQ(tables.dup_checks, c.dst == kSpread && c.role == E && flooded_kind ? 1 : 0) << c.name;
  }
}

// Sources: reserved IDs and this node's own are forged, whatever the
// packet; MACs are learnt only against sources the node can route to.
TEST(DispatchTest, Sources) {
  struct SrcCase {
    const char* name;
    NodeRole role;
    uint8_t usage;
    Vertex src, dst, from;
    bool forged, deliver, learn;
  };
  // A source is learnt when it is the neighbour itself, like 1, or has a route, like 7, even
  // though 7 arrives through 1 and not through its next hop 6. 9 is neither, so its frames are
  // delivered without learning. The super ID is forged when it comes through 1 and accepted
  // through the super node.
  const SrcCase cases[] = {
      {"own id", E, NormalPacket, kMe, kMe, 1, true, false, false},
      {"own id broadcast", E, NormalPacket, kMe, kBcast, 1, true, false, false},
      {"broadcast id", E, NormalPacket, kBcast, kMe, 1, true, false, false},
      {"spread id", E, PongPacket, kSpread, kSpread, 1, true, false, false},
      {"invalid id", E, NormalPacket, X, kBcast, 1, true, false, false},
      {"super id from an edge", E, NormalPacket, kSuper, kMe, 1, true, false, false},
      {"super id from the super node", E, ServerUpdate, kSuper, kMe, kSuper, false, false, false},
      {"super: own id from an edge", S, Register, kSuper, kSuper, 1, true, false, false},
      {"the neighbour itself", E, NormalPacket, 1, kMe, 1, false, true, true},
      {"routed source", E, NormalPacket, 7, kBcast, 1, false, true, true},
      {"unknown source", E, NormalPacket, 9, kMe, 1, false, true, false},
      {"unknown source broadcast", E, NormalPacket, 9, kBcast, 1, false, true, false},
  };
  for (const SrcCase& c : cases) {
    FakeTables tables;
    const std::vector<uint8_t> body(64, 0x11);
    const Verdict v = DecideAt(c.role, c.usage, 3, c.src, c.dst, c.from, body, tables);
    EXPECT_EQ(v.Dropped(D::kForgedSource), c.forged) << c.name;
    // A forged source stops everything else. The zero count matters for the spread ID row, whose
    // kind and destination would otherwise reach the cache: the source check has to come first, or
    // a forged packet could fill it.
    if (c.forged) {
      EXPECT_FALSE(v.deliver || v.process || v.relay != No) << c.name;
      EXPECT_EQ(tables.dup_checks, 0) << c.name;
    }
    EXPECT_EQ(v.deliver, c.deliver) << c.name;
    EXPECT_EQ(v.learn, c.learn) << c.name;
  }
}

// Walks the reasons by number, so they must run from 0 to kDropReasonCount - 1 without gaps, each
// with a name of its own.
TEST(DispatchTest, DropReasonsHaveDistinctNames) {
  std::set<std::string> names;
  for (size_t i = 0; i < kDropReasonCount; i++) {
    std::string n = DropReasonName(static_cast<DropReason>(i));
    EXPECT_NE(n, "unknown") << i;
    EXPECT_TRUE(names.insert(n).second) << n;
  }
  EXPECT_LE(kDropReasonCount, 32u);  // one bit each in Verdict::drops
}

// AddAll counts each reason in a verdict's bit set once, and Add counts a single one. kTTLExpired
// comes in both ways and ends at 2, while kDuplicate is not added and stays 0.
TEST(DispatchTest, CountersAddEveryReasonOfAVerdict) {
  DropCounters c;
  Verdict v;
  v.Drop(D::kTTLExpired);
  v.Drop(D::kFrameTooShort);
  c.AddAll(v.drops);
  c.Add(D::kTTLExpired);
  c.Add(D::kNextHopNotPeer);
  EXPECT_EQ(c.Get(D::kTTLExpired), 2u);
  EXPECT_EQ(c.Get(D::kFrameTooShort), 1u);
  EXPECT_EQ(c.Get(D::kNextHopNotPeer), 1u);
  EXPECT_EQ(c.Get(D::kDuplicate), 0u);
}

}  // namespace
}  // namespace bm
