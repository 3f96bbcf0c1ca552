// Device: the forwarding engine of one node.
//
// A Device owns the virtual interface (tap::Device), the underlay sockets
// (net::Bind), the node's static key pair, the peers, the work queues and
// buffer pools of the send and receive pipelines, the MAC table and the
// duplicate cache.  It refers to the routing graph, which its creator owns
// and which must outlive it.
//
// Threads: one encryption, one decryption and one handshake worker per
// processor; one interface reader per interface queue (tap::Device::Queues);
// the interface event reader; one receive thread per bind receive function
// while up; two threads per running peer; one timer thread; short-lived
// send tasks for relays and broadcasts.
//
// State machine: down -> up when the interface reports up (the bind is
// opened and the peers start), up -> down on a down event, any -> closed by
// Close(), which is final.
//
// Lock order (outermost first): ipc_mutex(), state, net, static identity,
// peers, a peer's own locks, the index table.  Peers are stopped (which
// waits for their routines) only after the peers lock is released, since
// those routines look peers up themselves.  Sending takes no device lock:
// the bind object lives as long as the device and is safe to use while it
// is being reopened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/config.h"
#include "common/config_store.h"
#include "common/logger.h"
#include "common/mutex.h"
#include "common/periodic_task.h"
#include "common/status.h"
#include "common/vertex.h"
#include "engine/constants.h"
#include "engine/control_plane.h"
#include "engine/device_options.h"
#include "engine/device_state.h"
#include "engine/dispatch.h"
#include "engine/element.h"
#include "engine/fork_join.h"
#include "engine/fwd_tables.h"
#include "engine/peer.h"
#include "engine/peer_context.h"
#include "engine/queue.h"
#include "engine/timer.h"
#include "net/bind.h"
#include "net/route_listener.h"
#include "noise/keys.h"
#include "noise/noise_device.h"
#include "noise/ratelimiter.h"
#include "noise/reply_limiter.h"
#include "noise/under_load.h"
#include "routing/graph.h"
#include "tap/device.h"
#include "tap/frame_writer.h"
#include "tap/vnet_offload.h"

namespace bm {

struct DeviceArgs {
  std::unique_ptr<tap::Device> tap;
  Vertex id = 0;
  std::unique_ptr<net::Bind> bind;
  Logger log;
  IG* graph = nullptr;  // not owned; outlives the device
  // The node's control plane, which also fixes the role.  Without one the
  // device is an edge that answers every control record with "not a valid
  // msg_type".
  std::shared_ptr<ControlPlane> control;
  // The node's configuration, which the device publishes in its
  // ConfigStore (config()).  An edge's record is saved to
  // `edge_config_path` when it learns peers (DynamicRoute.SaveNewPeers).
  EdgeConfig edge_config;         // edge only
  std::string edge_config_path;   // edge only
  SuperConfig super_config;       // super only
  std::string super_config_path;  // super only; the engine never writes it
  std::string version;
  // Tests only: shortened session times.  Default() in production.
  SessionTiming timing = SessionTiming::Default();
  // Tests only: the clock of timers, session ages, tables and loops (null:
  // the real one); it must outlive the device.
  const Clock* clock = nullptr;
  // Tests only: number of crypto workers of each kind (0: processor count).
  int workers = 0;
  // Tests only: false hands every packet to the workers, as under load.
  bool run_to_completion = true;
};

class Device {
 public:
  // Creates the engine: starts the workers, the interface reader and the
  // interface event reader.  The device starts down.
  static std::unique_ptr<Device> NewDevice(DeviceArgs args);
  ~Device();  // Close()s if needed
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // --- state ------------------------------------------------------------------
  DeviceState State() const { return state_.load(std::memory_order_acquire); }
  bool IsUp() const { return State() == DeviceState::Up; }
  bool IsClosed() const { return State() == DeviceState::Closed; }
  // Closes the interface and the bind, stops and removes every peer and
  // ends the workers.  Idempotent; every caller returns once closing is
  // complete.  Not to be called from the engine's own threads (workers,
  // peer routines, timers, control-plane loops): those ask
  // for a stop with PostStop().
  void Close();
  // Blocks until the device is closed or a stop code is posted.  Returns
  // the code (0 for a plain close).
  int WaitClosed();
  // Posts a stop code for WaitClosed (control plane: super node orders).
  void PostStop(int code);
  bool IsUnderLoad();
  // Signalled once by start-up when everything is configured; starts the
  // control plane (ControlPlane::Start).
  SignalChan& Chan_Device_Initialized() { return chan_device_initialized_; }
  // Runs `fn` at once and then every `interval()` seconds on its own thread
  // (a PeriodicTask: an interval that is not a positive finite number
  // pauses the loop instead of spinning) until Close(), which stops every
  // such loop after ControlPlane::Stop.  Ignored once closing has begun.
  void StartLoop(std::string name, PeriodicTask::IntervalFn interval, PeriodicTask::Fn fn);
  // Starts the loop that forgets learnt MAC addresses after L2FIBTimeout
  // (a StartLoop task).  The control plane of a node that bridges frames
  // calls it from its Start; a super node bridges none and never does.
  void StartL2FIBExpiry();

