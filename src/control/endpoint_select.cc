// Endpoint selection: moving silent peers to their next candidate endpoint
// and returning static peers to their configured address.

#include <algorithm>
#include <cmath>
#include <random>

#include "common/clock.h"
#include "common/topic_log.h"
#include "control/edge_control.h"

namespace bm {

namespace {

// ConnNextTry <= 0 would make the selector cycle without pause.
double ConnNextTrySeconds(double v) { return v > 0 ? v : 1.0; }

// The pause between two passes: ConnNextTry plus up to a fifth of it (at
// most one second) drawn at random.  Edges woken by the same push of the
// super node would otherwise move to a new candidate in lockstep, and two
// that reach each other's working address at the same instant both send a
// fresh initiation: the initiations cross, each side answers the other's,
// neither response matches, and the next lockstep pass starts over before
// the handshake's own retransmission could break the tie.  The drift lets
// one initiation arrive first.
double PassPause(double conn_next_try) {
  thread_local std::mt19937 rng{std::random_device{}()};
  const double base = ConnNextTrySeconds(conn_next_try);
  std::uniform_real_distribution<double> jitter(0.0, std::min(1.0, base / 5));
  return base + jitter(rng);
}

}  // namespace

void EdgeControl::RoutineTryReceivedEndpoint() {
  {
    Settings s = ReadSettings();
    if (!s.use_p2p && !s.use_super) return;
  }
  SignalChan& ev = event_tryendpoint_;
  while (true) {
    if (!ev.Wait() || stop_.stopped()) return;
    bool next_run = false;
    Settings s = ReadSettings();
    const EnabledAf af = device()->EnabledAfs();
    const int64_t alive = SecondsToNanos(s.peer_alive_timeout).count();
    const int64_t now = UnixNanos();
    for (const PeerPtr& p : device()->AllPeers()) {
      if (p->ID() == NodeID_SuperNode) continue;
      if (p->LastPacketReceivedAdd1SecNano() + alive > now) continue;  // not silent
      PeerControl* st = StateOf(p.get());
      if (st == nullptr) continue;
      endpoint_trylist::NextTry t = st->trylist.GetNextTry();
      if (t.url.empty()) continue;
      const std::string before = p->GetEndpointDstStr();
      Status e = p->TryEndpointFromConnURL(t.url, af.IPv4, af.IPv6, s.af_prefer);
      if (!e.ok()) {
        device()->log().Errorf("%s", ("Bind " + t.url + " failed!").c_str());
        st->trylist.Delete(t.url);
        continue;
      }
      // A silent peer found at another address has most likely restarted:
      // its old session is gone, so start a fresh handshake rather than
      // sending under keys nobody holds until they time out.
      if (t.first_try && p->GetEndpointDstStr() != before) p->ExpireCurrentKeypairs();
      if (t.first_try) {
        BM_LOG_CONTROL(log_,
                       "Control: First try for peer %s at endpoint %s, sending hole-punching "
                       "ping\n",
                       VertexToString(p->ID()).c_str(), t.url.c_str());
        auto times = static_cast<int64_t>(std::trunc(ConnNextTrySeconds(s.conn_next_try) + 1));
        StartSendPing(p, times, 1, 1.0, false);
        next_run = true;
      }
    }
    while (ev.TryWait()) {
    }
    if (!stop_.SleepFor(PassPause(ReadSettings().conn_next_try))) return;
    BM_LOG_INTERNAL(log_, "Internal: RoutineSetEndpoint: NextRun:%s\n",
                    next_run ? "true" : "false");
    if (next_run) ev.Signal();
  }
}

void ResetEndpointsOnce(Device& dev, const std::function<bool(Peer&)>& on_trial) {
  const int64_t prefer = dev.config().Get()->edge.AfPrefer;
  for (const PeerPtr& p : dev.AllPeers()) {
    if (!p->StaticConn()) continue;
    std::string url = p->ConnURL();
    if (url.empty() || p->IsPeerAlive()) continue;
    if (on_trial && on_trial(*p)) continue;
    EnabledAf af = p->ConnAF();
    Status e = p->SetEndpointFromConnURL(url, af.IPv4, af.IPv6, prefer, true);
    if (!e.ok()) dev.log().Errorf("Failed to bind %s: %s", url.c_str(), e.message().c_str());
  }
}

}  // namespace bm
