// The forwarding functions every sender of overlay packets uses: one peer,
// the next hops of this node (broadcast origin), the broadcast tree (in
// transit), every peer (spread) and the super node.
//
// Each copies the packet into its own element before returning, so callers
// may reuse their buffer at once.  The copies are staged directly instead
// of on a task per recipient: staging never waits, so no recipient holds up
// another, and the relay path stays free of thread creation.

#include <cstring>

#include "engine/device.h"
#include "engine/dissect.h"
#include "engine/peer.h"
#include "routing/graph.h"
#include "wire/header.h"

namespace bm {
namespace {

// The calling thread's DeferredSends and RelayLanes, or nullptr.
thread_local Device::DeferredSends* t_deferred = nullptr;
thread_local Device::RelayLanes* t_relays = nullptr;

// The peers one packet is copied to.  Collected under the peer-table lock
// and sent to after it is released; the first kInline need no allocation.
class Recipients {
 public:
  void Add(const PeerPtr& p) {
    if (n_ < kInline) {
      inline_[n_++] = p;
    } else {
      more_.push_back(p);
    }
  }
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (size_t i = 0; i < n_; i++) fn(inline_[i].get());
    for (const PeerPtr& p : more_) fn(p.get());
  }

 private:
  static constexpr size_t kInline = 16;
  PeerPtr inline_[kInline];
  size_t n_ = 0;
  std::vector<PeerPtr> more_;
};

// Skip lists are short (a source, a sender and its neighbours), and a scan
// costs less than the copy each recipient gets.
bool Contains(std::span<const Vertex> skip, Vertex v) {
  for (Vertex s : skip) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace

void Device::SendPacket(Peer* peer, uint8_t usage, uint8_t ttl, std::span<const uint8_t> packet,
                        size_t offset) {
  if (peer == nullptr || !peer->HasEndpoint()) return;
  if (packet.size() < BmHeaderLen || offset + packet.size() + MessageAuthTagSize > MaxSegmentSize ||
      offset < BmHeaderOffset) {
    return;
  }
  const size_t flen = packet.size() - BmHeaderLen;
  if (usage == NormalPacket && flen <= 12) {
    if (options_.log_level.LogNormal) {
      TopicPrintf("Normal: Send Len:%zu Invalid packet: Ethernet packet too small\n", flen);
    }
    return;
  }
  ConstBmHeader h(packet.data());
  if (usage == NormalPacket) {
    if (options_.log_level.LogNormal && h.GetSrc() == id_) {
      TopicPrintf("Normal: Send Len:%zu S:%s D:%s TTL:%u To:%s IP:%s:\n%s", flen,
                  VertexToString(id_).c_str(), VertexToString(h.GetDst()).c_str(), ttl,
                  VertexToString(peer->ID()).c_str(), peer->GetEndpointDstStr().c_str(),
                  DissectFrame(packet.data() + BmHeaderLen, flen).c_str());
    }
  } else if (options_.log_level.LogControl) {
    std::string ep = peer->GetEndpointDstStr();
    if (!ep.empty()) {
      TopicPrintf("Control: Send %s S:%s D:%s TTL:%u To:%s IP:%s\n",
                  control_->sprint_received(usage, packet.subspan(BmHeaderLen)).c_str(),
                  VertexToString(h.GetSrc()).c_str(), VertexToString(h.GetDst()).c_str(), ttl,
                  VertexToString(peer->ID()).c_str(), ep.c_str());
    }
  }
  // Relays this thread collected for the peer go first.
  if (t_relays != nullptr) t_relays->Launch(peer);
  QueueOutboundElement* e = pools_.NewOutboundElement();
  std::memcpy(e->buffer->data + offset, packet.data(), packet.size());
  e->Type = usage;
  e->TTL = ttl;
  e->packet = e->buffer->data + offset;
  e->packet_len = packet.size();
  if (!peer->IsRunning()) {
    pools_.PutOutboundElement(e);
    return;
  }
  peer->StagePacket(e);
  if (t_deferred != nullptr && peer->StagedCount() < InlineSendMax) {
    t_deferred->Add(peer);
  } else {
    peer->SendStagedPackets();
  }
}

Device::DeferredSends::DeferredSends() {
  peers_.reserve(8);
  t_deferred = this;
}

Device::DeferredSends::~DeferredSends() {
  Flush();
  t_deferred = nullptr;
}

void Device::DeferredSends::Add(Peer* peer) {
  for (const PeerPtr& p : peers_) {
    if (p.get() == peer) return;
  }
  peers_.push_back(peer->shared_from_this());
}

void Device::DeferredSends::Flush() {
  for (const PeerPtr& p : peers_) p->SendStagedPackets();
  peers_.clear();
}

Device::RelayLanes::RelayLanes(Device* d)
    : d_(d), generation_(d->peers_generation_.load(std::memory_order_acquire)), outer_(t_relays) {
  t_relays = this;
}

Device::RelayLanes::~RelayLanes() {
  Drain();
  for (size_t i = 0; i < used_; i++) lanes_[i].peer.reset();
  t_relays = outer_;
}

Device::RelayLanes* Device::RelayLanes::Current() { return t_relays; }

Peer* Device::RelayLanes::Find(Vertex id) {
  // Read before the table: a change after it makes the next call look again.
  const uint64_t gen = d_->peers_generation_.load(std::memory_order_acquire);
  if (gen != generation_) {
    Drain();
    for (size_t i = 0; i < used_; i++) lanes_[i].peer.reset();
    used_ = 0;
    generation_ = gen;
  }
  for (size_t i = 0; i < used_; i++) {
    if (lanes_[i].id == id) return lanes_[i].peer.get();
  }
  PeerPtr peer = d_->LookupPeerByID(id);
  if (!peer) return nullptr;
  Lane* lane;
  if (used_ < kLanes) {
    lane = &lanes_[used_++];
  } else {
    lane = &lanes_[evict_];
    evict_ = (evict_ + 1) % kLanes;
    LandLane(lane);
  }
  lane->peer = std::move(peer);
  lane->id = id;
  return lane->peer.get();
}

bool Device::RelayLanes::Add(Peer* to, uint8_t* msg, size_t len, uint8_t usage, uint8_t ttl) {
  // Resealed in place, the plaintext keeps its length: a padding of its
  // own would need room the datagram does not have.
  if (CalculatePaddingSize(len, PaddingLimit(static_cast<size_t>(d_->MTU()))) != 0) return false;
  for (size_t i = 0; i < used_; i++) {
    Lane* lane = &lanes_[i];
    if (lane->peer.get() != to) continue;
    if (lane->flights[lane->filling].full()) LaunchLane(lane);
    RelayFlight& f = lane->flights[lane->filling];
    f.packets[f.count++] = {msg, len, usage, ttl};
    return true;
  }
  return false;
}

void Device::RelayLanes::Launch(Peer* to) {
  for (size_t i = 0; i < used_; i++) {
    if (lanes_[i].peer.get() == to) LaunchLane(&lanes_[i]);
  }
}

void Device::RelayLanes::LaunchAll() {
  for (size_t i = 0; i < used_; i++) LaunchLane(&lanes_[i]);
}

void Device::RelayLanes::Drain() {
  for (size_t i = 0; i < used_; i++) LandLane(&lanes_[i]);
  // A peer that left the table is let go of now rather than at the next
  // relay, which may never come.
  if (d_->peers_generation_.load(std::memory_order_acquire) != generation_) {
    for (size_t i = 0; i < used_; i++) lanes_[i].peer.reset();
    used_ = 0;
  }
}

bool Device::RelayLanes::EndBatch() {
  bool left = false;
  for (size_t i = 0; i < used_; i++) {
    Lane* lane = &lanes_[i];
    LaunchLane(lane);
    for (int k = 0; k < Lane::kFlights; k++) {
      if (!lane->launched[k] || lane->launched_in[k] != batch_) continue;
      const RelayFlight& f = lane->flights[k];
      // One too small for the helpers was sealed at its launch, and sent
      // unless it is chained behind one still out.
      if (d_->helpers_.Offers(f.count, BurstChunk) || !f.sent.load(std::memory_order_acquire)) {
        left = true;
      }
    }
  }
  // Oldest first: those whose buffers the next receive refills.
  for (size_t i = 0; i < used_; i++) {
    Lane* lane = &lanes_[i];
    for (int k = 1; k < Lane::kFlights; k++) {
      const int at = (lane->filling + k) % Lane::kFlights;
      if (!left || lane->launched_set[at] + kReceiveSets <= sets_ + 1) LandFlight(lane, at);
    }
  }
  if (left) sets_++;
  batch_++;
  return left;
}

void Device::RelayLanes::LaunchLane(Lane* lane) {
  RelayFlight& f = lane->flights[lane->filling];
  if (f.count == 0) return;
  Peer* peer = lane->peer.get();
  const bool launched = peer->LaunchFlight(&f);
  lane->launched[lane->filling] = launched;
  lane->launched_in[lane->filling] = batch_;
  lane->launched_set[lane->filling] = sets_;
  // The oldest flight collects next: it must be on the wire first.
  lane->filling = (lane->filling + 1) % Lane::kFlights;
  LandFlight(lane, lane->filling);
  lane->flights[lane->filling].count = 0;
  if (launched) return;
  // No session to number them with, or something waits before them: they
  // are copied and staged behind it like any other packet.  (f is not in
  // flight, and its count no longer shows them to SendPacket's Launch.)
  const size_t n = f.count;
  f.count = 0;
  for (size_t i = 0; i < n; i++) {
    const RelayFlight::Packet& p = f.packets[i];
    d_->SendPacket(peer, p.usage, p.ttl, {p.msg + BmHeaderOffset, p.len}, BmHeaderOffset);
  }
}

void Device::RelayLanes::LandLane(Lane* lane) {
  LaunchLane(lane);
  for (int k = 1; k < Lane::kFlights; k++) LandFlight(lane, (lane->filling + k) % Lane::kFlights);
}

void Device::RelayLanes::LandFlight(Lane* lane, int k) {
  if (!lane->launched[k]) return;
  lane->peer->LandFlight(&lane->flights[k]);
  lane->launched[k] = false;
}

void Device::BoardcastPacket(std::span<const Vertex> skip, uint8_t usage, uint8_t ttl,
                             std::span<const uint8_t> packet, size_t offset) {
  if (!graph_) return;
  const std::vector<Vertex>& hops = graph_->ThreadBroadcastLists(id_).Hops();
  Recipients to;
  {
    ReaderLock l(&peers_mu_);
    for (Vertex v : hops) {
      if (Contains(skip, v)) continue;
      auto it = id_map_.find(v);
      if (it != id_map_.end()) to.Add(it->second);
    }
  }
  to.ForEach([&](Peer* p) { SendPacket(p, usage, ttl, packet, offset); });
}

void Device::SpreadPacket(std::span<const Vertex> skip, uint8_t usage, uint8_t ttl,
                          std::span<const uint8_t> packet, size_t offset) {
  Recipients to;
  {
    ReaderLock l(&peers_mu_);
    for (auto& [id, p] : id_map_) {
      if (!Contains(skip, id)) {
        to.Add(p);
      } else if (options_.log_level.LogTransit && p->HasEndpoint()) {
        TopicPrintf("Transit: Skipped Spread Packet packet Me:%s To:%d  TTL:%u\n",
                    VertexToString(id_).c_str(), static_cast<int>(id), ttl);
      }
    }
  }
  to.ForEach([&](Peer* p) { SendPacket(p, usage, ttl, packet, offset); });
}

void Device::TransitBoardcastPacket(Vertex src, Vertex in_id, uint8_t usage, uint8_t ttl,
                                    std::span<const uint8_t> packet, size_t offset) {
  if (!graph_) return;
  const BroadcastLists::Through& through = graph_->ThreadBroadcastLists(id_).ThroughFrom(src);
  if (options_.log_level.LogControl) {
    for (const Status& st : through.errs)
      TopicPrintf("Internal: Can't boardcast: %s", st.message().c_str());
  }
  Recipients to;
  {
    ReaderLock l(&peers_mu_);
    for (Vertex v : through.hops) {
      if (v == in_id) continue;
      auto it = id_map_.find(v);
      if (it == id_map_.end()) continue;
      if (options_.log_level.LogTransit) {
        TopicPrintf("Transit: Transfer From:%s Me:%s To:%s S:%s D:%s TTL:%u\n",
                    VertexToString(in_id).c_str(), VertexToString(id_).c_str(),
                    VertexToString(v).c_str(), VertexToString(src).c_str(),
                    VertexToString(v).c_str(), ttl);
      }
      to.Add(it->second);
    }
  }
  to.ForEach([&](Peer* p) { SendPacket(p, usage, ttl, packet, offset); });
}

void Device::Send2Super(uint8_t usage, uint8_t ttl, std::span<const uint8_t> packet,
                        size_t offset) {
  if (!options_.use_super_node) return;
  for (const PeerPtr& p : SuperPeers()) SendPacket(p.get(), usage, ttl, packet, offset);
}

bool Device::CheckNoDup(Vertex src, uint8_t usage, std::span<const uint8_t> body) {
  return tables_->CheckNoDup(src, usage, body.data(), body.size());
}

}  // namespace bm