  // --- identity -----------------------------------------------------------------
  Vertex ID() const { return id_; }
  // The role of the node, as its control plane reports it.
  NodeRole Role() const { return role_; }
  ControlPlane& control() { return *control_; }
  // Replaces the static key: peers with the new public key are removed,
  // every peer's sessions are expired.  Same key: nothing happens.
  void SetPrivateKey(const NoisePrivateKey& sk);
  NoisePrivateKey PrivateKey();
  NoisePublicKey PublicKey();

  // --- network ------------------------------------------------------------------
  // Reopens the bind on the configured port when up.
  Status BindUpdate();
  Status BindClose();
  Status BindSetMark(uint32_t mark);
  // Stores the port and reopens the bind (control socket "listen_port").
  Status SetListenPort(uint16_t port);
  uint16_t ListenPort();
  uint32_t Fwmark();
  net::Bind* bind() { return bind_.get(); }
  EnabledAf EnabledAfs() const { return enabled_af_; }

  // --- peers --------------------------------------------------------------------
  // Errors: "ID<n>is not a supernode NodeID", "ID <n> is a special NodeID",
  // "device closed", "too many peers", "adding existing peer pubkey: <b64>"
  // (the existing peer is returned with it when its ID matches),
  // "adding existing peer id: <n>".
  struct NewPeerResult {
    PeerPtr peer;
    Status status;
  };
  NewPeerResult NewPeer(const NoisePublicKey& pk, Vertex id, bool is_super,
                        uint32_t persistent_keepalive);
  PeerPtr LookupPeer(const NoisePublicKey& pk);
  PeerPtr LookupPeerByStr(const std::string& b64);
  PeerPtr LookupPeerByID(Vertex id);
  // The ID the loaded configuration gives to `pk`.
  Result<Vertex> LookupPeerIDAtConfig(const NoisePublicKey& pk);
  // The current endpoint text of peer `id`, or "".
  std::string GetConnurl(Vertex id);
  void RemovePeer(const NoisePublicKey& pk);
  void RemovePeerByID(Vertex id);
  void RemoveAllPeers();
  // Every peer (super-node peers included), in no particular order.
  std::vector<PeerPtr> AllPeers();
  // The super-node peers.
  std::vector<PeerPtr> SuperPeers();
  size_t PeerCount();

