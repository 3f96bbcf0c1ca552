// Peer: one remote node of the engine and its secure channel.
//
// A Peer owns its handshake state and keypair slots, its endpoint, its
// staging/outbound/inbound queues, its five timers and its counters.  While
// it runs (the device is up and the peer exists) it may have two threads:
// the sequential sender, which sends encrypted datagrams in counter order,
// and the sequential receiver, which authenticates and dispatches received
// packets in arrival order.  They start the first time a packet has to
// wait for them (most batches are sent and received on the calling
// thread), so a peer that never reaches anyone, or never has a backlog,
// costs no threads.
//
// Peers are created by Device::NewPeer and shared (PeerPtr); a removed peer
// is stopped and stays a valid object as long as someone holds it, but no
// longer than its Device (it returns its queued buffers to the device's
// pools when destroyed).  A peer reaches its device only through the
// PeerContext it was made with.
//
// Locking: `endpoint_mu_` guards the endpoint; the handshake and keypairs
// carry their own locks; `state_mu_` serialises Start and Stop.  Lock order:
// device locks, then the peer's, then the index table.  Counters, flags and
// the keepalive interval are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "common/config.h"
#include "common/mutex.h"
#include "common/status.h"
#include "common/vertex.h"
#include "engine/constants.h"
#include "engine/control_plane.h"
#include "engine/element.h"
#include "engine/peer_context.h"
#include "engine/queue.h"
#include "engine/relay_flight.h"
#include "engine/timer.h"
#include "net/endpoint.h"
#include "noise/keys.h"
#include "noise/peer.h"

namespace bm {

class Device;

class Peer : public NoisePeer, public std::enable_shared_from_this<Peer> {
 public:
  // Made by Device::NewPeer (held in a PeerPtr); `ctx` outlives the peer.
  Peer(const PeerContext* ctx, const NoisePublicKey& pk, Vertex id);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // --- identity ---------------------------------------------------------------
  const NoisePublicKey& PublicKey() const { return public_key_; }
  Vertex ID() const { return id_; }
  // The device the peer belongs to (for control planes serving several).
  Device* device() const { return &ctx_->owner; }
  // "peer(" + first 4 Base64 characters + "…" + characters 40..43 + ")".
  std::string String() const override { return text_; }
  // The control plane's state of this peer (ControlPlane::NewPeerState),
  // or nullptr; `T` is the type the plane made.  Fixed for the peer's life.
  template <typename T>
  T* control_state() const {
    return static_cast<T*>(control_state_.get());
  }
  // Called once by the device before the peer is published.
  void SetControlState(std::unique_ptr<ControlPlane::PeerState> state) {
    control_state_ = std::move(state);
  }

  // --- lifecycle --------------------------------------------------------------
  // Starts the sequential sender and receiver (no-op when running, when
  // removed or when the device is closed), and a handshake when the
  // endpoint is known.
  void Start();
  // Stops both routines, disarms the timers and wipes keys and queues.
  void Stop();
  // Stop() for good, as the device removes the peer: also disarms timers a
  // racing thread may have armed and drops the index table's references.
  void StopForRemoval();
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  // Deletes the three keypairs and the handshake, drops staged packets.
  void ZeroAndFlushAll();
  // Called right after a session was derived: a peer that is no longer
  // running (stopped or removed meanwhile) loses the new keypair again.
  // Returns whether it did.
  bool DropSessionIfStopped();
  // Stops sending with the current keys and allows an immediate initiation.
  void ExpireCurrentKeypairs();

  // --- keys ---------------------------------------------------------------------
  // Installs the preshared key unless the edge runs in P2P mode (then only
  // logs "Preshared keys disabled in P2P mode.").  Super-node peers and
  // peers of a super node always take it.
  void SetPSK(const NoisePresharedKey& psk);
  // Installs the preshared key unconditionally (control socket).
  void SetPresharedKey(const NoisePresharedKey& psk);
  NoisePresharedKey GetPresharedKey();

