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

// The calling thread's DeferredSends, or nullptr.
thread_local Device::DeferredSends* t_deferred = nullptr;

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