  // --- forwarding (also used by the control plane) ------------------------------
  // `packet` is the overlay plaintext (overlay header first); `offset` the
  // position in a message buffer where it goes (14).  Each copies the packet
  // before returning.  `skip` lists nodes not to send to, in any order.
  void SendPacket(Peer* peer, uint8_t usage, uint8_t ttl, std::span<const uint8_t> packet,
                  size_t offset);
  void BoardcastPacket(std::span<const Vertex> skip, uint8_t usage, uint8_t ttl,
                       std::span<const uint8_t> packet, size_t offset);
  void SpreadPacket(std::span<const Vertex> skip, uint8_t usage, uint8_t ttl,
                    std::span<const uint8_t> packet, size_t offset);
  void TransitBoardcastPacket(Vertex src, Vertex in_id, uint8_t usage, uint8_t ttl,
                              std::span<const uint8_t> packet, size_t offset);
  void Send2Super(uint8_t usage, uint8_t ttl, std::span<const uint8_t> packet, size_t offset);
  // While one is alive on a thread, SendPacket on that thread only stages
  // (up to InlineSendMax packets per peer) and Flush sends: the packets a
  // receive batch relays to one peer go out in one pass, as one segmented
  // send where they have one size.
  class DeferredSends {
   public:
    DeferredSends();
    ~DeferredSends();  // flushes
    DeferredSends(const DeferredSends&) = delete;
    DeferredSends& operator=(const DeferredSends&) = delete;
    void Add(Peer* peer);
    void Flush();

   private:
    std::vector<PeerPtr> peers_;
  };
  // The unicast relays of one receiving thread, sealed where they were
  // received (see RelayFlight), in flights of up to InlineSendMax packets
  // per next hop.  While one is alive on a thread, the packets that thread
  // opens in its receive buffers and relays to one next hop go to it
  // instead of being copied: LaunchAll starts sealing what was collected
  // (the receive thread calls it after each group of datagrams, so that
  // the helpers seal while it dispatches the next), and Drain sends
  // everything, which is due before the receive buffers are reused.  A
  // packet sent to a peer on that thread otherwise (SendPacket) launches
  // that peer's collected packets first, so that it follows them.
  //
  // A receive thread with kReceiveSets sets of receive buffers ends each
  // receive batch with EndBatch instead of Drain: the flights of the batch
  // are left to the helpers, which seal and send them while the thread
  // receives the next batches into the other sets.
  //
  // It keeps the peers of the next hops it relays to until the peer table
  // changes: a relay costs no peer-table lock.
  class RelayLanes {
   public:
    explicit RelayLanes(Device* d);
    ~RelayLanes();  // drains
    RelayLanes(const RelayLanes&) = delete;
    RelayLanes& operator=(const RelayLanes&) = delete;
    // The lanes of the calling thread, or nullptr.
    static RelayLanes* Current();
    // The peer of next hop `id`, or nullptr when there is none; valid until
    // the next Find or Drain.
    Peer* Find(Vertex id);
    // Takes the relay to `to` (a peer Find returned) of the opened datagram
    // at `msg`, whose plaintext of `len` bytes starts at msg + 14, as kind
    // `usage` with `ttl`.  False when it must be copied instead: then
    // nothing was taken.
    bool Add(Peer* to, uint8_t* msg, size_t len, uint8_t usage, uint8_t ttl);
    // Launches what was collected for `to`.
    void Launch(Peer* to);
    void LaunchAll();
    // Launches and lands everything.
    void Drain();
    // Launches what was collected.  True when a flight of this batch may
    // still be in flight (one the helpers were offered, or one still
    // chained behind another): then the next receive must go to the next
    // set of buffers, and every flight launched into that set is landed now.
    // False when nothing of this batch is: then every flight is landed
    // (traffic is light; nothing is left out for long).
    bool EndBatch();
    // The sets of receive buffers a thread with lanes takes in turn: a
    // flight has this many batches minus one to reach the wire before its
    // buffers are due again.
    static constexpr int kReceiveSets = 3;

   private:
    static constexpr size_t kLanes = 4;
    struct Lane {
      // Room for the two or three flights a receive batch makes under
      // load, over the batches that may be out.
      static constexpr int kFlights = 6;
      PeerPtr peer;
      Vertex id = NodeID_Invalid;
      // Taken in turn: one collects packets while those launched before
      // it may be in flight, each chained behind the one before.
      RelayFlight flights[kFlights];
      int filling = 0;
      bool launched[kFlights] = {};          // may be in flight: to be landed
      uint64_t launched_in[kFlights] = {};   // the batch (batch_) of its launch
      uint64_t launched_set[kFlights] = {};  // the buffer set (sets_) it lives in
    };
    void LaunchLane(Lane* lane);
    void LandLane(Lane* lane);
    // Lands the lane's flight k if it was launched.
    static void LandFlight(Lane* lane, int k);