  // --- endpoint -----------------------------------------------------------------
  // Resolves `url` with the families and preference and adopts it when its
  // text differs from the current endpoint's; remembers the URL, the
  // families and `is_static` for the endpoint reset routine.
  Status SetEndpointFromConnURL(const std::string& url, bool v4, bool v6, int64_t prefer,
                                bool is_static);
  // Points the peer at a candidate endpoint (endpoint selection) without
  // making it the configured one: ConnURL, StaticConn and ConnAF keep their
  // values, so the endpoint reset routine still returns to the configured
  // address.
  Status TryEndpointFromConnURL(const std::string& url, bool v4, bool v6, int64_t prefer);
  // Adopts the address a packet came from (ignored when roaming is off);
  // records learnt peers in the edge file when configured to.  A static
  // peer keeps its configured address; only its local source may change.
  void SetEndpointFromPacket(const net::EndpointPtr& ep);
  // Replaces the endpoint as is (control socket).
  void SetEndpoint(net::EndpointPtr ep);
  net::EndpointPtr GetEndpoint();
  // Current endpoint as "ip:port", or "" without one.
  std::string GetEndpointDstStr();
  bool HasEndpoint();
  // Has an endpoint and received an authenticated packet within
  // PeerAliveTimeout (plus one second).
  bool IsPeerAlive();
  // Sends one datagram to the endpoint.  Fails with "no known endpoint for
  // peer" without one; succeeds silently when the device is closed.
  Status SendBuffer(std::span<const uint8_t> buf);
  // Several datagrams in order, batched into as few system calls as the
  // bind allows.  Stops at the first error.  `hint`: whether they may draw
  // an answer at once, which keeps the bind's receiver awake for it.
  Status SendBuffers(std::span<const std::span<const uint8_t>> bufs, net::SendHint hint);

  // Forgets the local source pinned to the endpoint (the bind was reopened
  // or the mark changed).
  void ClearEndpointSrc();

  // Configured endpoint text and its resolution settings (endpoint reset).
  std::string ConnURL();
  bool StaticConn();
  EnabledAf ConnAF();

  // --- statistics ---------------------------------------------------------------
  uint64_t TxBytes() const { return tx_bytes_.load(std::memory_order_relaxed); }
  uint64_t RxBytes() const { return rx_bytes_.load(std::memory_order_relaxed); }
  // Datagrams sent to and authenticated from the peer (handshakes included).
  uint64_t TxPackets() const { return tx_packets_.load(std::memory_order_relaxed); }
  uint64_t RxPackets() const { return rx_packets_.load(std::memory_order_relaxed); }
  // Unix time in nanoseconds of the last completed handshake, 0 if none.
  int64_t LastHandshakeNano() const { return last_handshake_nano_.load(std::memory_order_relaxed); }
  // Wall-clock receive time of the last authenticated packet plus one
  // second (0: never).  Unix nanoseconds.
  int64_t LastPacketReceivedAdd1SecNano() const {
    return last_packet_received_add1s_.load(std::memory_order_relaxed);
  }
  uint32_t PersistentKeepaliveInterval() const {
    return persistent_keepalive_interval_.load(std::memory_order_relaxed);
  }
  // Stores the new interval; returns the old one.
  uint32_t SetPersistentKeepaliveInterval(uint32_t seconds) {
    return persistent_keepalive_interval_.exchange(seconds);
  }

