// P2P peer discovery: announcing live peers, learning announced ones.

#include "common/format.h"
#include "common/topic_log.h"
#include "control/edge_control.h"
#include "engine/constants.h"
#include "wire/header.h"

namespace bm {

// Floods one announcement for each peer that has a usable ID, a non-empty endpoint and a live
// connection, so other nodes learn only endpoints that work from here. process_received calls it
// to answer a neighbour's query, RunPeriodicJobs for the unasked rounds. Request_ID is copied into
// each message so that the asker can recognise the answers to its own query.
void EdgeControl::process_RequestPeerMsg(uint32_t Request_ID) {
  Settings s = ReadSettings();
  if (!s.use_p2p) return;
  for (const PeerPtr& p : device()->AllPeers()) {
    if (p->ID() >= NodeID_Invalid) continue;
    std::string url = p->GetEndpointDstStr();
    if (url.empty() || !p->IsPeerAlive()) continue;
    BoardcastPeerMsg m;
    m.Request_ID = Request_ID;
    m.NodeID = p->ID();
    std::copy(p->PublicKey().data(), p->PublicKey().data() + 32, m.PubKey.begin());
    m.ConnURL = url;
    Spread(BroadcastPeer, s.default_ttl, GetByte(m));
  }
}

// Only the success of the lookup counts; the address itself is dropped. A name that resolves
// solely to a disabled address family is therefore unusable. A resolver given to the constructor
// takes the place of net::LookupIP.
bool EdgeControl::UsableEndpoint(const std::string& url) {
  if (url.empty()) return false;
  const EnabledAf af = device()->EnabledAfs();
  return resolver_ ? resolver_(url, af, 0).ok() : net::LookupIP(url, af, 0).ok();
}

Status EdgeControl::process_BoardcastPeerMsg(Peer* peer, const BoardcastPeerMsg& msg) {
  Settings s = ReadSettings();
  if (!s.use_p2p) return Status::OK();
  // The announcement answers this edge's own query, so the peer is marked as having been asked.
  // Periodic rounds carry NodeID_Broadcast as Request_ID instead.
  if (msg.Request_ID == id_) {
    if (PeerControl* st = StateOf(peer)) st->AskedForNeighbor.store(true);
  }
  NoisePublicKey pk = NoisePublicKey::FromBytes(msg.PubKey.data());
  // Floods also carry announcements of this edge itself, made by its neighbours. Without the key
  // comparison it would add itself as a peer.
  if (pk == device()->PublicKey() || pk.IsZero()) return Status::OK();
  PeerPtr p = device()->LookupPeer(pk);
  if (!p && !UsableEndpoint(msg.ConnURL)) {
    // Nothing to try: a peer would only hold two threads and a handshake
    // state for a node this edge cannot reach.  It is created once an
    // announcement names an endpoint that can be used.
    BM_LOG_CONTROL(log_,
                   "Control: Peer ID:%s announced at %s, which cannot be used here: not added\n",
                   VertexToString(msg.NodeID).c_str(), msg.ConnURL.c_str());
    return Status::OK();
  }
  if (!p && msg.NodeID < NodeID_Special && !device()->graph()->HasRoomFor(msg.NodeID)) {
    // Routes to it could not be computed: the peer would be of no use.
    return Status::Error(StrFormat(
        "too many nodes: the routing graph holds at most %zu, announced peer %s not added",
        IG::MaxVertices, VertexToString(msg.NodeID).c_str()));
  }
  if (!p) {
    BM_LOG_CONTROL(log_, "Control: Add new peer to local ID:%s PubKey:%s\n",
                   VertexToString(msg.NodeID).c_str(), pk.ToBase64().c_str());
    if (msg.NodeID < NodeID_Special) {
      IG* g = device()->graph();
      auto unreachable = [&](Vertex a, Vertex b) {
        PongMsg r;
        r.Src_nodeID = a;
        r.Dst_nodeID = b;
        r.Timediff = Infinity;
        r.TimeToAlive = 0;
        r.AdditionalCost = s.additional_cost;
        return r;
      };
      // Both directions are entered separately, and only while the weight is still Infinity or
      // more, so a finite latency already in the graph is not overwritten by the placeholder.
      if (g->Weight(id_, msg.NodeID, false) >= Infinity)
        g->UpdateLatencyMulti({unreachable(id_, msg.NodeID)}, false, false);
      if (g->Weight(msg.NodeID, id_, false) >= Infinity)
        g->UpdateLatencyMulti({unreachable(msg.NodeID, id_)}, false, false);
    }
    Device::NewPeerResult r = device()->NewPeer(pk, msg.NodeID, false, 0);
    if (!r.status.ok()) {
      // The limit gets a message naming MaxPeers and the refused node; other failures are passed
      // on as they came.
      if (r.status.code() == Status::Code::kLimitReached) {
        return Status::Error(StrFormat(
            "too many peers: the limit of %zu peers is reached, announced peer %s not added",
            MaxPeers, VertexToString(msg.NodeID).c_str()));
      }
      return r.status;
    }
    p = r.peer;
  }
  // The announced endpoint goes to the try list only while the peer is not alive, so a working
  // connection is left alone. The signal follows the update so that the woken loop finds the new
  // candidate.
  if (!p->IsPeerAlive()) {
    if (PeerControl* st = StateOf(p.get())) st->trylist.UpdateP2P(msg.ConnURL);
    event_tryendpoint_.Signal();
  }
  return Status::OK();
}

}  // namespace bm
