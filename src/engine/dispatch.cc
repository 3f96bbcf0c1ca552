/*
 * Turns the facts about one packet into a Verdict and keeps the per-reason drop counts. Decide()
 * rejects bad kinds and sources before any table is consulted, then branches on the node's role.
 * On an edge, delivery and processing are settled first, then the relay, and later steps may take
 * back what earlier ones granted. The order matters because CheckNoDup records the packets it is
 * asked about.
 */
#include "engine/dispatch.h"

#include "wire/header.h"

namespace bm {

const char* DropReasonName(DropReason r) {
  // Without a default case, a compiler that checks enum switches can report a reason that has no
  // name yet; values outside the enum reach the return below.
  switch (r) {
    case DropReason::kUnknownReceiver:
      return "unknown_receiver";
    case DropReason::kKeypairExpired:
      return "keypair_expired";
    case DropReason::kPeerNotRunning:
      return "peer_not_running";
    case DropReason::kQueueFull:
      return "queue_full";
    case DropReason::kDecryptFailed:
      return "decrypt_failed";
    case DropReason::kReplayed:
      return "replayed";
    case DropReason::kShortHeader:
      return "short_header";
    case DropReason::kInvalidKind:
      return "invalid_kind";
    case DropReason::kSuperUnsupportedKind:
      return "super_unsupported_kind";
    case DropReason::kSuperInvalidDst:
      return "super_invalid_dst";
    case DropReason::kNotFromSuper:
      return "not_from_super";
    case DropReason::kDuplicate:
      return "duplicate";
    case DropReason::kNoRoute:
      return "no_route";
    case DropReason::kTTLExpired:
      return "ttl_expired";
    case DropReason::kNotForThisNode:
      return "not_for_this_node";
    case DropReason::kFrameTooShort:
      return "frame_too_short";
    case DropReason::kForgedSource:
      return "forged_source";
    case DropReason::kSpreadKindRefused:
      return "spread_kind_refused";
    case DropReason::kReturnToSender:
      return "return_to_sender";
    case DropReason::kNextHopNotPeer:
      return "next_hop_not_peer";
    case DropReason::kCookieReplyLimited:
      return "cookie_reply_limited";
  }
  return "unknown";
}

// Bit i of the mask bumps counter i, so one packet can count under several reasons: drops = 5
// (binary 101) adds one to counters 0 and 2. Bits at or beyond kDropReasonCount are ignored.
void DropCounters::AddAll(uint32_t drops) {
  for (size_t i = 0; drops != 0 && i < kDropReasonCount; i++, drops >>= 1) {
    if (drops & 1) n_[i].fetch_add(1, std::memory_order_relaxed);
  }
}

namespace {

// A source no honest node puts in a packet that reaches us this way.
bool ForgedSource(const PacketFacts& p) {
  if (p.src == p.me) return true;
  // Reserved IDs start at NodeID_Special; anything below is an ordinary node and passes.
  if (p.src < NodeID_Special) return false;
  // The super node's own messages name it as their source.
  return !(p.src == NodeID_SuperNode && p.from == NodeID_SuperNode);
}

// Kinds the control plane floods with NodeID_Spread.
bool SpreadKind(uint8_t usage) {
  return usage == PingPacket || usage == PongPacket || usage == QueryPeer || usage == BroadcastPeer;
}

// A super node takes registrations and reports addressed to it, nothing
// else; it never delivers or relays.
Verdict DecideSuper(const PacketFacts& p) {
  Verdict v;
  if (!IsControl_Edge2Super(p.usage)) {
    v.Drop(DropReason::kSuperUnsupportedKind);
  } else if (p.dst != NodeID_SuperNode) {
    v.Drop(DropReason::kSuperInvalidDst);
  } else {
    v.process = true;
  }
  return v;
}

// Which relay the destination asks for, before the TTL is looked at.
// Spread packets pass the duplicate cache first: a repeat is dropped whole.
RelayKind RelayFor(const PacketFacts& p, DispatchTables& tables, Verdict* v) {
  switch (p.dst) {
    case NodeID_Spread:
      // The kind is tested before the cache so that a refused packet leaves no entry there.
      if (!SpreadKind(p.usage)) {
        v->Drop(DropReason::kSpreadKindRefused);
        return RelayKind::kNone;
      }
      if (!tables.CheckNoDup(p.src, p.usage, p.body)) {
        v->Drop(DropReason::kDuplicate);
        return RelayKind::kNone;
      }
      return RelayKind::kSpread;
    case NodeID_Broadcast:
      return RelayKind::kBroadcast;
    // No reason is recorded here; DecideEdge adds one if nothing else happens to the packet.
    case NodeID_Invalid:
    case NodeID_SuperNode:
      return RelayKind::kNone;
    default:
      break;
  }
  if (p.dst == p.me) return RelayKind::kNone;
  v->next_hop = tables.NextHop(p.me, p.dst);
  if (v->next_hop == NodeID_Invalid) {
    v->Drop(DropReason::kNoRoute);
    return RelayKind::kNone;
  }
  if (v->next_hop == p.from) {
    v->Drop(DropReason::kReturnToSender);
    return RelayKind::kNone;
  }
  return RelayKind::kUnicast;
}

Verdict DecideEdge(const PacketFacts& p, DispatchTables& tables) {
  Verdict v;
  const bool mine = p.dst == p.me || p.dst == NodeID_Spread || p.dst == NodeID_Broadcast;
  v.deliver = p.usage == NormalPacket && mine;
  if (IsControl_Super2Edge(p.usage)) {
    // Returning before RelayFor means such a packet is not forwarded either.
    if (p.from != NodeID_SuperNode) {
      v.Drop(DropReason::kNotFromSuper);
      v.deliver = false;
      return v;
    }
    v.process = p.dst == p.me || p.dst == NodeID_SuperNode;
  } else if (IsControl_Edge2Edge(p.usage)) {
    v.process = mine;
  }
  RelayKind relay = RelayFor(p, tables, &v);
  // The first copy was already handled, so the deliver and process flags set above are withdrawn.
  if (v.Dropped(DropReason::kDuplicate) || v.Dropped(DropReason::kSpreadKindRefused)) {
    v.deliver = v.process = false;
    return v;
  }
  if (relay != RelayKind::kNone) {
    // TTL limits relaying only: a broadcast frame arriving with 0 is still delivered here, and one
    // arriving with 1 is relayed with 0, which the next edge can deliver but not pass on.
    if (p.ttl == 0) {
      v.Drop(DropReason::kTTLExpired);
    } else {
      v.relay = relay;
      v.relay_ttl = static_cast<uint8_t>(p.ttl - 1);
    }
  }
  // Only local delivery is refused; a relay chosen above stands. Padding counts towards the
  // length.
  if (v.deliver && p.body.size() <= 12) {
    v.deliver = false;
    v.Drop(DropReason::kFrameTooShort);
  }
  // Clears the hop RelayFor stored, so a verdict without a unicast relay names none.
  if (relay == RelayKind::kUnicast && v.relay == RelayKind::kNone) v.next_hop = NodeID_Invalid;
  if (relay == RelayKind::kNone && v.Dropped(DropReason::kReturnToSender)) {
    v.next_hop = NodeID_Invalid;
  }
  // Computed after deliver is final, so a frame refused as too short teaches nothing. A direct
  // neighbour needs no route look-up.
  v.learn = v.deliver && (p.src == p.from || tables.NextHop(p.me, p.src) != NodeID_Invalid);
  // The catch-all applies only when no more specific reason is set, for example a NormalPacket
  // addressed to NodeID_SuperNode.
  if (!v.deliver && !v.process && v.relay == RelayKind::kNone && v.drops == 0) {
    v.Drop(DropReason::kNotForThisNode);
  }
  return v;
}

}  // namespace

Verdict Decide(const PacketFacts& p, DispatchTables& tables) {
  if (!IsValid_BmType(p.usage)) {
    Verdict v;
    v.Drop(DropReason::kInvalidKind);
    return v;
  }
  // Checked ahead of the role split, so a forged source never reaches the duplicate cache.
  if (ForgedSource(p)) {
    Verdict v;
    v.Drop(DropReason::kForgedSource);
    return v;
  }
  return p.role == NodeRole::kSuper ? DecideSuper(p) : DecideEdge(p, tables);
}

}  // namespace bm