  // --- sending ------------------------------------------------------------------
  // Queues an element without waiting; drops the oldest staged one when the
  // staging queue is full.  The element now belongs to the peer.
  void StagePacket(QueueOutboundElement* elem);
  // Numbers and hands staged packets to encryption, or starts a handshake
  // when there is no usable session.
  void SendStagedPackets();
  // Sends frames one interface reader routed to this peer, in order: with
  // a current session and nothing staged or queued before them, numbers
  // them and seals and sends them on the calling thread; otherwise stages
  // them and runs SendStagedPackets.  The elements now belong to the peer.
  // With a `fill`, the frames are written by it (see FrameFill) before they
  // are sealed or staged.  `hint` goes to the bind with the frames sent on
  // this thread (SendHint::kNoReply for the host's answers to frames just
  // delivered); staged frames go out as any other data.
  void SendBatch(QueueOutboundElement* const* batch, size_t n, net::SendHint hint,
                 const FrameFill* fill = nullptr) EXCLUDES(send_mu_);
  // A batch numbered for this peer whose sealing the burst helpers start on
  // while the thread that numbered it does other work (reads and cuts its
  // next super-frame).  Owned by that thread; it must finish the batch
  // before it sends anything else, so that what it read leaves in order.
  struct SealingBatch {
    QueueOutboundElement* elems[InlineSendMax];
    size_t n = 0;
    FrameFill fill;  // writes the frames first (see FrameFill); fn null: none
    size_t padding_limit = 0;
    net::SendHint hint = net::SendHint::kReplyExpected;  // as SendBatch's
    // The burst job that fills and seals element i.
    struct Seal {
      SealingBatch* b;
      void operator()(size_t i) const;
    } seal{this};
    ForkJoinPool::Batch batch;
  };
  // Numbers b's elements as SendBatch would and offers their sealing to the
  // burst helpers; false, with nothing done, where SendBatch would stage
  // them instead (no session, a stale key, something staged or queued
  // before them, more than InlineSendBatch).  On true the elements belong
  // to the peer and FinishBatch must follow.
  bool StartBatch(SealingBatch* b) EXCLUDES(send_mu_);
  // Seals what the helpers left of a started batch, waits for theirs and
  // sends it (dropped if the peer stopped meanwhile).
  void FinishBatch(SealingBatch* b);
  void FlushStagedPackets();
  // Packets staged and not yet numbered.
  size_t StagedCount() const { return staged_.Size(); }
  // Queues an empty transport message when nothing else is staged.
  void SendKeepalive();
  // Sends an initiation unless one went out less than RekeyTimeout ago.
  // Both senders log their own failures; callers may ignore the result.
  Status SendHandshakeInitiation(bool isRetry);
  Status SendHandshakeResponse();

  // --- receiving (the device's receive task and handshake workers) -----------
  // Queues a received transport element for the sequential receiver;
  // false when the queue is full or closed (the element stays the
  // caller's).
  bool QueueInbound(QueueInboundElement* elem) {
    EnsureWorkers();
    rx_pending_.fetch_add(1, std::memory_order_acq_rel);
    if (inbound_.Push(elem)) return true;
    rx_pending_.fetch_sub(1, std::memory_order_release);
    return false;
  }
  // Opens (unless `opened`) and dispatches `e` on the calling thread when
  // nothing of this peer is queued for the sequential receiver; false when
  // it must be queued instead.  `e` stays the caller's.
  bool ReceiveInline(QueueInboundElement* e, bool opened = false);
  // Called by a receive thread as each of its receive batches begins.
  // Within a batch, a packet of the peer whose packet before came with the
  // same endpoint object (the datagrams of a joined run share one) skips
  // the checks of the sender's address and of the session's age: the bind
  // fills endpoint objects only between batches.
  static void NewReceiveBatch();
  // No received element is waiting for the sequential receiver.
  bool InboundIdle() { return inbound_.Size() == 0; }
  // --- relaying (a receiving thread, see RelayFlight) -------------------------
  // With a current session and nothing staged or queued before them,
  // numbers the packets of `f`, chains it behind the flight this peer last
  // launched, starts sealing it on the burst helpers (or seals it at once
  // when it is too small for them) and returns true: the peer holds `f`
  // until it is landed.  Otherwise returns false and `f` stays the
  // caller's: its packets go through staging like any others.
  bool LaunchFlight(RelayFlight* f) EXCLUDES(send_mu_);
  // Seals what the helpers have not of `f` and waits until it is sent,
  // unless it was landed already (or never launched): afterwards the peer
  // no longer refers to `f`.
  void LandFlight(RelayFlight* f) EXCLUDES(send_mu_);