    Device* const d_;
    uint64_t generation_;  // of the peer table the lanes' peers come from
    uint64_t batch_ = 0;   // EndBatch calls so far
    uint64_t sets_ = 0;    // EndBatch calls that returned true
    Lane lanes_[kLanes];
    size_t used_ = 0;
    size_t evict_ = 0;  // the lane to reuse next when all are taken
    RelayLanes* outer_;
  };
  // True when a packet from `src` of kind `usage` with this `body` was not
  // seen within DupCheckTimeout.
  bool CheckNoDup(Vertex src, uint8_t usage, std::span<const uint8_t> body);

  // --- tables and configuration -------------------------------------------------
  FwdTables& tables() { return *tables_; }
  IG* graph() { return graph_; }
  const LoggerInfo& LogLevel() const { return options_.log_level; }
  const Logger& log() const { return log_; }
  // The node's running configuration: read a snapshot with config().Get(),
  // change it with config().Update() (see ConfigStore).
  ConfigStore& config() { return *config_; }
  // The settings the engine took from the configuration at creation.
  const DeviceOptions& options() const { return options_; }
  const std::string& Version() const { return version_; }
  const SessionTiming& timing() const { return timing_; }
  // The clock of the engine's timers, session ages, tables and loops.
  const Clock& clock() const { return clock_; }
  // Writes the edge record to its file when DynamicRoute.SaveNewPeers.
  Status SaveConfig() { return config_->Save(); }
  // The lock the control socket takes (read: get, write: set).
  RWMutex& ipc_mutex() { return ipc_mu_; }
  // Packets the receive path dropped, by reason (not in the control
  // socket's output; for metrics).
  const DropCounters& drops() const { return drops_; }
  // Received packets passed on toward other nodes (unicast, broadcast tree
  // and spread), for metrics.
  uint64_t Relayed() const { return relayed_.load(std::memory_order_relaxed); }
  // The MTU frames are padded against.
  int MTU() const { return mtu_.load(std::memory_order_relaxed); }

  // Local addresses last used toward the super node.
  std::string LocalV4();
  std::string LocalV6();

  // Runs `fn` on a short-lived thread tracked by the device (waited for on
  // Close).
  void Go(std::function<void()> fn);

  Pools& pools() { return pools_; }
  IndexTable& index_table() { return noise_.indexTable; }
  NoiseDevice& noise() { return noise_; }

 private:
  explicit Device(DeviceArgs& args);

  void Start(int workers);
  void changeState(DeviceState want);
  Status upLocked();
  void downLocked();
  Status BindUpdateLocked() REQUIRES(net_mu_);
  void BindCloseLocked() REQUIRES(net_mu_);
  void detachPeerLocked(const PeerPtr& peer) REQUIRES(peers_mu_);

  // The reader of interface queue `queue`.
  void RoutineReadFromTUN(size_t queue);
  // Reads frames from the interface and routes, seals and sends them on the
  // calling thread, as the reader of a queue does; each thread that reads
  // has its own.  A super-frame (virtio-net header) is cut into frames
  // that fit the MTU.
  //
  // Pipelined (the reader of a queue that it can read without blocking),
  // the last batch of a super-frame may still be sealing by the burst
  // helpers when Read returns: the next Read cuts and numbers the next
  // super-frame into the other buffer meanwhile, then sends that batch
  // before its own.  Anything else read sends the pending batch first, and
  // the reader calls Drain before it waits for the interface or lets go of
  // the queue's lock.  Otherwise everything is sent before Read returns.
  class TunIntake {
   public:
    // `hint`: whether the frames it sends may draw an answer at once (see
    // net::SendHint).
    TunIntake(Device* d, net::SendHint hint, bool pipelined = false);
    ~TunIntake();
    TunIntake(const TunIntake&) = delete;
    TunIntake& operator=(const TunIntake&) = delete;
    // Reads one frame of queue `queue` (blocking with `wait`, otherwise 0
    // when none is waiting) and sends what it holds.  Returns the length
    // read or the interface's error.
    Result<size_t> Read(size_t queue, bool wait);
    // Sends the batch still being sealed, if any.
    void Drain();

