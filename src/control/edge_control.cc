/*
 * Runs the background work of an edge's control plane and supplies the settings it works by. Start
 * binds the device, then launches the loops, most of them as detached threads counted by Go; the
 * periodic jobs run in a loop of the device. Settings are read afresh from the device's
 * configuration on each periodic pass, so changes take effect without a restart. Stop raises the
 * stop flag, wakes the waiting loops and blocks until the task count is zero.
 */
#include "control/edge_control.h"

#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "common/format.h"
#include "common/topic_log.h"
#include "wire/header.h"

namespace bm {

// Builds a packet of header and record in one buffer; the record's bytes follow directly after
// BmHeaderLen.
std::vector<uint8_t> FrameControl(Vertex dst, Vertex src, const std::string& record) {
  std::vector<uint8_t> p(BmHeaderLen + record.size());
  BmHeader h(p.data());
  h.SetDst(dst);
  h.SetSrc(src);
  std::copy(record.begin(), record.end(), p.begin() + BmHeaderLen);
  return p;
}

EdgeControl::EdgeControl(Vertex id, const LoggerInfo& log, endpoint_trylist::Resolver resolver)
    : id_(id), log_(log), resolver_(std::move(resolver)) {}

// The detached threads started by Go use this object, so its members must not go away before the
// last one has counted itself out. Closing what the loops wait on is left to Stop.
EdgeControl::~EdgeControl() {
  stop_.Stop();
  std::unique_lock<std::mutex> l(tasks_mu_);
  tasks_cv_.wait(l, [this] { return tasks_ == 0; });
}

// The first device wins: the exchange succeeds only while dev_ is null, so later calls change
// nothing. Both NewPeerState and Start call it, whichever comes first.
void EdgeControl::Use(Device* d) {
  Device* none = nullptr;
  dev_.compare_exchange_strong(none, d);
}

// The radius callback captures this object, which must therefore outlive the peer state.
// PeerAliveTimeout is read once, when the state is made.
std::unique_ptr<ControlPlane::PeerState> EdgeControl::NewPeerState(Peer& peer) {
  Device* d = &*peer.device();
  Use(d);
  const double alive = d->config().Get()->edge.DynamicRoute.PeerAliveTimeout;
  return std::make_unique<PeerControl>(
      peer.ID(), alive, d->EnabledAfs(), log_, [this] { return DampingFilterRadius(); }, resolver_);
}

// Use has to come first, because ReadSettings returns bare defaults while no device is bound.
void EdgeControl::Start(Device& d) {
  Use(&d);
  d.StartL2FIBExpiry();
  Settings s = ReadSettings();
  LogIntervalChoices(s);
  Go([this] { RoutineTryReceivedEndpoint(); });
  Go([this] { RoutineSendPing(&chan_send_ping_start_); });
  d.StartLoop(
      "control-periodic", [this] { return PeriodicJobsWait(); },
      [this](const StopToken&) { RunPeriodicJobs(); });
  Go([this] { RoutineRecalculateNhTable(); });
}

// The offline check, the peer announcements and the endpoint reset share
// one thread: each runs when its own interval, read afresh, has passed
// since its last run (at once on the first pass).  The thread looks at
// least once a second, so that a loop turned on or shortened by new
// settings is noticed as soon as with a thread of its own.
double EdgeControl::PeriodicJobsWait() {
  // Waits until the earliest due job, at most 1 s. With announcements due in 0.3 s and the offline
  // check in 5 s the result is 0.3. An overdue job gives a negative time, which the lower bound
  // turns into 0.01 so that the loop does not spin.
  const Intervals iv = LoopIntervals();
  const auto now = std::chrono::steady_clock::now();
  double wait = 1.0;
  for (auto [interval, due] :
       {std::pair{iv.offline_check, due_offline_check_}, std::pair{iv.announce, due_announce_},
        std::pair{iv.reset, due_reset_}}) {
    if (interval > 0) wait = std::min(wait, std::chrono::duration<double>(due - now).count());
  }
  return std::max(wait, 0.01);
}

void EdgeControl::RunPeriodicJobs() {
  const Intervals iv = LoopIntervals();
  const auto now = std::chrono::steady_clock::now();
  // Tells whether a job is due and, if so, sets its next time. That is counted from now, so missed
  // runs are not made up for. An interval that is off leaves the time untouched. The cap of 1e9 s
  // keeps the conversion in range: in nanoseconds it is 1e18, which fits 64 bits.
  auto due = [&](double interval, std::chrono::steady_clock::time_point* at) {
    if (!(interval > 0) || now < *at) return false;
    *at = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(std::min(interval, 1e9)));
    return true;
  };
  // Only wakes the endpoint loop; the check itself does not run on this thread.
  if (due(iv.offline_check, &due_offline_check_)) event_tryendpoint_.Signal();
  if (due(iv.announce, &due_announce_)) process_RequestPeerMsg(NodeID_Broadcast);
  if (due(iv.reset, &due_reset_)) {
    // A silent static peer being tried at a candidate endpoint (it may have
    // moved) keeps that endpoint until the trial's window is over; then it
    // returns to its configured address.
    ResetEndpointsOnce(*device(), [](Peer& p) {
      PeerControl* st = StateOf(&p);
      return st != nullptr && st->trylist.InTrial();
    });
  }
}