  // A handshake initiation of `size` bytes from `from` was consumed:
  // answers it with a response.
  void ReceivedInitiation(size_t size, const net::EndpointPtr& from);
  // A handshake response of `size` bytes from `from` was consumed: derives
  // the session and confirms it with a keepalive.
  void ReceivedResponse(size_t size, const net::EndpointPtr& from);

 private:
  // The handshake, keypair slots and cookie generator live in NoisePeer.

  void RoutineSequentialSender();
  void RoutineSequentialReceiver();
  // Starts the sequential sender and receiver of a running peer unless
  // they run already.  Called before anything is queued for them.
  void EnsureWorkers() {
    if (!workers_started_.load(std::memory_order_acquire)) StartWorkers();
  }
  void StartWorkers() EXCLUDES(workers_mu_);
  // Numbers a batch of frames read from the interface with the current
  // session when nothing staged or queued comes before it; false (nothing
  // done) otherwise.
  bool NumberBatch(QueueOutboundElement* const* batch, size_t n) EXCLUDES(send_mu_);
  // The rules every batch numbered for sealing and sending outside the send
  // lock (an interface reader's batch, a relay flight) follows, in one
  // place.  InlineSession: the session such a batch of `n` packets is
  // numbered with, or null where it must go through staging instead (no
  // run to completion, more than InlineSendBatch packets, the device or
  // the peer not running, no session or an expired one).
  std::shared_ptr<Keypair> InlineSession(size_t n);
  // Takes `n` consecutive counters of `kp` into *first, after sending the
  // relay flights the peer holds; false, with nothing taken, when something
  // staged or queued must go first or the counters are used up.
  bool TakeCountersLocked(Keypair* kp, size_t n, uint64_t* first) REQUIRES(send_mu_);
  // The same without sending the relay flights first (a flight is chained
  // behind them).
  bool NextCountersLocked(Keypair* kp, size_t n, uint64_t* first) REQUIRES(send_mu_);
  // Seals and sends a numbered batch on the calling thread.
  void SendInline(QueueOutboundElement* const* batch, size_t n, net::SendHint hint,
                  const FrameFill* fill = nullptr);
  // Waits until the relay flights the peer holds are sealed and sent,
  // sealing what the helpers have not taken (see RelayFlight).  Every
  // numbering pass calls it first, so that nothing overtakes them.
  void LandFlightLocked() REQUIRES(send_mu_);
  // Lands launched flight `f` (and so every flight chained before it).
  void LandLocked(RelayFlight* f) REQUIRES(send_mu_);
  // Sends a sealed flight (dropped when the peer no longer runs).  Called
  // by the thread that completes it (RelayFlight::Release): a lander,
  // holding send_mu_, or a burst helper while a lander may hold send_mu_
  // and wait for it.  So it must not take send_mu_, as SendSealed does not.
  void SendFlight(const RelayFlight* f);
  // Marks `f` sent, which its sender touches no more, and wakes its lander.
  void FlightSent(RelayFlight* f) EXCLUDES(flight_mu_);
  friend struct RelayFlight;
  // Sends a numbered and sealed batch (dropped when the peer no longer
  // runs) and gives its elements back.
  void SendSealedBatch(QueueOutboundElement* const* batch, size_t n, net::SendHint hint);
  // Sends sealed datagrams and runs the timers and rekeying that follow.
  // Keepalives alone (no `data`) expect no answer, whatever `hint` says.
  void SendSealed(std::span<const std::span<const uint8_t>> bufs, bool data, net::SendHint hint);
  void keepKeyFreshSending();
  void keepKeyFreshReceiving();
  void ReceiveElement(QueueInboundElement* elem);
  void FlushQueues();

  // Timers and their hooks.
  void timersInit();
  void timersStop();
  bool timersActive();
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();
  void timersAnyAuthenticatedPacketTraversal();
  void expiredRetransmitHandshake();
  void expiredSendKeepalive();
  void expiredNewHandshake();
  void expiredZeroKeyMaterial();
  void expiredPersistentKeepalive();
  std::chrono::nanoseconds Jitter();
  Status SetEndpointFromURL(const std::string& url, bool v4, bool v6, int64_t prefer,
                            bool is_static, bool configured);

