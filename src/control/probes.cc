// Latency probes: sending them, measuring received ones, reporting, and the
// two loops that drive probing and the P2P table recomputation.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/clock.h"
#include "common/format.h"
#include "common/topic_log.h"
#include "control/edge_control.h"
#include "wire/header.h"

namespace bm {

std::vector<uint8_t> EdgeControl::GeneratePingPacket(Vertex src_nodeID, int64_t request_reply) {
  PingMsg m;
  m.RequestID = 0;
  m.Src_nodeID = src_nodeID;
  m.Time = device()->graph()->GetCurrentTime();
  m.RequestReply = request_reply;
  return FrameControl(NodeID_Spread, id_, GetByte(m));
}

void EdgeControl::SendPing(const PeerPtr& peer, int64_t times, int64_t replies, double interval) {
  for (int64_t i = 0; i < times; i++) {
    if (stop_.stopped() || device()->IsClosed()) return;
    std::vector<uint8_t> pkt = GeneratePingPacket(id_, replies);
    device()->SendPacket(peer.get(), PingPacket, 0, pkt, BmHeaderOffset);
    if (!stop_.SleepFor(interval)) return;
  }
}

bool EdgeControl::StartSendPing(const PeerPtr& peer, int64_t times, int64_t replies,
                                double interval, bool answer) {
  if (times <= 0 || !peer) return true;
  PeerControl* st = answer ? StateOf(peer.get()) : nullptr;
  if (answer && st == nullptr) return false;
  if (st && st->answering.fetch_add(1) >= MaxAnswerTasksPerPeer) {
    st->answering.fetch_sub(1);
    return false;
  }
  if (ping_tasks_.fetch_add(1) >= MaxPingTasks) {
    ping_tasks_.fetch_sub(1);
    if (st) st->answering.fetch_sub(1);
    return false;
  }
  Go([this, peer, times, replies, interval, st] {
    SendPing(peer, times, replies, interval);
    if (st) st->answering.fetch_sub(1);
    ping_tasks_.fetch_sub(1);
  });
  return true;
}

bool LinkSilent(double silent_s, double ping_interval_s, double alive_timeout_s,
                double peer_gap_s) {
  if (!(ping_interval_s > 0) || !std::isfinite(ping_interval_s)) return false;
  const double interval = std::isfinite(peer_gap_s) ? std::max(ping_interval_s, peer_gap_s) : 0;
  if (!(interval > 0)) return false;
  const double after = 2 * interval + 1;
  return after < alive_timeout_s && silent_s >= after;
}

void EdgeControl::ReportSilentLinks() {
  const Settings s = ReadSettings();
  IG* g = device()->graph();
  if (!s.use_p2p || g == nullptr) return;
  const int64_t now = MonoNanos();
  for (const PeerPtr& p : device()->AllPeers()) {
    PeerControl* st = StateOf(p.get());
    if (st == nullptr || p->ID() >= NodeID_Invalid) continue;
    const int64_t at = st->last_probe.load(std::memory_order_relaxed);
    if (at == 0 || st->flooded_value.load(std::memory_order_relaxed) >= Infinity ||
        !LinkSilent(static_cast<double>(now - at) / 1e9, s.send_ping_interval, s.peer_alive_timeout,
                    static_cast<double>(st->probe_gap.load(std::memory_order_relaxed)) / 1e9)) {
      continue;
    }
    PongMsg report;
    report.RequestID = report_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
    report.Src_nodeID = p->ID();
    report.Dst_nodeID = id_;
    report.Timediff = Infinity;
    report.TimeToAlive = s.peer_alive_timeout;
    report.AdditionalCost = s.additional_cost;
    BM_LOG_INTERNAL(log_, "Internal: No probe from peer %s for %.0f s, link reported gone\n",
                    VertexToString(p->ID()).c_str(), static_cast<double>(now - at) / 1e9);
    if (g->NhTableExpired() && g->UpdateLatencyMulti({report}, false, false)) {
      recalculate_.Signal();
    }
    Spread(PongPacket, s.default_ttl, GetByte(report));
    st->flooded_value.store(Infinity, std::memory_order_relaxed);
    st->flooded_at.store(now, std::memory_order_relaxed);
  }
}

bool FloodReportDue(const IG& g, double last, double age_s, double value, double alive_timeout_s,
                    double ping_interval_s) {
  if (std::isinf(age_s)) return true;
  if (g.ShouldUpdate(false, last, value)) return true;
  if (!(alive_timeout_s > 0) || !std::isfinite(alive_timeout_s)) return true;
  const double jitter =
      ping_interval_s > 0 && std::isfinite(ping_interval_s) ? ping_interval_s / 2 : 0;
  return age_s >= std::max(alive_timeout_s / 2 - jitter, 0.0);
}

bool RelayAsRefresh(const IG& g, const PongMsg& report) {
  return g.NhTableExpired() && !g.ChangesLink(report);
}

bool EdgeControl::IsRefresh(uint8_t usage, std::span<const uint8_t> body) {
  if (usage != PongPacket) return false;
  Device* d = device();
  IG* g = d != nullptr ? d->graph() : nullptr;
  if (g == nullptr || !ReadSettings().use_p2p) return false;
  auto m = ParsePongMsg(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  return m.ok() && RelayAsRefresh(*g, *m);
}

Status EdgeControl::process_ping(Peer* peer, const PingMsg& ping) {
  // Probes travel one hop (TTL 0): a probe naming another node as its
  // source would let a neighbour report links it is not part of.
  if (ping.Src_nodeID != peer->ID()) {
    return Status::Invalid(StrFormat("ping from peer %s claims source %s",
                                     VertexToString(peer->ID()).c_str(),
                                     VertexToString(ping.Src_nodeID).c_str()));
  }
  IG* g = device()->graph();
  Duration d = g->GetCurrentTime().Sub(ping.Time);
  PeerControl* st = StateOf(peer);
  if (st == nullptr) return Status::Error("peer without control state");
  const int64_t arrived = MonoNanos();
  const int64_t previous = st->last_probe.exchange(arrived, std::memory_order_relaxed);
  if (previous != 0) st->probe_gap.store(arrived - previous, std::memory_order_relaxed);
  double latency = st->SingleWayLatency.Push(DurationToSeconds(d));
  Settings s = ReadSettings();
  PongMsg report;
  // Numbered: the median often repeats a sample for several rounds, and a
  // flooded report identical to one seen within DupCheckTimeout is dropped
  // by every node's duplicate filter (each sighting restarting it), so
  // identical reports would let the link expire everywhere.  Receivers do
  // not read the field.
  report.RequestID = report_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  report.Src_nodeID = ping.Src_nodeID;
  report.Dst_nodeID = id_;
  report.Timediff = latency;
  report.TimeToAlive = s.peer_alive_timeout;
  report.AdditionalCost = s.additional_cost;
  if (s.use_p2p && g->NhTableExpired()) {
    if (g->UpdateLatencyMulti({report}, false, false)) recalculate_.Signal();
  }
  std::string rec = GetByte(report);
  if (s.use_super) {
    std::vector<uint8_t> pkt = FrameControl(NodeID_SuperNode, id_, rec);
    device()->Send2Super(PongPacket, 0, pkt, BmHeaderOffset);
  }
  if (s.use_p2p) {
    const int64_t now = MonoNanos();
    const int64_t at = st->flooded_at.load(std::memory_order_relaxed);
    const double age =
        at == 0 ? std::numeric_limits<double>::infinity() : static_cast<double>(now - at) / 1e9;
    if (FloodReportDue(*g, st->flooded_value.load(std::memory_order_relaxed), age, latency,
                       s.peer_alive_timeout, s.send_ping_interval)) {
      Spread(PongPacket, s.default_ttl, rec);
      st->flooded_value.store(latency, std::memory_order_relaxed);
      st->flooded_at.store(now, std::memory_order_relaxed);
    }
  }
  if (ping.RequestReply > 0) {
    int64_t n = std::min(ping.RequestReply, MaxRequestReply);
    if (!StartSendPing(peer->shared_from_this(), n, 0, 3.0, true)) {
      BM_LOG_INTERNAL(log_, "Internal: Too many probe tasks, not answering probe of peer %s\n",
                      VertexToString(peer->ID()).c_str());
    }
  }
  return Status::OK();
}

Status EdgeControl::process_pong(Peer* peer, const PongMsg& pong) {
  Settings s = ReadSettings();
  if (!s.use_p2p) return Status::OK();
  IG* g = device()->graph();
  if (g->NhTableExpired()) {
    PongMsg p;
    p.Src_nodeID = pong.Src_nodeID;
    p.Dst_nodeID = pong.Dst_nodeID;
    p.Timediff = pong.Timediff;
    p.TimeToAlive = s.peer_alive_timeout;
    p.AdditionalCost = pong.AdditionalCost;
    if (g->UpdateLatencyMulti({p}, false, false)) recalculate_.Signal();
  }
  PeerControl* st = StateOf(peer);
  if (st != nullptr && !st->AskedForNeighbor.load()) {
    // The neighbour drops a query identical to one it saw within its
    // DupCheckTimeout (and each sighting restarts that time), so asking
    // with every forwarded report would never be answered again.
    const int64_t now = MonoNanos();
    const int64_t gap = SecondsToDuration(std::max(s.dup_check_timeout, 0.0) + 1);
    int64_t last = st->last_query.load();
    if (last != 0 && now - last < gap) return Status::OK();
    if (!st->last_query.compare_exchange_strong(last, now)) return Status::OK();
    QueryPeerMsg q;
    q.Request_ID = id_;
    // TTL 0: the query is for this neighbour only (its answers flood).
    std::vector<uint8_t> pkt = FrameControl(NodeID_Spread, id_, GetByte(q));
    device()->SendPacket(peer, QueryPeer, 0, pkt, BmHeaderOffset);
  }
  return Status::OK();
}

namespace {

// Whether `peer` can send at once: it has a session key (a probe to a peer
// without one waits behind the handshake, or is lost with it).
bool HasSession(Peer& peer) { return peer.keypairs.Current() != nullptr; }

}  // namespace

void EdgeControl::ProbeRound() {
  std::vector<uint8_t> pkt = GeneratePingPacket(id_, 0);
  for (const PeerPtr& p : device()->AllPeers()) {
    // Super-node peers are not probed.
    if (p->ID() >= NodeID_Invalid || !p->HasEndpoint()) continue;
    PeerControl* st = StateOf(p.get());
    const bool session = HasSession(*p);
    if (st != nullptr) st->probed_in_session.store(session);
    if (session) {
      device()->SendPacket(p.get(), PingPacket, 0, pkt, BmHeaderOffset);
    } else {
      // A probe would wait behind the handshake with its send time in it
      // and measure the wait (seconds when the handshake is repeated) as
      // the link's latency.  A keepalive starts the handshake instead;
      // ProbeNewSessions probes once the session is up.
      p->SendKeepalive();
    }
  }
}

void EdgeControl::ProbeNewSessions() {
  for (const PeerPtr& p : device()->AllPeers()) {
    PeerControl* st = StateOf(p.get());
    if (st == nullptr || st->probed_in_session.load() || p->ID() >= NodeID_Invalid ||
        !p->HasEndpoint() || !HasSession(*p)) {
      continue;
    }
    st->probed_in_session.store(true);
    std::vector<uint8_t> pkt = GeneratePingPacket(id_, 0);
    device()->SendPacket(p.get(), PingPacket, 0, pkt, BmHeaderOffset);
    SendLinksTo(*p);
  }
}

void EdgeControl::SendLinksTo(Peer& peer) {
  const Settings s = ReadSettings();
  IG* g = device()->graph();
  if (!s.use_p2p || g == nullptr || !g->NhTableExpired()) return;
  const Vertex to = peer.ID();
  std::shared_ptr<const FloodTree> tree = g->LinkTree();
  size_t sent = 0;
  for (PongMsg& r : g->LiveReports(s.peer_alive_timeout / 2)) {
    if (sent == MaxLinksSent) break;
    // The peer measures its own links; and a node linked with it sends
    // the peer its own reports itself (flooded, or when their session
    // comes up).  Only this node's view of the rest goes over.
    const Vertex origin = r.Dst_nodeID;
    if (origin == to || (origin != id_ && tree->Linked(origin, to))) continue;
    // Numbered like flooded reports, so that the peer's duplicate filter
    // does not drop the same link sent by two neighbours.
    r.RequestID = report_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::vector<uint8_t> pkt = FrameControl(NodeID_Spread, id_, GetByte(r));
    device()->SendPacket(&peer, PongPacket, 0, pkt, BmHeaderOffset);
    sent++;
  }
}

void EdgeControl::RoutineSendPing(SignalChan* startchan) {
  Settings s = ReadSettings();
  if (!s.use_p2p && !s.use_super) return;
  startchan->Signal();
  using SteadyClock = std::chrono::steady_clock;
  SteadyClock::time_point last_round{};
  while (!stop_.stopped()) {
    const double iv = ReadSettings().send_ping_interval;
    bool got;
    if (iv > 0) {
      // Wake for the next round, and in between every SessionProbeCheck
      // seconds for peers whose session came up after their last probe.
      const auto round = std::chrono::duration_cast<SteadyClock::duration>(
          std::chrono::duration<double>(std::min(iv, 1e9)));
      const auto check = std::chrono::duration_cast<SteadyClock::duration>(
          std::chrono::duration<double>(SessionProbeCheck));
      const auto wait =
          std::clamp(last_round + round - SteadyClock::now(), SteadyClock::duration::zero(), check);
      got = startchan->WaitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
      if (stop_.stopped() || (!got && startchan->Closed())) return;
      ReportSilentLinks();
      if (!got && SteadyClock::now() - last_round < round) {
        ProbeNewSessions();
        continue;
      }
    } else {
      got = startchan->Wait();
      if (stop_.stopped() || (!got && startchan->Closed())) return;
    }
    if (got) {
      BM_LOG_CONTROL(log_, "Control: Start RoutineSendPing()\n");
      while (startchan->TryWait()) {
      }
    }
    ProbeRound();
    last_round = SteadyClock::now();
  }
}

namespace {

// "2:2 3:2 4:3": destination and next hop of each entry of `id`'s row.
std::string NextHopsText(const RouteTable& t, Vertex id) {
  std::string out;
  auto row = t.nh().find(id);
  if (row == t.nh().end()) return out;
  for (const auto& [dst, next] : row->second) {
    if (!out.empty()) out += ' ';
    out += VertexToString(dst) + ":" + VertexToString(next);
  }
  return out;
}

}  // namespace

void EdgeControl::RoutineRecalculateNhTable() {
  if (!ReadSettings().use_p2p) return;
  while (!stop_.stopped()) {
    // Reports wake the loop; without them it still looks every check
    // interval, so that links whose reports stopped are noticed.
    const double iv = LoopIntervals().recalculate;
    if (iv > 0) {
      recalculate_.WaitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(std::min(iv, 1e9))));
    } else {
      recalculate_.Wait();
    }
    if (stop_.stopped()) return;
    while (recalculate_.TryWait()) {
    }
    RecalculateNhTableOnce();
    // Reports arriving meanwhile are taken together in the next pass.
    if (!stop_.SleepFor(MinRecalculateSpacing)) return;
  }
}

