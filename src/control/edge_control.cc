#include "control/edge_control.h"

#include <cmath>

#include "common/format.h"
#include "common/topic_log.h"
#include "engine/mono_time.h"
#include "wire/header.h"

namespace bm {

std::vector<uint8_t> FrameControl(Vertex dst, Vertex src, const std::string& record) {
  std::vector<uint8_t> p(BmHeaderLen + record.size());
  BmHeader h(p.data());
  h.SetDst(dst);
  h.SetSrc(src);
  std::copy(record.begin(), record.end(), p.begin() + BmHeaderLen);
  return p;
}

EdgeControl::EdgeControl(Device* dev, endpoint_trylist::Resolver resolver)
    : dev_(dev),
      id_(dev->ID()),
      log_(dev->LogLevel()),
      resolver_(std::move(resolver)),
      link_(std::make_shared<Link>()),
      stop_(std::make_shared<StopSignal>()) {
  link_->self = this;
}

EdgeControl::~EdgeControl() {
  {
    std::lock_guard<std::mutex> l(link_->mu);
    link_->self = nullptr;
  }
  if (attached_) dev_->SetControlHandler(ControlHandler{});
  Stop();
}

void EdgeControl::Attach() {
  if (attached_.exchange(true)) return;
  ControlHandler h;
  h.process_received = [this](uint8_t usage, Peer* peer, std::span<const uint8_t> body) {
    return process_received(usage, peer, body);
  };
  h.sprint_received = sprint_received;
  dev_->SetControlHandler(h);
  std::shared_ptr<Link> link = link_;
  std::shared_ptr<StopSignal> stop = stop_;
  Device* dev = dev_;
  dev_->OnInitialized([link, stop, dev] {
    {
      std::lock_guard<std::mutex> l(link->mu);
      if (link->self == nullptr) return;
      link->self->StartLoops();
    }
    dev->WaitClosed();
    stop->Stop();
  });
}

void EdgeControl::StartLoops() {
  Settings s = ReadSettings();
  LogIntervalChoices(s);
  Go([this] { RoutineTryReceivedEndpoint(); });
  Go([this] { RoutineDetectOfflineAndTryNextEndpoint(); });
  Go([this] { RoutineSendPing(&dev_->Chan_SendPingStart()); });
  Go([this] { RoutineSpreadAllMyNeighbor(); });
  Go([this] { RoutineResetEndpoint(); });
  Go([this] { RoutineRecalculateNhTable(); });
}

void EdgeControl::Stop() {
  stop_->Stop();
  // Wake the loops that wait on the device's signal channels.
  dev_->event_tryendpoint().Signal();
  dev_->Chan_SendPingStart().Signal();
  std::unique_lock<std::mutex> l(tasks_mu_);
  tasks_cv_.wait(l, [this] { return tasks_ == 0; });
}

void EdgeControl::Go(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(tasks_mu_);
    if (stop_->stopped()) return;
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard<std::mutex> l(tasks_mu_);
    if (--tasks_ == 0) tasks_cv_.notify_all();
  }).detach();
}

void EdgeControl::SetServerUpdateHandler(ServerUpdateHandler h) {
  MutexLock l(&server_update_mu_);
  server_update_ = std::move(h);
}

EdgeControl::Settings EdgeControl::ReadSettings() {
  Settings s;
  MutexLock l(&dev_->config_mutex());
  const EdgeConfig& c = dev_->edge_config();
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
  s.reset_endpoint_interval =
      dev_->IsSuperNode() ? dev_->super_config().ResetEndPointInterval : c.ResetEndPointInterval;
  return s;
}

uint64_t EdgeControl::DampingFilterRadius() {
  uint64_t r;
  {
    MutexLock l(&dev_->config_mutex());
    r = dev_->super_config().DampingFilterRadius;
  }
  if (r > MaxDampingFilterRadius && !warned_radius_.exchange(true)) {
    dev_->log().Errorf("DampingFilterRadius %llu is too large, using %llu",
                       static_cast<unsigned long long>(r),
                       static_cast<unsigned long long>(MaxDampingFilterRadius));
  }
  return r;
}

void EdgeControl::LogIntervalChoices(const Settings& s) {
  if (!s.use_p2p && !s.use_super) return;
  const Logger& lg = dev_->log();
  if (s.send_ping_interval <= 0)
    lg.Errorf("SendPingInterval is %g: probes are sent only when asked for", s.send_ping_interval);
  if (s.timeout_check_interval <= 0)
    lg.Errorf("TimeoutCheckInterval is %g: offline peers are not detected periodically",
              s.timeout_check_interval);
  if (s.conn_next_try <= 0)
    lg.Errorf("ConnNextTry is %g: trying endpoints every 1 second instead", s.conn_next_try);
  if (s.use_p2p && s.send_peer_interval <= 0)
    lg.Errorf("SendPeerInterval is %g: peers are announced only when asked for",
              s.send_peer_interval);
  if (s.use_p2p && dev_->graph() && dev_->graph()->TimeoutCheckIntervalSeconds() <= 0)
    lg.Errorf(
        "GraphRecalculateSetting.TimeoutCheckInterval is %g: tables are recomputed only "
        "when reports arrive",
        dev_->graph()->TimeoutCheckIntervalSeconds());
}

std::shared_ptr<PeerControl> EdgeControl::PeerState(Peer* peer) {
  MutexLock l(&peers_mu_);
  auto it = peers_.find(peer);
  if (it != peers_.end()) {
    if (auto p = it->second.peer.lock(); p.get() == peer) return it->second.state;
    peers_.erase(it);  // a new peer at the address of a destroyed one
  }
  // Entries of destroyed peers are dropped as new ones come, so the map
  // never holds more than the live peers plus the ones just removed.
  if (++peer_inserts_ % 64 == 0) {
    for (auto i = peers_.begin(); i != peers_.end();) {
      if (i->second.peer.expired()) {
        i = peers_.erase(i);
      } else {
        ++i;
      }
    }
  }
  double alive;
  {
    MutexLock cl(&dev_->config_mutex());
    alive = dev_->edge_config().DynamicRoute.PeerAliveTimeout;
  }
  auto st = std::make_shared<PeerControl>(
      peer->ID(), alive, dev_->EnabledAfs(), log_, [this] { return DampingFilterRadius(); },
      resolver_);
  peers_[peer] = PeerEntry{peer->weak_from_this(), st};
  return st;
}

void EdgeControl::Spread(uint8_t usage, uint8_t ttl, const std::string& record) {
  std::vector<uint8_t> pkt = FrameControl(NodeID_Spread, id_, record);
  dev_->SpreadPacket({}, usage, ttl, pkt, BmHeaderOffset);
}

}  // namespace bm