   private:
    // Cuts frame `base + i` of a super-frame into element i of a batch (a
    // FrameFill): frame 0 is cut already.
    struct Cut {
      const tap::GsoPlan* plan = nullptr;
      std::span<const uint8_t> frame;
      size_t base = 0;
      static void Fill(const void* arg, QueueOutboundElement* e, size_t i);
    };
    // One batch of a super-frame on its way to `peer`.
    struct Flight {
      PeerPtr peer;
      tap::GsoPlan plan;
      Cut cut;
      Peer::SealingBatch seal;
    };

    void Handle(size_t n);
    void Add(PeerPtr peer);
    void Flush();
    // Sends the frames of super-frame `frame` cut as `plan` says to `peer`,
    // to which its frame 0, already cut and routed in elem_, goes: the
    // burst jobs that seal the others cut them too.  Takes elem_.
    void SendSuper(const PeerPtr& peer, const tap::GsoPlan& plan, std::span<const uint8_t> frame);

    Device* const d_;
    const bool vnet_;
    const bool pipelined_;
    const uint8_t ttl_;
    const net::SendHint hint_;
    // Vnet only, allocated on the first read: super-frames are read into
    // super_[cur_]; pipelined, the other may still be cut by a pending batch.
    std::unique_ptr<uint8_t[]> super_[2];
    int cur_ = 0;
    QueueOutboundElement* elem_ = nullptr;
    // Consecutive frames routed to one peer, sent together (SendBatch).
    QueueOutboundElement* out_[InlineSendMax];
    size_t nout_ = 0;
    PeerPtr to_;
    Flight flights_[2];
    Flight* pending_ = nullptr;  // numbered, sealing, not yet sent
  };
  // A receive thread that is about to deliver frames while the node is
  // idle holds the locks of the interface queues (tun_queue_mu_) whose
  // readers are not busy: HoldTunQueues returns them (bit q: queue q).
  // The host answers a frame (an echo reply, a TCP acknowledgement) within
  // its write, which also wakes the queue's reader; holding the lock keeps
  // that reader from taking the answer, so that SendQueuedAnswers, called
  // once the frames are written (to the queues in `written`), reads and
  // sends it on this thread without waiting for the reader to run.  It
  // then releases every queue in `held`.  (A set of locks that varies at
  // run time is beyond the lock analysis.)
  uint64_t HoldTunQueues() NO_THREAD_SAFETY_ANALYSIS;
  void SendQueuedAnswers(TunIntake* in, uint64_t written, uint64_t held) NO_THREAD_SAFETY_ANALYSIS;
  // An interface read failed: the engine closes (logged unless an orderly
  // shutdown).
  void TunReadFailed(const Status& st);
  // Addresses the frame of `size` bytes at BmBodyOffset of `elem` and
  // returns the running peer of its next hop, to which the caller hands
  // it; or broadcasts a copy (or drops it) and returns nullptr, leaving
  // `elem` to the caller.  `in` (optional) is drained before a broadcast.
  PeerPtr RouteFromTUN(QueueOutboundElement* elem, size_t size, uint8_t ttl,
                       TunIntake* in = nullptr);
  void RoutineTUNEventReader();
  void RoutineEncryption(int id);
  void RoutineDecryption(int id);
  void RoutineHandshake(int id);
  void RoutineReceiveIncoming(net::ReceiveFunc recv);
  // Takes a received datagram; true when `buf` was handed on.
  // Handshake messages are appended to `handshakes` (the caller queues
  // them per receive batch); returns whether the buffer was taken.
  // A transport message for a peer with nothing queued is opened and
  // dispatched at once in `run_here` when it is not null (the buffer is
  // then not taken).
  // `now` is when the receive batch arrived (one clock read per batch).
  bool HandleDatagram(MessageBuffer* buf, net::RecvMessage& msg,
                      std::vector<QueueHandshakeElement*>* handshakes,
                      QueueInboundElement* run_here, MonoTime now);
  // The session and running peer of a transport message received at
  // `now`; false (its drop counted) when there is none.
  bool LookupTransport(const uint8_t* msg, IndexTableEntry* ent, MonoTime now);
  // The joined runs (UDP GRO) of one receive batch on their way through the
  // receive thread, in groups of up to BurstMax datagrams: while the thread
  // dispatches one group in order (which writes its frames to the
  // interface, the kernel's TCP receive included), the burst helpers open
  // the next.  Slots keep their buffers (for the runs' other messages)
  // from group to group.
  struct RunPipeline {
    struct Group {
      std::vector<BurstSlot> slots = std::vector<BurstSlot>(BurstMax);
      size_t count = 0;
      // The burst job that opens slot i (the batch refers to it).
      struct Open {
        BurstSlot* slots = nullptr;
        void operator()(size_t i) const;
      } open;
      ForkJoinPool::Batch batch;
    };
    Group groups[2];
    int filling = 0;    // the group taking datagrams
    bool open = false;  // the other group is being opened
  };
  // Handles the datagrams of a joined run as HandleDatagram with a
  // `run_here` would, but opens transport messages together with the burst
  // helpers before they are dispatched in order.  Transport messages are
  // opened where they were received, in m.buf, which must stay untouched
  // until DrainRuns; one that must wait behind its peer's queue is copied
  // to a buffer of its own first.
  void FeedJoinedRun(RunPipeline* p, const net::RecvMessage& m,
                     std::vector<QueueHandshakeElement*>* handshakes, MonoTime now);
  // Starts opening the filling group, then dispatches the group opened
  // before it.
  void LaunchRuns(RunPipeline* p);
  // Dispatches every datagram fed so far: due before anything else received
  // is handled, so that a peer's packets keep their order.
  void DrainRuns(RunPipeline* p);
  void DispatchGroup(RunPipeline::Group* g);
  void HandleHandshake(QueueHandshakeElement* elem);
  Status SendHandshakeCookie(QueueHandshakeElement* elem);
  // The receive path's dispatch of one authenticated plaintext: Decide(),
  // then relay, process and deliver as the verdict says.
  void DispatchPacket(Peer* peer, QueueInboundElement* elem);
  void LogDrops(const PacketFacts& p, const Verdict& v, Peer* peer,
                std::span<const uint8_t> plaintext);
  // `msg`, when not null, is the opened datagram whose plaintext
  // `plaintext` is, for a unicast relay to reseal in place (RelayLanes).
  void RelayPacket(const PacketFacts& p, const Verdict& v, std::span<const uint8_t> plaintext,
                   uint8_t* msg);
  void ProcessControl(const PacketFacts& p, Peer* peer);
  void DeliverFrame(const PacketFacts& p, bool learn, Peer* peer, QueueInboundElement* elem);
  // Writes the frames `w` holds back; logs a failure.
  void FlushFrames(tap::FrameWriter* w);
  void SendLocked(Peer* peer, uint8_t usage, uint8_t ttl, std::span<const uint8_t> packet,
                  size_t offset);
  void SaveToConfig(Peer* peer, const net::EndpointPtr& ep);
  void NoteLocalAddress(const std::string& local);
  void flushInboundQueue(Chan<QueueInboundElement*>& q);
  void flushOutboundQueue(Chan<QueueOutboundElement*>& q);

