// PeerContext: what a Peer uses of the engine that made it.
//
// The device fills in one context at creation and hands every peer a
// pointer to it.  Everything it refers to belongs to the device and
// outlives the peers (the device stops and removes its peers before it is
// destroyed).  The context adds no locking of its own: each object keeps
// the rules written on its declaration.  Reading a member is a plain load,
// so the per-packet paths of a peer cost what they did when peers reached
// into the device directly.
#pragma once

#include <atomic>
#include <string>

#include "common/clock.h"
#include "common/config.h"
#include "common/logger.h"
#include "engine/constants.h"
#include "engine/control_plane.h"
#include "engine/device_state.h"
#include "engine/dispatch.h"
#include "engine/element.h"
#include "engine/fork_join.h"
#include "engine/queue.h"
#include "engine/timer.h"
#include "net/bind.h"
#include "net/endpoint.h"
#include "noise/noise_device.h"
#include "tap/device.h"

namespace bm {

class Device;
class Peer;

// What a peer asks of its device beyond the shared objects.  Called from
// the peer's own threads and from the workers with no peer lock held.
class PeerHost {
 public:
  virtual ~PeerHost() = default;
  // One authenticated plaintext of at least an overlay header, in arrival
  // order (the peer's sequential receiver): relayed, processed or
  // delivered.  The element stays the caller's.
  virtual void DispatchPacket(Peer* peer, QueueInboundElement* elem) = 0;
  // The peer is about to adopt `ep` as its endpoint: a roaming edge
  // records a newly learnt peer in its edge file.
  virtual void EndpointChanging(Peer* peer, const net::EndpointPtr& ep) = 0;
  // The local address the kernel chose toward a super node ("::ffff:"
  // forms count as IPv4).
  virtual void NoteLocalAddress(const std::string& local) = 0;
  // The node's current PeerAliveTimeout (seconds; its super node may
  // change it).
  virtual double PeerAliveTimeout() = 0;
};

struct PeerContext {
  Device& owner;  // what Peer::device() reports (control planes only)
  PeerHost& host;
  const std::atomic<DeviceState>& state;
  // P2P edges find moved peers by their authenticated packets, and their
  // generated peers are all static; elsewhere a static peer never roams.
  const bool static_peers_roam;
  // A P2P edge (DeviceOptions::use_p2p).
  const bool use_p2p;
  const SessionTiming& timing;
  const Clock& clock;  // session ages, handshake pacing, the timers
  const Logger& log;
  const LoggerInfo& log_level;
  Pools& pools;
  NoiseDevice& noise;  // static identity, index table, handshake operations
  WorkQueue<QueueOutboundElement*>& encryption;
  // Shares the sealing and opening of a burst on the run-to-completion
  // paths.
  ForkJoinPool& helpers;
  TimerService& timers;
  net::Bind& bind;  // safe to use while it is being reopened
  DropCounters& drops;
  tap::Device& tap;              // the interface received frames are written to
  const std::atomic<int>& mtu;   // the MTU frames are padded against
  const bool run_to_completion;  // see DeviceArgs::run_to_completion

  bool IsUp() const { return state.load(std::memory_order_acquire) == DeviceState::Up; }
  bool IsClosed() const { return state.load(std::memory_order_acquire) == DeviceState::Closed; }
};

}  // namespace bm
