/*
 * Builds, runs and tears down one node's forwarding device. NewDevice constructs it, fills in what
 * the threads need and starts them; interface events then drive changeState, which opens or closes
 * the UDP bind and starts or stops the peers. Close reverses this in a fixed order: control plane,
 * loops, bind and peers, then queues and threads. The peer maps are guarded by peers_mu_, and
 * peers taken out of them are stopped after it is released. Where locks nest, the identity lock
 * comes before peers_mu_, and that before a peer's handshake lock.
 */
#include "engine/device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/base64.h"
#include "common/clock.h"
#include "common/thread_name.h"
#include "wire/header.h"

namespace bm {

std::string DeviceStateString(DeviceState s) {
  switch (s) {
    case DeviceState::Down:
      return "down";
    case DeviceState::Up:
      return "up";
    case DeviceState::Closed:
      return "closed";
  }
  // A value outside the enum still gets a readable text: 7 gives "deviceState(7)".
  return "deviceState(" + std::to_string(static_cast<uint32_t>(s)) + ")";
}

namespace {

// The plane of a device created without one: an edge without a control
// plane, which refuses every record.
class NoControlPlane : public ControlPlane {
 public:
  NodeRole role() const override { return NodeRole::kEdge; }
  Status process_received(uint8_t, Peer*, std::span<const uint8_t>) override {
    return Status::Invalid("not a valid msg_type");
  }
  std::string sprint_received(uint8_t, std::span<const uint8_t>) override {
    return "not a valid msg_type";
  }
  // Frames are bridged, so learnt MACs must expire.
  void Start(Device& device) override { device.StartL2FIBExpiry(); }
};

// The record a device starts with: its role's file; an edge also carries
// the super-node parameters it may be pushed later, starting from its own.
NodeConfig InitialConfig(NodeRole role, const DeviceArgs& a) {
  NodeConfig c;
  if (role == NodeRole::kSuper) {
    c.super = a.super_config;
    // A super node's file fills only the super half, but some code reads the edge half whatever
    // the role: Host::PeerAliveTimeout takes its value from there.
    c.edge.Interface.MTU = DefaultMTU;
    c.edge.DynamicRoute.PeerAliveTimeout = a.super_config.PeerAliveTimeout;
  } else {
    c.edge = a.edge_config;
    c.super.DampingFilterRadius = a.edge_config.DynamicRoute.DampingFilterRadius;
  }
  return c;
}

// Helpers that share a burst with the thread that read it.  On the shared
// 8-processor test machine one helper carried one TCP flow a little faster
// than none; three were slower than none (wake-ups, and cores the other
// flows and processes need).
int BurstHelpers(int workers) {
  int c = workers > 0 ? workers : static_cast<int>(std::thread::hardware_concurrency());
  // Leaves one processor to the reading thread: 8 gives 1 helper, 1 gives none, and an unknown
  // count of 0 becomes -1 and is clamped to none.
  return std::clamp(c - 1, 0, 1);
}

}  // namespace

Device::Device(DeviceArgs& a)
    : id_(a.id),
      control_(a.control ? a.control : std::make_shared<NoControlPlane>()),
      role_(control_->role()),
      log_(a.log),
      config_(std::make_unique<ConfigStore>(InitialConfig(role_, a),
                                            role_ == NodeRole::kSuper ? "" : a.edge_config_path)),
      options_(DeviceOptions::From(role_, *config_->Get())),
      graph_(a.graph),
      version_(a.version),
      timing_(a.timing),
      clock_(a.clock ? *a.clock : Clock::Real()),
      run_to_completion_(a.run_to_completion),
      tap_(std::move(a.tap)),
      bind_(std::move(a.bind)),
      helpers_(a.run_to_completion ? BurstHelpers(a.workers) : 0),
      peer_ctx_{.owner = *this,
                .host = peer_host_,
                .state = state_,
                .static_peers_roam = options_.use_p2p,
                .use_p2p = options_.use_p2p,
                .timing = timing_,
                .clock = clock_,
                .log = log_,
                .log_level = options_.log_level,
                .pools = pools_,
                .noise = noise_,
                .encryption = encryption_,
                .helpers = helpers_,
                .timers = *timers_,
                .bind = *bind_,
                .drops = drops_,
                .tap = *tap_,
                .mtu = mtu_,
                .run_to_completion = run_to_completion_} {}

std::unique_ptr<Device> Device::NewDevice(DeviceArgs args) {
  std::unique_ptr<Device> d(new Device(args));
  // An unreadable MTU does not stop start-up; the default stands in until an MTU event brings a
  // usable value.
  Result<int> mtu = d->tap_->MTU();
  if (!mtu.ok()) {
    d->log_.Errorf("Trouble determining MTU, assuming default: %s", mtu.status().message().c_str());
    d->mtu_ = DefaultMTU;
  } else {
    d->mtu_ = *mtu;
  }
  d->enabled_af_ = d->bind_->GetEnabledAf();
  d->tables_ =
      std::make_unique<FwdTables>(SecondsToNanos(d->options_.dup_check_timeout), d->clock_);
  d->rate_limiter_.Init();
  d->noise_.indexTable.Init();
  // Comes last because its threads use the fields set above, such as mtu_ and tables_.
  d->Start(args.workers);
  return d;
}

Device::~Device() {
  Close();
  std::thread t;
  {
    MutexLock l(&tasks_mu_);
    // Moved out under the lock and joined outside it, so tasks_mu_ is not held during the wait.
    t = std::move(close_task_);
  }
  if (t.joinable()) t.join();
}

void Device::Start(int workers) {
  int c = workers > 0 ? workers : static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency() may return 0 when the count is unknown; at least one worker of each
  // kind must run.
  if (c <= 0) c = 1;

  // The initialisation task: waits for start-up to finish, then starts the
  // background routines.
  threads_.emplace_back([this] {
    // Close() closes this channel too, so the task can end without start-up having finished. It
    // then starts nothing.
    if (!chan_device_initialized_.Wait()) return;
    if (options_.log_level.LogInternal)
      TopicPrintf("Internal: initialized, start background loops\n");
    {
      // Held across the whole call, so Close cannot run the plane's Stop in the middle of its
      // Start. If Close came first, plane_stopped_ is set and the plane is not started.
      MutexLock l(&plane_mu_);
      if (!plane_stopped_) control_->Start(*this);
    }
    // Open sessions with every peer whose address is known now, instead of
    // waiting for traffic or a timer: after a restart the peers still hold
    // sessions with the previous process and would otherwise notice only
    // when theirs time out.
    for (const PeerPtr& p : AllPeers()) {
      if (p->IsRunning() && p->HasEndpoint()) (void)p->SendHandshakeInitiation(false);
    }
  });

  // Each queue holds one count for the device itself, released by Close.
  encryption_.Add(1);
  decryption_.Add(1);
  handshake_.Add(1);
  // Handshake workers send staged packets, so they hold encryption counts.
  encryption_.Add(c);
  // Three threads per worker number, so c = 8 starts 24. The counts above are added before any of
  // these threads exists.
  for (int i = 1; i <= c; i++) {
    threads_.emplace_back([this, i] { RoutineEncryption(i); });
    threads_.emplace_back([this, i] { RoutineDecryption(i); });
    threads_.emplace_back([this, i] { RoutineHandshake(i); });
  }
  // One reader per interface queue; each counts in both groups.
  const size_t queues = std::max<size_t>(tap_->Queues(), 1);
  tun_queue_mu_ = std::make_unique<Mutex[]>(queues);
  state_stopping_.Add(static_cast<int>(queues));
  encryption_.Add(static_cast<int>(queues));
  for (size_t q = 0; q < queues; q++) threads_.emplace_back([this, q] { RoutineReadFromTUN(q); });
  threads_.emplace_back([this] { RoutineTUNEventReader(); });
}

// --- state ----------------------------------------------------------------------

void Device::RoutineTUNEventReader() {
  SetThreadName("bm-tun-events");
  log_.Verbosef("Routine: event worker - started");
  tap::EventQueue* q = tap_->Events();
  while (q) {
    std::optional<tap::Event> ev = q->Get();
    if (!ev) break;
    // An event is a set of bits, so one event can ask for several things. They are handled in this
    // order, and one that carries both up and down leaves the device down.
    if (*ev & tap::EventMTUUpdate) {
      Result<int> mtu = tap_->MTU();
      if (!mtu.ok()) {
        log_.Errorf("Failed to load updated MTU of device: %s", mtu.status().message().c_str());
      } else if (*mtu < 0) {
        log_.Errorf("MTU not updated to negative value: %d", *mtu);
      } else {
        int v = *mtu;
        std::string tooLarge;
        // Anything above the largest plaintext is cut to it: 70000 is stored as 65505, while 9000
        // is stored as it is. A negative value was refused above and leaves the old MTU in force.
        if (v > MaxMTU) {
          tooLarge = " (too large, capped at " + std::to_string(MaxMTU) + ")";
          v = MaxMTU;
        }
        int old = mtu_.exchange(v);
        if (old != v) log_.Verbosef("MTU updated: %d%s", v, tooLarge.c_str());
      }
    }
    if (*ev & tap::EventUp) {
      log_.Verbosef("Interface up requested");
      changeState(DeviceState::Up);
    }
    if (*ev & tap::EventDown) {
      log_.Verbosef("Interface down requested");
      changeState(DeviceState::Down);
    }
  }
  log_.Verbosef("Routine: event worker - stopped");
}

// All moves between up and down pass through here under state_mu_. Closed is final, and asking for
// the present state does nothing.
void Device::changeState(DeviceState want) {
  MutexLock l(&state_mu_);
  DeviceState old = State();
  if (old == DeviceState::Closed) {
    log_.Verbosef("Interface closed, ignored requested state %s", DeviceStateString(want).c_str());
    return;
  }
  if (want == old) return;
  if (want == DeviceState::Up) {
    // Stored before upLocked() because BindUpdateLocked opens the bind only when the state reads
    // Up.
    state_.store(DeviceState::Up);
    Status st = upLocked();
    if (!st.ok()) {
      // A failed start is rolled back completely: the bind is closed and the peers stopped, and
      // the log line below then reads "was down, requested up, now down".
      state_.store(DeviceState::Down);
      downLocked();
    }
  } else {
    state_.store(DeviceState::Down);
    downLocked();
  }
  log_.Verbosef("Interface state was %s, requested %s, now %s", DeviceStateString(old).c_str(),
                DeviceStateString(want).c_str(), DeviceStateString(State()).c_str());
}

// Needs state_mu_ held and the state already Up. Peers start only once the bind is open, and those
// with a persistent keepalive send one at once instead of waiting for the first interval.
Status Device::upLocked() {
  Status st = BindUpdate();
  if (!st.ok()) {
    log_.Errorf("Unable to update bind: %s", st.message().c_str());
    return st;
  }
  std::vector<PeerPtr> peers = AllPeers();
  for (const PeerPtr& p : peers) {
    p->Start();
    if (p->PersistentKeepaliveInterval() > 0) p->SendKeepalive();
  }
  return Status::OK();
}

void Device::downLocked() {
  Status st = BindClose();
  // Only logged, since the peers must be stopped whatever the bind reports.
  if (!st.ok()) log_.Errorf("Bind close failed: %s", st.message().c_str());
  for (const PeerPtr& p : AllPeers()) p->Stop();
}

// Must not be called from a Go() task or from one of the device's own threads, because it waits
// for all of them to end. A later call finds the device closed and returns.
void Device::Close() {
  // Held throughout, so a second caller returns only once closing is done.
  MutexLock once(&close_mu_);
  if (IsClosed()) return;
  // The control plane and the loops go first, while the device still works
  // for them; nothing they wait for needs a lock held here.
  {
    MutexLock l(&plane_mu_);
    if (!plane_stopped_) {
      // Set before Stop, in the same locked section, so the initialisation task cannot start the
      // plane afterwards.
      plane_stopped_ = true;
      control_->Stop(*this);
    }
  }
  std::vector<std::unique_ptr<PeriodicTask>> loops;
  {
    MutexLock l(&loops_mu_);
    // The flag and the swap share one locked section, so a loop is either in this list or refused
    // by StartLoop. They are stopped outside the lock because a loop body may itself be waiting
    // for it in StartLoop.
    loops_closed_ = true;
    loops.swap(loops_);
  }
  for (auto& t : loops) t->Stop();
  loops.clear();
  {
    MutexLock l(&state_mu_);
    if (State() == DeviceState::Closed) return;
    // Set before the interface closes, so an up event still on its way is ignored by changeState
    // and cannot reopen the bind.
    state_.store(DeviceState::Closed);
    log_.Verbosef("Device closing");
    tap_->Close().IgnoreError();
    downLocked();
  }
  RemoveAllPeers();
  chan_device_initialized_.Close();
  {
    MutexLock l(&closed_mu_);
    // Wakes WaitClosed now, while the threads are still ending; its return does not mean that
    // Close has finished.
    closed_ = true;
  }
  closed_cv_.SignalAll();

  // Gives back the device's own counts from Start(); the workers and readers hold further ones.
  encryption_.Done();
  decryption_.Done();
  handshake_.Done();
  state_stopping_.Wait();
  {
    MutexLock l(&tasks_mu_);
    // New Go() tasks are refused from here on. The running ones are detached threads, so the
    // counter is the only way to wait for them.
    tasks_closed_ = true;
    while (tasks_running_ != 0) tasks_cv_.Wait(&tasks_mu_);
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  rate_limiter_.Close();
  log_.Verbosef("Device closed");
}

// Returns on whichever comes first, a stop order or the close. A plain close gives 0; a posted
// code is returned even if the device has closed as well.
int Device::WaitClosed() {
  MutexLock l(&closed_mu_);
  while (!closed_ && !stop_posted_) closed_cv_.Wait(&closed_mu_);
  return stop_posted_ ? stop_code_ : 0;
}

// Records the code and wakes WaitClosed, but closes nothing itself, so the device's own threads
// can call it. The first code stands: after PostStop(3), PostStop(5) has no effect.
void Device::PostStop(int code) {
  {
    MutexLock l(&closed_mu_);
    if (stop_posted_) return;
    stop_posted_ = true;
    stop_code_ = code;
  }
  closed_cv_.SignalAll();
}

bool Device::IsUnderLoad() { return under_load_.IsUnderLoad(handshake_.Size(), UnixNanos()); }

void Device::StartLoop(std::string name, PeriodicTask::IntervalFn interval, PeriodicTask::Fn fn) {
  MutexLock l(&loops_mu_);
  // Once Close has taken the list, a new loop is dropped silently, because nobody would stop it.
  if (loops_closed_) return;
  loops_.push_back(
      PeriodicTask::Start(std::move(name), std::move(interval), std::move(fn), clock_));
}

// Runs fn on a thread of its own, or drops it when the device is closing. The count rises before
// the thread exists, so Close cannot overlook a task that has yet to begin.
void Device::Go(std::function<void()> fn) {
  {
    MutexLock l(&tasks_mu_);
    if (tasks_closed_) return;
    ++tasks_running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    MutexLock l(&tasks_mu_);
    // Signalled with the lock held: otherwise Close could see zero, return and let the device be
    // destroyed before the signal was given.
    if (--tasks_running_ == 0) tasks_cv_.SignalAll();
  }).detach();
}

// --- identity ---------------------------------------------------------------------

void Device::SetPrivateKey(const NoisePrivateKey& sk) {
  StaticIdentity& si = noise_.staticIdentity;
  std::vector<PeerPtr> expire;
  PeerPtr self;
  {
    WriterLock il(&si.mutex);
    // Setting the same key again leaves the running sessions alone.
    if (sk.Equals(si.privateKey)) return;
    WriterLock pl(&peers_mu_);
    NoisePublicKey pub = sk.PublicKey();
    // A peer with our own new public key would be ourselves.
    auto it = key_map_.find(pub);
    if (it != key_map_.end()) {
      self = it->second;
      // Taken out of the map before the loop below, so it is neither recomputed nor expired, only
      // stopped.
      detachPeerLocked(self);
    }
    si.privateKey = sk;
    si.publicKey = pub;
    noise_.cookieChecker.Init(pub);
    // The precomputed secret depends on both static keys, so every remaining peer must get a new
    // one before the locks are released; otherwise a handshake could mix the new identity with the
    // old secret.
    for (auto& [k, p] : key_map_) {
      WriterLock hl(&p->handshake.mutex);
      p->handshake.RecomputeStaticStatic(si.privateKey);
      expire.push_back(p);
    }
  }
  // Done after the locks are released, since stopping a peer waits for its routines. Expiring the
  // keypairs ends the use of sessions agreed under the old key.
  if (self) self->StopForRemoval();
  for (const PeerPtr& p : expire) p->ExpireCurrentKeypairs();
}

NoisePrivateKey Device::PrivateKey() {
  ReaderLock l(&noise_.staticIdentity.mutex);
  return noise_.staticIdentity.privateKey;
}

NoisePublicKey Device::PublicKey() {
  ReaderLock l(&noise_.staticIdentity.mutex);
  return noise_.staticIdentity.publicKey;
}

std::shared_ptr<NoisePeer> Device::Directory::LookupPeer(const NoisePublicKey& pk) {
  return d_->LookupPeer(pk);
}

// --- network ----------------------------------------------------------------------

Status Device::BindUpdate() {
  WriterLock l(&net_mu_);
  return BindUpdateLocked();
}

void Device::BindCloseLocked() {
  // The order matters: the listener was given a pointer to the bind and goes first. The bind is
  // closed before the joins because the receivers are reading from it and would otherwise keep the
  // join waiting.
  route_listener_.reset();  // cancels and joins it
  bind_->Close().IgnoreError();
  for (std::thread& t : receivers_) t.join();
  receivers_.clear();
}

Status Device::BindUpdateLocked() {
  // Closing comes first whatever the state, so a device that is not up ends here with no sockets
  // and only the remembered port.
  BindCloseLocked();
  if (State() != DeviceState::Up) return Status::OK();
  Result<net::OpenResult> r = bind_->Open(port_);
  if (!r.ok()) {
    // The failed port is forgotten, so the next attempt opens with port 0.
    port_ = 0;
    return r.status();
  }
  // Keeps the port actually opened: ListenPort reports it, and a later reopening asks for the same
  // one.
  port_ = r->port;
  // The kernel reports twice what it grants (half is its bookkeeping).
  if (r->rcvbuf / 2 < net::kSocketBufferBytes || r->sndbuf / 2 < net::kSocketBufferBytes) {
    log_.Errorf(
        "UDP socket buffers capped by the system: receive %d, send %d bytes of %d asked "
        "(raise net.core.rmem_max and wmem_max)",
        r->rcvbuf / 2, r->sndbuf / 2, net::kSocketBufferBytes);
  }
  Result<std::unique_ptr<net::RouteListener>> rl =
      net::StartRouteListener(bind_.get(), &route_source_);
  if (!rl.ok()) {
    // Failures after the open close everything again, so the caller gets either a working bind or
    // none.
    BindCloseLocked();
    port_ = 0;
    return rl.status();
  }
  route_listener_ = std::move(*rl);
  if (fwmark_ != 0) {
    Status st = bind_->SetMark(fwmark_);
    if (!st.ok()) {
      BindCloseLocked();
      port_ = 0;
      return st;
    }
  }
  // Source addresses remembered from the earlier sockets may not suit the new ones, so they are
  // dropped.
  for (const PeerPtr& p : AllPeers()) p->ClearEndpointSrc();
  // Each receiver has a count in both queues, added before its thread starts.
  decryption_.Add(static_cast<int>(r->fns.size()));
  handshake_.Add(static_cast<int>(r->fns.size()));
  for (net::ReceiveFunc& f : r->fns) {
    // Copies f, because the open result it lives in goes away when this function returns.
    receivers_.emplace_back([this, f] { RoutineReceiveIncoming(f); });
  }
  log_.Verbosef("UDP bind has been updated");
  return Status::OK();
}

Status Device::BindClose() {
  WriterLock l(&net_mu_);
  BindCloseLocked();
  return Status::OK();
}

Status Device::BindSetMark(uint32_t mark) {
  WriterLock l(&net_mu_);
  if (mark == fwmark_) return Status::OK();
  fwmark_ = mark;
  fwmark_now_.store(mark);
  // While the device is down the mark is only stored; BindUpdateLocked applies it at the next
  // open.
  if (State() == DeviceState::Up) {
    Status st = bind_->SetMark(mark);
    if (!st.ok()) return st;
  }
  for (const PeerPtr& p : AllPeers()) p->ClearEndpointSrc();
  return Status::OK();
}

Status Device::SetListenPort(uint16_t port) {
  WriterLock l(&net_mu_);
  port_ = port;
  // Reopens the sockets at once when the device is up, even for an unchanged port.
  return BindUpdateLocked();
}

void Device::RouteSource::ForEachPeerEndpoint(
    const std::function<void(const net::EndpointPtr&)>& fn) {
  // Held while fn runs, so fn must not add or remove peers: that needs the same lock for writing
  // and would block forever.
  ReaderLock l(&d_->peers_mu_);
  for (auto& [k, p] : d_->key_map_) {
    net::EndpointPtr ep = p->GetEndpoint();
    if (ep) fn(ep);
  }
}

uint16_t Device::ListenPort() {
  ReaderLock l(&net_mu_);
  return port_;
}

uint32_t Device::Fwmark() {
  ReaderLock l(&net_mu_);
  return fwmark_;
}

// --- peers ------------------------------------------------------------------------

Device::NewPeerResult Device::NewPeer(const NoisePublicKey& pk, Vertex id, bool is_super,
                                      uint32_t persistent_keepalive) {
  // The flag and the ID must agree: a super peer has exactly the super node's ID, any other peer
  // an ID below the special range.
  if (is_super) {
    if (id != NodeID_SuperNode) {
      return {nullptr, Status::Invalid("ID" + std::to_string(id) + "is not a supernode NodeID")};
    }
  } else if (id > NodeID_Special - 1) {
    return {nullptr, Status::Invalid("ID " + std::to_string(id) + " is a special NodeID")};
  }
  if (IsClosed()) return {nullptr, Status::Closed("device closed")};

  // Built before the locks: the control plane's hook may take its own.
  PeerPtr peer = std::make_shared<Peer>(&peer_ctx_, pk, id);
  peer->SetControlState(control_->NewPeerState(*peer));
  {
    // Held until the peer is in the map. Otherwise SetPrivateKey could run between SetRemoteStatic
    // and the insertion, miss this peer and leave it with a secret from the old key.
    ReaderLock il(&noise_.staticIdentity.mutex);
    WriterLock pl(&peers_mu_);
    if (key_map_.size() >= MaxPeers) return {nullptr, Status::LimitReached("too many peers")};
    if (options_.log_level.LogInternal) {
      TopicPrintf("Internal: Create peer with ID : %s and PubKey:%s\n", VertexToString(id).c_str(),
                  pk.ToBase64().c_str());
    }
    auto kit = key_map_.find(pk);
    if (kit != key_map_.end()) {
      // A known key is an error, but the caller also gets the peer if the ID agrees. For a key
      // held by node 5, asking again with ID 5 returns that peer and the error; asking with ID 6
      // returns no peer.
      PeerPtr existing = kit->second->ID() == id ? kit->second : nullptr;
      return {existing, Status::Error("adding existing peer pubkey: " + pk.ToBase64())};
    }
    // Super peers all share one ID, so they are exempt here and kept by key in super_peer_
    // instead.
    if (id != NodeID_SuperNode && id_map_.count(id)) {
      return {nullptr, Status::Error("adding existing peer id: " + std::to_string(id))};
    }
    peer->SetPersistentKeepaliveInterval(persistent_keepalive);
    peer->cookieGenerator.Init(pk);
    {
      WriterLock hl(&peer->handshake.mutex);
      peer->handshake.SetRemoteStatic(pk, noise_.staticIdentity.privateKey);
    }
    key_map_[pk] = peer;
    if (id == NodeID_SuperNode) {
      super_peer_[pk] = peer;
    } else {
      id_map_[id] = peer;
      peers_generation_.fetch_add(1, std::memory_order_release);
    }
  }
  // A peer added while the device is down is started later by upLocked().
  if (IsUp()) peer->Start();
  return {peer, Status::OK()};
}

PeerPtr Device::LookupPeer(const NoisePublicKey& pk) {
  ReaderLock l(&peers_mu_);
  auto it = key_map_.find(pk);
  return it == key_map_.end() ? nullptr : it->second;
}

PeerPtr Device::LookupPeerByStr(const std::string& b64) {
  Result<std::string> raw = Base64Decode(b64);
  uint8_t buf[32] = {};
  if (raw.ok()) std::memcpy(buf, raw->data(), std::min<size_t>(raw->size(), 32));
  return LookupPeer(NoisePublicKey::FromBytes(buf));
}

// Does not find super peers, which are not entered in id_map_.
PeerPtr Device::LookupPeerByID(Vertex id) {
  ReaderLock l(&peers_mu_);
  auto it = id_map_.find(id);
  return it == id_map_.end() ? nullptr : it->second;
}

Result<Vertex> Device::LookupPeerIDAtConfig(const NoisePublicKey& pk) {
  std::string text = pk.IsZero() ? std::string() : pk.ToBase64();
  // Only the record of the node's own role lists peers.
  ConfigStore::Snapshot cfg = config_->Get();
  for (const SuperPeerInfo& p : cfg->super.Peers) {
    if (p.PubKey == text) return p.NodeID;
  }
  for (const PeerInfo& p : cfg->edge.Peers) {
    if (p.PubKey == text) return p.NodeID;
  }
  return Status::NotFound("peer not found in the config file");
}

std::string Device::GetConnurl(Vertex id) {
  PeerPtr p = LookupPeerByID(id);
  return p ? p->GetEndpointDstStr() : std::string();
}

// Needs peers_mu_ held for writing. `peer` must be the caller's own pointer, not a reference to
// the map entry: the first erase would destroy that entry while it is still being read below.
void Device::detachPeerLocked(const PeerPtr& peer) {
  key_map_.erase(peer->PublicKey());
  if (peer->ID() == NodeID_SuperNode) {
    super_peer_.erase(peer->PublicKey());
  } else {
    auto it = id_map_.find(peer->ID());
    // The ID is released only if it still belongs to this very peer, and the generation rises only
    // when id_map_ really changed.
    if (it != id_map_.end() && it->second == peer) {
      id_map_.erase(it);
      peers_generation_.fetch_add(1, std::memory_order_release);
    }
  }
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  PeerPtr p;
  {
    WriterLock l(&peers_mu_);
    auto it = key_map_.find(pk);
    if (it == key_map_.end()) return;
    p = it->second;
    detachPeerLocked(p);
  }
  p->StopForRemoval();  // without the peers lock: it waits for the peer's routines
}

void Device::RemovePeerByID(Vertex id) {
  PeerPtr p;
  {
    WriterLock l(&peers_mu_);
    auto it = id_map_.find(id);
    if (it == id_map_.end()) return;
    p = it->second;
    detachPeerLocked(p);
  }
  p->StopForRemoval();  // without the peers lock: it waits for the peer's routines
}

// Empties all the maps in one locked step, so lookups stop finding any peer before the first one
// is stopped.
void Device::RemoveAllPeers() {
  std::vector<PeerPtr> all;
  {
    WriterLock l(&peers_mu_);
    for (auto& [k, p] : key_map_) all.push_back(p);
    key_map_.clear();
    id_map_.clear();
    peers_generation_.fetch_add(1, std::memory_order_release);
    super_peer_.clear();
  }
  for (const PeerPtr& p : all)
    p->StopForRemoval();  // without the peers lock: it waits for the peer's routines
}

// A snapshot of shared pointers, so callers can use the peers without peers_mu_. A peer removed
// meanwhile stays alive until the snapshot is gone.
std::vector<PeerPtr> Device::AllPeers() {
  ReaderLock l(&peers_mu_);
  std::vector<PeerPtr> out;
  out.reserve(key_map_.size());
  for (auto& [k, p] : key_map_) out.push_back(p);
  return out;
}

std::vector<PeerPtr> Device::SuperPeers() {
  ReaderLock l(&peers_mu_);
  std::vector<PeerPtr> out;
  for (auto& [k, p] : super_peer_) out.push_back(p);
  return out;
}

size_t Device::PeerCount() {
  ReaderLock l(&peers_mu_);
  return key_map_.size();
}

void Device::NoteLocalAddress(const std::string& local) {
  MutexLock l(&local_mu_);
  // Text without a colon is IPv4. An IPv4 address in mapped IPv6 form counts as IPv4 too and loses
  // its prefix of 7 characters, so both forms are stored alike.
  if (local.find(':') == std::string::npos || local.rfind("::ffff:", 0) == 0) {
    local_v4_ = local.rfind("::ffff:", 0) == 0 ? local.substr(7) : local;
  } else {
    local_v6_ = local;
  }
}

double Device::Host::PeerAliveTimeout() {
  // Read from the current configuration at each call, so a later update takes effect without a
  // restart.
  return d_->config_->Get()->edge.DynamicRoute.PeerAliveTimeout;
}

std::string Device::LocalV4() {
  MutexLock l(&local_mu_);
  return local_v4_;
}

std::string Device::LocalV6() {
  MutexLock l(&local_mu_);
  return local_v6_;
}

// --- configuration file -----------------------------------------------------------

void Device::SaveToConfig(Peer* peer, const net::EndpointPtr& ep) {
  if (!options_.use_p2p || peer->StaticConn()) return;
  net::EndpointPtr cur = peer->GetEndpoint();
  // Compares addresses only: a peer that merely changed its port is not recorded.
  if (cur && ep && cur->DstIP() == ep->DstIP()) return;
  PeerInfo learnt;
  learnt.NodeID = peer->ID();
  learnt.PubKey = peer->PublicKey().ToBase64();
  NoisePresharedKey psk = peer->GetPresharedKey();
  learnt.PSKey = psk.IsZero() ? std::string() : psk.ToBase64();
  learnt.EndPoint = ep ? ep->DstToString() : std::string();
  learnt.PersistentKeepalive = 0;
  learnt.Static = false;
  const bool changed = config_->Update([&](NodeConfig& c) {
    for (const PeerInfo& pi : c.edge.Peers) {
      bool id_match = pi.NodeID == learnt.NodeID;
      bool key_match = pi.PubKey == learnt.PubKey;
      // An entry already in the file is left as it is; its endpoint is not replaced by the learnt
      // one.
      if (id_match && key_match) return false;
      // Exactly one of the two matches: the file has node 5 with key A, say, and the peer is node
      // 5 with key B. Entries that match in neither are passed over.
      if (id_match != key_match) {
        // The file contradicts the running peer table.  Keep running and
        // leave the file alone rather than writing a second entry.
        log_.Errorf("Found NodeID match %d, but PubKey Not match %s enrties in config file",
                    pi.NodeID, learnt.PubKey.c_str());
        return false;
      }
    }
    c.edge.Peers.push_back(learnt);
    return true;
  });
  if (changed) {
    // Saving runs as a task so the caller does not wait for the file. If the device is closing,
    // Go() drops it and the change stays in memory only.
    Go([this] {
      Status st = SaveConfig();
      if (!st.ok()) log_.Errorf("%s", st.message().c_str());
    });
  }
}

// --- L2 FIB expiry ------------------------------------------------------------------

void Device::StartL2FIBExpiry() {
  const double t = options_.l2fib_timeout;
  // Learnt MACs always expire, whatever value reached the engine: the
  // table is bounded and must make room again.
  const L2FIBExpiryPlan plan = PlanL2FIBExpiry(t);
  if (plan.substituted) {
    log_.Errorf("L2FIBTimeout %g is not usable, learnt MACs expire after %g s", t,
                std::chrono::duration<double>(plan.timeout).count());
  }
  const double period = std::chrono::duration<double>(plan.period).count();
  // The plan's values are copied into the loop, so it keeps this period and timeout for its
  // lifetime. Close stops the loop while tables_ still exists.
  StartLoop(
      "l2fib", [period] { return period; },
      [this, timeout = plan.timeout](const StopToken&) {
        tables_->Expire(timeout, [this](const std::string& mac, Vertex id) {
          if (options_.log_level.LogInternal) {
            TopicPrintf("Internal: L2FIB [%s -> %s] deleted.\n", mac.c_str(),
                        VertexToString(id).c_str());
          }
        });
      });
}

}  // namespace bm
