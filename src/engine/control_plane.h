// ControlPlane: what a node does with control records, beside forwarding.
//
// The engine (Device) moves frames and control records; everything that
// decides routes and membership lives behind this interface.  An edge's
// control plane (latency probes, peer discovery, the super-node client) and
// the super node's each implement it; the role they report is the node's
// role, which changes how the receive path treats records (an edge relays
// and delivers, a super node only takes registrations and reports).
//
// Life cycle, driven by the Device the plane is given to:
//   1. Device::NewDevice reads role() once.
//   2. NewPeerState() for every peer the device creates.
//   3. Start() once, when start-up signals Chan_Device_Initialized.  The
//      plane starts its loops here, preferably as Device::StartLoop tasks,
//      which the device stops itself.  A node that bridges frames (an
//      edge) also starts the expiry of learnt MACs here
//      (Device::StartL2FIBExpiry).
//   4. process_received() / sprint_received() for records, from the
//      receive path and the send path, on many threads at once.
//   5. Stop() once, first thing in Device::Close (also when Start() never
//      ran): the plane ends its own loops and waits for them.  The device
//      stays fully usable during Stop(); afterwards it stops its StartLoop
//      tasks and tears down.
// One plane may serve several devices (the super node runs one per address
// family): then Start and Stop run once per device, and Peer::device()
// tells which device a record came through.
//
// Threads: every method but role() may run concurrently with the others
// (except that Stop never overlaps Start of the same device).  A plane must
// not call Device::Close from its own threads; it asks the node to stop with
// Device::PostStop.  Lock order: a plane's own locks are taken before engine
// locks, never while a callback from the engine holds one (the engine holds
// none while calling in).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/status.h"

namespace bm {

class Device;
class Peer;

enum class NodeRole { kEdge, kSuper };

class ControlPlane {
 public:
  virtual ~ControlPlane() = default;

  // Fixed for the plane's lifetime.
  virtual NodeRole role() const = 0;

  // Handles one control record that the receive path decided to process:
  // `usage` is the packet kind (Register .. BroadcastPeer), `peer` the
  // authenticated neighbour it came from (alive for the call; take
  // peer->shared_from_this() to keep it), `body` the bytes after the
  // overlay header, padding included, valid only during the call.  An
  // error is logged by the engine at error level with its text; the packet
  // is dropped either way.
  virtual Status process_received(uint8_t usage, Peer* peer, std::span<const uint8_t> body) = 0;

  // The text of a record for the "Control: Recv ..." and "Control: Send ..."
  // lines (only called when LogControl is on).
  virtual std::string sprint_received(uint8_t usage, std::span<const uint8_t> body) = 0;

  // Whether a flooded record (destination NodeID_Spread) that this node
  // relays only refreshes what the nodes know already.  The engine relays
  // such a record along the flood tree of its origin (IG::AddRelaySkips)
  // instead of to every neighbour.  Called on the receive path before
  // process_received() for the same record.  The default says no.
  virtual bool IsRefresh(uint8_t usage, std::span<const uint8_t> body) { return false; }

  // Per-peer state of the plane (candidate endpoints, latency window, ...),
  // created with each peer and destroyed with it; reach it through
  // Peer::control_state<T>().  The default keeps none.
  class PeerState {
   public:
    virtual ~PeerState() = default;
  };
  virtual std::unique_ptr<PeerState> NewPeerState(Peer& peer) { return nullptr; }

  // See the life cycle above.  `device` outlives the matching Stop().
  virtual void Start(Device& device) {}
  virtual void Stop(Device& device) {}
};

}  // namespace bm
