// The receive path's decision for one authenticated overlay packet.
//
// Decide() is a pure function of what is known about the packet (the
// node's role and ID, the overlay header, the packet kind and TTL, the
// neighbour it came from) and of two table look-ups (next hop, duplicate
// cache).  It says whether the packet is delivered to the interface,
// processed by the control plane, relayed (to one next hop, along the
// broadcast tree, or to every neighbour), and, for every part of that which
// does not happen, why.  Device::DispatchPacket carries the verdict out in
// the order relay, process, deliver.
//
// Sources are checked first: a packet claiming to come from a reserved ID
// (other than the super node's own messages, which arrive from the super
// node peer) or from this node itself is dropped whole, and a MAC is learnt
// only against a source that is the sending neighbour or has a route in the
// next-hop table.  No reverse-path check: latency routes may be asymmetric,
// so the neighbour a packet arrives from need not be our next hop back.
// Only the kinds the control plane floods (PingPacket, PongPacket,
// QueryPeer, BroadcastPeer) may go to NodeID_Spread, and a unicast relay
// never goes back to the neighbour it came from (tables that disagree
// while they converge would bounce it until its TTL ran out).
//
// To add a rule: give it a DropReason (and a DropReasonName) and a line in
// Decide(); the table test in dispatch_test.cc lists one case per rule.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/vertex.h"
#include "engine/control_plane.h"

namespace bm {

// Why (part of) a packet goes no further.  Values index DropCounters.
enum class DropReason : uint8_t {
  // --- before the decision (receive path) ---
  kUnknownReceiver,  // no session with that receiver index
  kKeypairExpired,   // session older than the reject time
  kPeerNotRunning,   // the session's peer is stopped
  kQueueFull,        // the peer's inbound or the handshake queue was full
  kDecryptFailed,    // authentication failed
  kReplayed,         // counter outside or already in the replay window
  kShortHeader,      // plaintext without a full overlay header
  // --- the decision ---
  kInvalidKind,           // not a packet kind of the overlay
  kSuperUnsupportedKind,  // a super node takes only registrations and reports
  kSuperInvalidDst,       // ... addressed to NodeID_SuperNode
  kNotFromSuper,          // ServerUpdate from a neighbour that is no super node
  kDuplicate,             // spread packet seen within DupCheckTimeout
  kNoRoute,               // relay wanted, the next-hop table has no entry
  kTTLExpired,            // relay wanted, TTL already 0
  kNotForThisNode,        // nothing to deliver, process or relay here
  kFrameTooShort,         // frame of 12 bytes or less is not delivered
  kForgedSource,          // source is a reserved ID or this node's own
  kSpreadKindRefused,     // a kind that is never flooded, sent to NodeID_Spread
  kReturnToSender,        // relay wanted, but the next hop is where it came from
  // --- carrying it out ---
  kNextHopNotPeer,  // the table's next hop is not a peer (relay lost)
  // --- handshakes under load ---
  kCookieReplyLimited,  // no cookie reply: over the per-prefix or node cap
};
inline constexpr size_t kDropReasonCount = static_cast<size_t>(DropReason::kCookieReplyLimited) + 1;

// "unknown_receiver", "invalid_kind", ...: the reason's name for metrics.
const char* DropReasonName(DropReason r);

enum class RelayKind : uint8_t {
  kNone,
  kUnicast,    // to Verdict::next_hop
  kBroadcast,  // along the broadcast tree (TransitBoardcastPacket)
  kSpread,     // to every neighbour but the source and the sender
};

// What the receive path knows about one packet.
struct PacketFacts {
  NodeRole role;
  Vertex me;
  uint8_t usage;  // packet kind from the transport header
  uint8_t ttl;
  Vertex src, dst;  // overlay header
  Vertex from;      // the authenticated neighbour it came from
  // The plaintext after the overlay header, padding included.
  std::span<const uint8_t> body;
};

// The tables the decision reads.
class DispatchTables {
 public:
  virtual ~DispatchTables() = default;
  // Next hop from `me` toward `dst`, NodeID_Invalid when there is none.
  virtual Vertex NextHop(Vertex me, Vertex dst) = 0;
  // True when the packet was not seen before (and records it).
  virtual bool CheckNoDup(Vertex src, uint8_t usage, std::span<const uint8_t> body) = 0;
};

struct Verdict {
  bool deliver = false;  // write the frame to the interface
  // With deliver: the frame's source MAC may be learnt as living behind
  // the packet's source (a node the tables know).
  bool learn = false;
  bool process = false;  // hand the record to the control plane
  RelayKind relay = RelayKind::kNone;
  Vertex next_hop = NodeID_Invalid;  // for kUnicast
  uint8_t relay_ttl = 0;             // TTL of relayed copies
  // Every reason that applies, one bit per DropReason.
  uint32_t drops = 0;

  bool Dropped(DropReason r) const { return drops & (1u << static_cast<unsigned>(r)); }
  void Drop(DropReason r) { drops |= 1u << static_cast<unsigned>(r); }
};

Verdict Decide(const PacketFacts& p, DispatchTables& tables);

// One counter per DropReason; relaxed atomics, safe from any thread.
class DropCounters {
 public:
  void Add(DropReason r) { n_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
  void AddAll(uint32_t drops);
  uint64_t Get(DropReason r) const {
    return n_[static_cast<size_t>(r)].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<uint64_t>, kDropReasonCount> n_{};
};

}  // namespace bm