  const Vertex id_;
  const std::shared_ptr<ControlPlane> control_;
  const NodeRole role_;
  Logger log_;
  const std::unique_ptr<ConfigStore> config_;
  const DeviceOptions options_;
  IG* const graph_;
  const std::string version_;
  const SessionTiming timing_;
  const Clock& clock_;
  // Packets without a backlog are sealed and opened on the thread that has
  // them (see InlineSendBatch); always true outside tests.
  const bool run_to_completion_;

  std::unique_ptr<tap::Device> tap_;
  std::atomic<int> mtu_{DefaultMTU};
  // One per interface queue, on backends that can read without blocking:
  // held from reading a frame of the queue to sending it, so that the
  // queue's reader and a receive thread picking up answers
  // (HoldTunQueues, which only tries it) never send frames of one queue
  // out of the order they were read in.  Taken before any other lock:
  // receiving and sending take the peers' and tables' locks under it.
  std::unique_ptr<Mutex[]> tun_queue_mu_;

  // Lock order, outermost first; clang checks it (ACQUIRED_AFTER):
  //   close_mu_ -> plane_mu_ -> loops_mu_ -> ipc_mu_ -> state_mu_ -> net_mu_
  //   -> noise_.staticIdentity.mutex -> peers_mu_ -> a peer's locks
  //   -> the index table.
  // local_mu_, tasks_mu_ and closed_mu_ are leaves, and so are
  // the configuration store's locks (the store calls nothing back).
  // One exception: a relay looks up its next hop's peer (reading
  // peers_mu_) while it holds the receiving peer's recv_mu_.  That makes no
  // cycle because nothing holding peers_mu_ takes a peer's state_mu_ or
  // recv_mu_: a removed peer is stopped after the peers lock is released.
  Mutex close_mu_;  // held throughout Close()
  Mutex plane_mu_ ACQUIRED_AFTER(close_mu_);
  Mutex loops_mu_ ACQUIRED_AFTER(plane_mu_);
  RWMutex ipc_mu_ ACQUIRED_AFTER(loops_mu_);