double EdgeControl::TableRefreshSeconds() {
  const double ping = ReadSettings().send_ping_interval;
  if (!(ping > 0) || !std::isfinite(ping)) return 0;
  const uint64_t r = std::min<uint64_t>(DampingFilterRadius(), MaxDampingFilterRadius);
  return std::max(static_cast<double>(2 * r + 1) * ping, LoopIntervals().recalculate);
}

void EdgeControl::RecalculateNhTableOnce() {
  IG* g = device()->graph();
  if (g == nullptr) return;
  if (g->NhTableExpired()) {
    const auto t = std::chrono::steady_clock::now();
    const double refresh = TableRefreshSeconds();
    if (refresh > 0 && t - computed_at_ >= std::chrono::duration<double>(refresh))
      g->ForceRecalculation();
    g->RecalculateNhTable(false);
  }
  if (RouteTableRef installed = g->Table(); installed != computed_table_) {
    computed_table_ = std::move(installed);
    computed_at_ = std::chrono::steady_clock::now();
  }
  // The graph refuses reports about nodes beyond its size limit; say so,
  // at most once a minute.
  const uint64_t refused = g->RefusedReports();
  const auto now = std::chrono::steady_clock::now();
  if (refused != refused_logged_ && now - refused_log_time_ >= std::chrono::minutes(1)) {
    device()->log().Errorf(
        "Routing graph full: it holds at most %zu nodes; %llu reports about further nodes "
        "dropped so far",
        IG::MaxVertices, static_cast<unsigned long long>(refused));
    refused_logged_ = refused;
    refused_log_time_ = now;
  }
  // Tell the operator when this node's own next hops change.
  if (log_.LogInternal) {
    std::string now = NextHopsText(*g->Table(), id_);
    if (now != shown_next_hops_) {
      TopicPrintf("Internal: Next hops of %s: %s\n", VertexToString(id_).c_str(), now.c_str());
      shown_next_hops_ = now;
    }
  }
}

}  // namespace bm