// The flag is raised before anything is closed, so a loop that wakes up already sees it. Must not
// be called from a task started by Go, which would wait for itself.
void EdgeControl::Stop(Device&) {
  stop_.Stop();
  // Wakes the loops that wait on them for good.
  event_tryendpoint_.Close();
  chan_send_ping_start_.Close();
  recalculate_.Close();
  std::unique_lock<std::mutex> l(tasks_mu_);
  tasks_cv_.wait(l, [this] { return tasks_ == 0; });
}

void EdgeControl::Go(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(tasks_mu_);
    // The flag is tested and the count raised under one lock. As Stop raises the flag before
    // taking that lock, a new task is either refused here or seen by the wait.
    if (stop_.stopped()) return;
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    // Notifying with the lock held keeps the waiter, possibly the destructor, from going on while
    // this thread still uses tasks_cv_.
    std::lock_guard<std::mutex> l(tasks_mu_);
    if (--tasks_ == 0) tasks_cv_.notify_all();
  }).detach();
}

void EdgeControl::SetServerUpdateHandler(ServerUpdateHandler h) {
  MutexLock l(&server_update_mu_);
  server_update_ = std::move(h);
}

// Copies the values out of a single snapshot, so they belong to the same configuration even if it
// is replaced meanwhile.
EdgeControl::Settings EdgeControl::ReadSettings() {
  Settings s;
  Device* dev = device();
  if (dev == nullptr) return s;
  const ConfigStore::Snapshot cfg = dev->config().Get();
  const EdgeConfig& c = cfg->edge;
  const DynamicRouteInfo& d = c.DynamicRoute;
  s.use_p2p = d.P2P.UseP2P;
  s.use_super = d.SuperNode.UseSuperNode;
  s.send_ping_interval = d.SendPingInterval;
  s.peer_alive_timeout = d.PeerAliveTimeout;
  s.timeout_check_interval = d.TimeoutCheckInterval;
  s.conn_next_try = d.ConnNextTry;
  s.additional_cost = d.AdditionalCost;
  s.send_peer_interval = d.P2P.SendPeerInterval;
  s.dup_check_timeout = d.DupCheckTimeout;
  s.default_ttl = c.DefaultTTL;
  s.af_prefer = c.AfPrefer;
  s.reset_endpoint_interval = c.ResetEndPointInterval;
  return s;
}

// An interval of 0 means the job is off; negative, infinite and NaN settings are all mapped to it.
// The offline check runs in either mode, announcing and recalculating only with P2P.
EdgeControl::Intervals EdgeControl::LoopIntervals() {
  Settings s = ReadSettings();
  Intervals iv;
  auto on = [](double v) { return std::isfinite(v) && v > 0 ? v : 0.0; };
  if (s.use_p2p || s.use_super) iv.offline_check = on(s.timeout_check_interval);
  if (s.use_p2p) {
    iv.announce = on(s.send_peer_interval);
    if (Device* d = device(); d && d->graph())
      iv.recalculate = on(d->graph()->TimeoutCheckIntervalSeconds());
  }
  // Reset intervals of 0.01 s or less count as off.
  iv.reset = s.reset_endpoint_interval > 0.01 ? on(s.reset_endpoint_interval) : 0;
  return iv;
}

uint64_t EdgeControl::DampingFilterRadius() {
  Device* d = device();
  if (d == nullptr) return 0;
  const uint64_t r = d->config().Get()->super.DampingFilterRadius;
  // The exchange is reached only for a value that is too large, so the message is logged at most
  // once per object, however often peers ask.
  if (r > MaxDampingFilterRadius && !warned_radius_.exchange(true)) {
    d->log().Errorf("DampingFilterRadius %llu is too large, using %llu",
                    static_cast<unsigned long long>(r),
                    static_cast<unsigned long long>(MaxDampingFilterRadius));
  }
  return r;
}

// Called once from Start, after the device is bound, which it relies on without a check.
void EdgeControl::LogIntervalChoices(const Settings& s) {
  if (!s.use_p2p && !s.use_super) return;
  const Logger& lg = device()->log();
  if (s.send_ping_interval <= 0)
    lg.Errorf("SendPingInterval is %g: probes are sent only when asked for", s.send_ping_interval);
  if (s.timeout_check_interval <= 0)
    lg.Errorf("TimeoutCheckInterval is %g: offline peers are not looked for periodically",
              s.timeout_check_interval);
  if (s.conn_next_try <= 0)
    lg.Errorf("ConnNextTry is %g: endpoints are tried every 1 second instead", s.conn_next_try);
  if (s.use_p2p && s.send_peer_interval <= 0)
    lg.Errorf("SendPeerInterval is %g: peers are announced only when asked for",
              s.send_peer_interval);
  IG* g = device()->graph();
  if (s.use_p2p && g && g->TimeoutCheckIntervalSeconds() <= 0)
    lg.Errorf(
        "GraphRecalculateSetting.TimeoutCheckInterval is %g: tables are recomputed only when "
        "reports arrive",
        g->TimeoutCheckIntervalSeconds());
}

// Sends a control record as a flood: the destination is NodeID_Spread, the source this edge, and
// ttl limits how far it travels.
void EdgeControl::Spread(uint8_t usage, uint8_t ttl, const std::string& record) {
  std::vector<uint8_t> pkt = FrameControl(NodeID_Spread, id_, record);
  device()->SpreadPacket({}, usage, ttl, pkt, BmHeaderOffset);
}

}  // namespace bm
