/*
 * Connects the super node's core with its two forwarding engines. Outgoing calls pick a Device by
 * family and add, remove or message peers on it. Incoming control records are decoded by usage: a
 * registration goes straight to the core and its status is returned, while a latency report is
 * queued there.
 */
#include "super/super_plane.h"

#include <string_view>

#include "common/topic_log.h"
#include "control/edge_control.h"
#include "wire/header.h"

namespace bm {

Status DeviceEngines::AddPeer(int fam, const NoisePublicKey& pk, Vertex id,
                              const NoisePresharedKey& psk, const std::string& endpoint) {
  // Used without a null check, unlike in the other methods, so the family must already have a
  // device.
  Device* d = dev_[fam];
  Device::NewPeerResult r = d->NewPeer(pk, id, false, 0);
  PeerPtr peer = r.peer;
  // A failed status that still carries a peer falls through, so the preshared key and endpoint
  // below are applied to the kept peer.
  if (!r.status.ok() && !peer) return r.status;  // an existing peer with this key and ID is kept
  if (!psk.IsZero()) peer->SetPSK(psk);
  if (!endpoint.empty()) {
    Status st = peer->SetEndpointFromConnURL(endpoint, fam == kSuperV4, fam == kSuperV6, 0, true);
    // A bad endpoint is only logged: the peer stays and the caller still gets OK.
    if (!st.ok()) BM_LOG_INTERNAL(log_, "Internal: Set endpoint failed:%s\n", st.message().c_str());
  }
  return Status::OK();
}

void DeviceEngines::RemovePeer(int fam, const NoisePublicKey& pk) {
  if (dev_[fam]) dev_[fam]->RemovePeer(pk);
}

void DeviceEngines::RemovePeerByID(int fam, Vertex id) {
  if (dev_[fam]) dev_[fam]->RemovePeerByID(id);
}

std::string DeviceEngines::Connurl(int fam, Vertex id) {
  return dev_[fam] ? dev_[fam]->GetConnurl(id) : std::string();
}

void DeviceEngines::SendControl(int fam, const NoisePublicKey& pk, uint8_t usage,
                                std::span<const uint8_t> packet) {
  if (!dev_[fam]) return;
  PeerPtr peer = dev_[fam]->LookupPeer(pk);
  if (peer) dev_[fam]->SendPacket(peer.get(), usage, 0, packet, BmHeaderOffset);
}

Status SuperControlPlane::process_received(uint8_t usage, Peer* peer,
                                           std::span<const uint8_t> body) {
  std::string_view b(reinterpret_cast<const char*>(body.data()), body.size());
  // Loaded once, so the null test and the later call use the same pointer even if SetCore runs in
  // between.
  SuperCore* core = core_.load();
  switch (usage) {
    case Register: {
      // Parsing comes before the core check, so a malformed message is reported even while no core
      // is set.
      auto m = ParseRegisterMsg(b);
      if (!m.ok()) return m.status();
      if (!core) return Status::OK();
      // A device that belongs to neither family gives -1, which is treated as IPv4.
      int fam = engines_->FamilyOf(peer->device());
      return core->server_process_RegisterMsg(fam < 0 ? kSuperV4 : fam, peer->ID(),
                                              peer->PublicKey(), *m);
    }
    case PongPacket: {
      auto m = ParsePongMsg(b);
      if (!m.ok()) return m.status();
      // An edge reports the links toward itself; a report about another
      // node's links would let one edge steer everyone's routes.
      if (m->Dst_nodeID != peer->ID()) {
        return Status::Invalid("report for the links of node " + VertexToString(m->Dst_nodeID) +
                               " dropped: it came from node " + VertexToString(peer->ID()));
      }
      if (core) core->QueuePong(*m);
      return Status::OK();
    }
    default:
      return Status::Invalid("not a valid msg_type");
  }
}

std::string SuperControlPlane::sprint_received(uint8_t usage, std::span<const uint8_t> body) {
  return bm::sprint_received(usage, body);
}

}  // namespace bm