  std::atomic<DeviceState> state_{DeviceState::Down};
  Mutex state_mu_ ACQUIRED_AFTER(ipc_mu_);
  WaitGroup state_stopping_;  // interface reader

  RWMutex net_mu_ ACQUIRED_AFTER(state_mu_);
  std::unique_ptr<net::Bind> bind_;
  uint16_t port_ GUARDED_BY(net_mu_) = 0;
  uint32_t fwmark_ GUARDED_BY(net_mu_) = 0;
  std::vector<std::thread> receivers_ GUARDED_BY(net_mu_);
  std::unique_ptr<net::RouteListener> route_listener_ GUARDED_BY(net_mu_);
  std::atomic<uint32_t> fwmark_now_{0};  // fwmark_, readable without net_mu_
  // What the route listener asks about: peers' endpoints and the mark.
  class RouteSource : public net::RoutePeerSource {
   public:
    explicit RouteSource(Device* d) : d_(d) {}
    void ForEachPeerEndpoint(const std::function<void(const net::EndpointPtr&)>& fn) override;
    uint32_t CurrentFwmark() override { return d_->fwmark_now_.load(); }

   private:
    Device* d_;
  };
  RouteSource route_source_{this};
  EnabledAf enabled_af_;

  // Before a peer's handshake lock (and what follows it).  The peer's own
  // private locks (state, receive, send, endpoint) are declared in peer.h,
  // which cannot name this one, as coming before that handshake lock.
  RWMutex peers_mu_ ACQUIRED_AFTER(net_mu_, noise_.staticIdentity.mutex)
      ACQUIRED_BEFORE(Handshake::mutex);
  std::unordered_map<NoisePublicKey, PeerPtr> key_map_ GUARDED_BY(peers_mu_);
  std::unordered_map<Vertex, PeerPtr> id_map_ GUARDED_BY(peers_mu_);
  std::unordered_map<NoisePublicKey, PeerPtr> super_peer_ GUARDED_BY(peers_mu_);
  // Counts the changes of id_map_ (made under peers_mu_), so that a cache of
  // its peers (RelayLanes) sees when it is out of date.
  std::atomic<uint64_t> peers_generation_{0};
  Mutex local_mu_ ACQUIRED_AFTER(peers_mu_);
  std::string local_v4_ GUARDED_BY(local_mu_), local_v6_ GUARDED_BY(local_mu_);