  const PeerContext* const ctx_;
  const NoisePublicKey public_key_;
  const Vertex id_;
  const std::string text_;
  std::unique_ptr<ControlPlane::PeerState> control_state_;  // set once by NewPeer

  std::atomic<bool> running_{false};
  // Serialises Start/Stop; the outermost of the peer's own locks.
  Mutex state_mu_ ACQUIRED_BEFORE(recv_mu_);
  // Set by StopForRemoval: a removed peer never starts again (the device's
  // own up transition may still hold it in its list of peers to start).
  bool removed_ GUARDED_BY(state_mu_) = false;
  // One numbering pass of staged packets at a time.
  Mutex send_mu_ ACQUIRED_BEFORE(endpoint_mu_);
  // Packets numbered and queued for the workers but not yet sent; a
  // numbering pass sends on its own thread only when it is zero.
  std::atomic<uint32_t> tx_pending_{0};
  // The last relay flight launched, until it is landed; the flights
  // launched before it and not landed yet are chained before it.
  RelayFlight* flight_ GUARDED_BY(send_mu_) = nullptr;
  // A lander that waits for a flight's send sleeps on flight_cv_ (after
  // counting itself in flight_waiters_); taken after send_mu_, and nothing
  // is taken while it is held.
  Mutex flight_mu_;
  CondVar flight_cv_;
  std::atomic<int> flight_waiters_{0};
  // Held while a received packet is authenticated and dispatched (by the
  // sequential receiver or a receiving thread): the replay window and the
  // order of delivery need one at a time.  Taken before send_mu_.
  Mutex recv_mu_ ACQUIRED_BEFORE(send_mu_);
  // Packets queued for the sequential receiver and not yet dispatched; a
  // receiving thread dispatches on its own only when it is zero.
  std::atomic<uint32_t> rx_pending_{0};
  // Guards the two threads and their start; a leaf (nothing is taken while
  // it is held), so that any sending or receiving thread may start them.
  Mutex workers_mu_;
  std::thread sender_ GUARDED_BY(workers_mu_), receiver_ GUARDED_BY(workers_mu_);
  std::atomic<bool> workers_started_{false};

  RWMutex endpoint_mu_ ACQUIRED_BEFORE(Handshake::mutex);
  net::EndpointPtr endpoint_ GUARDED_BY(endpoint_mu_);
  std::string conn_url_ GUARDED_BY(endpoint_mu_);
  bool static_conn_ GUARDED_BY(endpoint_mu_) = false;
  // Takes `ep` as the endpoint, whatever StaticConn says.
  void AdoptEndpoint(const net::EndpointPtr& ep);
  EnabledAf conn_af_ GUARDED_BY(endpoint_mu_){true, true};

  std::atomic<uint64_t> tx_bytes_{0}, rx_bytes_{0};
  std::atomic<uint64_t> tx_packets_{0}, rx_packets_{0};
  std::atomic<int64_t> last_handshake_nano_{0};
  std::atomic<int64_t> last_packet_received_add1s_{0};
  std::atomic<uint32_t> persistent_keepalive_interval_{0};

  // Queues.  nullptr in outbound/inbound ends the sequential routines.
  Chan<QueueOutboundElement*> staged_{QueueStagedSize};
  Chan<QueueOutboundElement*> outbound_{QueueOutboundSize, std::chrono::microseconds(20)};
  Chan<QueueInboundElement*> inbound_{QueueInboundSize, std::chrono::microseconds(20)};

  // Timers.
  std::unique_ptr<Timer> retransmit_handshake_, send_keepalive_, new_handshake_, zero_key_material_,
      persistent_keepalive_;
  std::atomic<uint32_t> handshake_attempts_{0};
  std::atomic<bool> need_another_keepalive_{false};
  std::atomic<bool> sent_last_minute_handshake_{false};
};

using PeerPtr = std::shared_ptr<Peer>;

}  // namespace bm
