/*
 * Builds one monitoring record per device and keeps the process's list of functions that build
 * them. SnapshotDevice takes the status the control socket would report and fills in what only the
 * engine has, matching the two by public key. StatusSources holds the functions in a list, and
 * each Registration owns one entry through an iterator, so the list has to outlive its
 * registrations.
 */
#include "uapi/node_snapshot.h"

#include <unordered_map>

#include "engine/dispatch.h"
#include "uapi/engine_uapi.h"

namespace bm {

NodeMetrics SnapshotDevice(Device* dev, const std::string& node_name) {
  NodeMetrics m;
  m.up = dev->IsUp();
  m.node.name = node_name;
  m.node.id = dev->ID();
  std::unordered_map<NoisePublicKey, PeerPtr> by_key;
  for (const PeerPtr& p : dev->AllPeers()) by_key.emplace(p->PublicKey(), p);

  EngineUapiDevice adapter(dev);
  UapiDeviceStatus st = adapter.GetStatus();
  if (!st.private_key.IsZero()) m.node.public_key = st.private_key.PublicKey();
  m.node.listen_port = st.listen_port;
  m.node.fwmark = st.fwmark;
  IG* graph = dev->graph();
  for (const UapiPeerStatus& ps : st.peers) {
    PeerView v = PeerViewOf(ps);
    if (auto it = by_key.find(ps.public_key); it != by_key.end()) {
      v.id = it->second->ID();
      v.tx_packets = it->second->TxPackets();
      v.rx_packets = it->second->RxPackets();
    }
    // A peer missing from by_key has no ID and skips the lookup, as do IDs from NodeID_Special up.
    if (graph && v.id && *v.id < NodeID_Special) {
      double w = graph->Weight(dev->ID(), *v.id, false);
      if (w < Infinity) v.latency_s = w;
    }
    m.node.peers.push_back(std::move(v));
  }
  SortPeers(&m.node.peers);

  if (graph) {
    RouteTableRef t = graph->Table();
    auto row = t->nh().find(dev->ID());
    if (row != t->nh().end()) {
      auto drow = t->dist().find(dev->ID());
      for (const auto& [dst, next] : row->second) {
        if (dst == dev->ID()) continue;
        RouteView r{dst, next, std::nullopt};
        // A missing or infinite distance leaves distance_s empty, but the route is still listed.
        if (drow != t->dist().end()) {
          auto d = drow->second.find(dst);
          if (d != drow->second.end() && d->second < Infinity) r.distance_s = d->second;
        }
        m.routes.push_back(r);
      }
    }
  }
  m.l2fib_entries = dev->tables().Size();
  m.relayed = dev->Relayed();
  // Every cause, zeros included, so that rates start from the first scrape.
  const DropCounters& drops = dev->drops();
  for (size_t i = 0; i < kDropReasonCount; ++i) {
    auto r = static_cast<DropReason>(i);
    m.dropped.emplace_back(DropReasonName(r), drops.Get(r));
  }
  return m;
}

StatusSources& StatusSources::Global() {
  // Never deleted, so a Registration destroyed during static teardown still finds the list and its
  // mutex.
  static StatusSources* s = new StatusSources();  // used until the process ends
  return *s;
}

StatusSources::Registration::Registration(Registration&& o) noexcept
    : owner_(o.owner_), it_(o.it_) {
  // Without this the moved-from object's destructor would erase the same entry a second time.
  o.owner_ = nullptr;
}

StatusSources::Registration& StatusSources::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Gives up the entry held so far; once it_ is overwritten nothing could remove it.
    Reset();
    owner_ = o.owner_;
    it_ = o.it_;
    o.owner_ = nullptr;
  }
  return *this;
}

void StatusSources::Registration::Reset() {
  if (!owner_) return;
  MutexLock l(&owner_->mu_);
  owner_->sources_.erase(it_);
  owner_ = nullptr;
}

StatusSources::Registration StatusSources::Add(Snapshot snap) {
  MutexLock l(&mu_);
  sources_.push_back(std::move(snap));
  // List iterators stay valid while other entries come and go, so the handle can keep one.
  return Registration(this, std::prev(sources_.end()));
}

std::vector<NodeMetrics> StatusSources::Collect() {
  MutexLock l(&mu_);
  std::vector<NodeMetrics> out;
  out.reserve(sources_.size());
  for (const Snapshot& s : sources_) out.push_back(s());
  return out;
}

}  // namespace bm