  SignalChan chan_device_initialized_{SignalChanSize};
  // plane_mu_ serialises ControlPlane::Start and Stop; set once Stop ran.
  bool plane_stopped_ GUARDED_BY(plane_mu_) = false;
  std::vector<std::unique_ptr<PeriodicTask>> loops_ GUARDED_BY(loops_mu_);
  bool loops_closed_ GUARDED_BY(loops_mu_) = false;

  std::unique_ptr<FwdTables> tables_;  // MAC table, duplicate cache

  // Peer lookup by static key for the handshake operations.
  class Directory : public PeerDirectory {
   public:
    explicit Directory(Device* d) : d_(d) {}
    std::shared_ptr<NoisePeer> LookupPeer(const NoisePublicKey& pk) override;

   private:
    Device* d_;
  };
  Directory directory_{this};
  // The next-hop table and duplicate cache as the dispatch decision reads them.
  class Tables : public DispatchTables {
   public:
    explicit Tables(Device* d) : d_(d) {}
    Vertex NextHop(Vertex me, Vertex dst) override;
    bool CheckNoDup(Vertex src, uint8_t usage, std::span<const uint8_t> body) override;

   private:
    Device* d_;
  };
  Tables dispatch_tables_{this};
  DropCounters drops_;
  std::atomic<uint64_t> relayed_{0};
  // Static identity, index table, cookie checker, handshake operations.
  NoiseDevice noise_{&directory_, &log_, clock_};
  Ratelimiter rate_limiter_{clock_};
  // Cookie replies under load, per source prefix and for the node.
  CookieReplyLimiter cookie_replies_{clock_};
  UnderLoadTracker under_load_;

  Pools pools_;
  WorkQueue<QueueOutboundElement*> encryption_{QueueOutboundSize};
  WorkQueue<QueueInboundElement*> decryption_{QueueInboundSize};
  WorkQueue<QueueHandshakeElement*> handshake_{QueueHandshakeSize};
  // Helpers for bursts sealed or opened on the reading thread.
  ForkJoinPool helpers_;

  std::unique_ptr<TimerService> timers_{std::make_unique<TimerService>(clock_)};
  std::vector<std::thread> threads_;  // workers, reader, event reader

  // What peers use of the device, and what they ask of it.
  class Host : public PeerHost {
   public:
    explicit Host(Device* d) : d_(d) {}
    void DispatchPacket(Peer* peer, QueueInboundElement* elem) override {
      d_->DispatchPacket(peer, elem);
    }
    void EndpointChanging(Peer* peer, const net::EndpointPtr& ep) override {
      d_->SaveToConfig(peer, ep);
    }
    void NoteLocalAddress(const std::string& local) override { d_->NoteLocalAddress(local); }
    double PeerAliveTimeout() override;

   private:
    Device* d_;
  };
  Host peer_host_{this};
  const PeerContext peer_ctx_;

  Mutex tasks_mu_ ACQUIRED_AFTER(state_mu_, loops_mu_);
  std::thread close_task_ GUARDED_BY(tasks_mu_);  // the interface reader's request to close
  CondVar tasks_cv_;
  int tasks_running_ GUARDED_BY(tasks_mu_) = 0;
  bool tasks_closed_ GUARDED_BY(tasks_mu_) = false;

  Mutex closed_mu_ ACQUIRED_AFTER(state_mu_);
  CondVar closed_cv_;
  bool closed_ GUARDED_BY(closed_mu_) = false;
  int stop_code_ GUARDED_BY(closed_mu_) = 0;
  bool stop_posted_ GUARDED_BY(closed_mu_) = false;
};

}  // namespace bm
