// EdgeControl: the control plane of an edge.
//
// It handles the control records the receive path hands over (latency
// probes and reports, peer-list queries and announcements, and through a
// pluggable handler the super node's commands), measures and smooths
// one-way latencies, feeds the latency graph of a P2P edge, discovers
// peers, and chooses among each peer's candidate endpoints.  The device
// starts its loops when start-up signals Chan_Device_Initialized and stops
// them first thing when it closes.  One EdgeControl serves one device.
//
// Per peer it keeps the latency filter (SingleWayLatency), the candidate
// endpoints (endpoint_trylist) and the discovery flag (AskedForNeighbor),
// created and destroyed with the peer.
//
// Settings are read afresh on every use (the super node may change them).
// Non-positive intervals never make a loop spin: SendPingInterval <= 0
// sends probes only on demand, TimeoutCheckInterval <= 0 and
// SendPeerInterval <= 0 pause their loops, ConnNextTry <= 0 is taken as
// one second; each case is logged when the loops start.
//
// Locking: no lock of this object is held while calling into the device;
// the task lock is a leaf.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "common/vertex.h"
#include "control/endpoint_trylist.h"
#include "control/filter_window.h"
#include "control/stop_signal.h"
#include "engine/constants.h"
#include "engine/control_plane.h"
#include "engine/device.h"
#include "engine/peer.h"
#include "engine/queue.h"
#include "wire/messages.h"
#include "wire/state_hash.h"

namespace bm {

// At most this many probes are sent back for one received probe, however
// many it asks for.
constexpr int64_t MaxRequestReply = 16;
// At most this many probe-sending tasks run at once on one edge, and at
// most one answering task per peer.
constexpr int MaxPingTasks = 64;

// The control-plane state of one peer.
struct PeerControl : ControlPlane::PeerState {
  PeerControl(Vertex id, double alive_timeout, EnabledAf af, const LoggerInfo& log,
              std::function<uint64_t()> radius, endpoint_trylist::Resolver resolver)
      : SingleWayLatency(std::move(radius)),
        trylist(id, alive_timeout, af, log, std::move(resolver)) {}
  filterwindow SingleWayLatency;
  endpoint_trylist trylist;
  std::atomic<bool> AskedForNeighbor{false};
  std::atomic<int> answering{0};  // tasks sending probes this peer asked for
  // When this edge last asked the peer for its peer list (steady-clock
  // nanoseconds), so that unanswered queries are repeated only after the
  // peer's duplicate filter has forgotten the previous one.
  std::atomic<int64_t> last_query{0};
  // Whether the last probe sent to the peer found a session (a probe sent
  // without one waits behind the handshake or is lost with it).  Written
  // only by the probe loop.
  std::atomic<bool> probed_in_session{false};
  // The last report of this link flooded to every edge: its latency and
  // when (steady-clock nanoseconds, 0: none yet).  Written by process_ping
  // of this peer and by the probe loop once the peer went silent.
  std::atomic<double> flooded_value{0};
  std::atomic<int64_t> flooded_at{0};
  // When the peer's last probe arrived (steady-clock nanoseconds, 0: none
  // yet).  The probe loop reads it to report a silent link gone
  // (ReportSilentLinks), and then also writes the two fields above.
  std::atomic<int64_t> last_probe{0};
  // The time between the peer's last two probes (nanoseconds, 0: fewer
  // than two yet).  Each edge probes at its own SendPingInterval, so a
  // peer configured with a longer one than ours must not look silent
  // between its rounds.
  std::atomic<int64_t> probe_gap{0};
};

// Whether a P2P edge floods the report of a freshly measured latency
// `value` to every edge.  Every probe still feeds the own graph and goes
// to the super node; the flood, which every node forwards, carries only
// what the others act on or would otherwise lose:
//   - the first report of the link (`age_s` infinite);
//   - a value the graph's change test tells apart from `last` (it moved
//     to another jitter class, or the link appeared or vanished);
//   - a refresh before the last one expires in the other graphs (they keep
//     a report PeerAliveTimeout seconds): once it is half that old, less
//     half a probe interval for jitter, so that one lost refresh is
//     covered by the next.
// A value that stays within its class is not flooded in between; the
// others keep the last one flooded, which differs by less than the
// change test cares about.
bool FloodReportDue(const IG& g, double last, double age_s, double value, double alive_timeout_s,
                    double ping_interval_s);

// Whether a latency report this node relays only refreshes its link: the
// graph takes reports (no table from the super node is in force) and
// storing the report would not change the link significantly
// (IG::ChangesLink: it neither appears, vanishes nor moves to another
// jitter class here).  The engine relays a refresh only along the flood
// tree of its origin (IG::AddRelaySkips, flood_tree.h) and any other
// report to every neighbour, so in steady state a report crosses each node
// about once instead of once per neighbour, while news travels as before.
//
// Why the decision is the relay's own and why missed refreshes heal:
//   - A refresh carries nothing a node acts on; it only keeps the link
//     from expiring.  Nodes keep a link PeerAliveTimeout seconds and its
//     origin refreshes it every half of that (FloodReportDue), so one
//     lost refresh costs nothing.
//   - Each relay builds the tree from its own set of live links.  The sets
//     agree except for a while after a link appears or vanishes, and such
//     reports are not refreshes: they go to every neighbour, the tree's
//     children included.  While sets disagree a node may be left out of a
//     refresh; the next one reaches it once the sets agree again.
//   - A node whose copy of a link expired (it was left out twice) counts
//     the next report of that link that reaches it as the link appearing:
//     it recomputes and relays that report to every neighbour, repairing
//     any neighbour in the same state.  Its table keeps working meanwhile,
//     without the link, and the periodic recomputation (TableRefreshSeconds)
//     takes the link back in once the report arrives.
//   - Relays that disagree about whether a report is news only change how
//     widely it travels; every node still stores what reaches it.
bool RelayAsRefresh(const IG& g, const PongMsg& report);

// Seconds between two looks of the probe loop for peers whose session just
// came up.
constexpr double SessionProbeCheck = 0.5;

// Whether a P2P edge reports the link from a peer gone because no probe
// of the peer arrived for `silent_s` seconds: after two probe intervals
// and a second, when that is shorter than PeerAliveTimeout.  The probe
// interval is the longer of this edge's and the gap the peer last left
// between two of its probes (`peer_gap_s`, 0 when unknown).
//
// Without it a link that died stayed in every graph until its last report
// expired, PeerAliveTimeout after it was sent, and refreshes of other
// links relayed along the flood trees across it were lost meanwhile: the
// nodes behind it could miss two refreshes in a row and lose links that
// were fine.  Reported gone (99999, flooded to every neighbour) it leaves
// the trees, and the routes, within a refresh period.
bool LinkSilent(double silent_s, double ping_interval_s, double alive_timeout_s,
                double peer_gap_s = 0);

// At most this many link reports go to a peer whose session came up
// (EdgeControl::SendLinksTo); the rest follow with the refreshes.
constexpr size_t MaxLinksSent = 4096;

// At most this many of those tasks per peer.
constexpr int MaxAnswerTasksPerPeer = 4;
// Seconds between two table computations of a P2P edge at the least.
// Reports only update the graph; the computation runs on the control
// plane's own task, so a burst of reports (a start, a flood of changes)
// costs one computation per spacing instead of one per report, and the
// receive path never waits for one.
constexpr double MinRecalculateSpacing = 0.2;

// The one-line text of a received control record for "Control:" lines.
std::string sprint_received(uint8_t msg_type, std::span<const uint8_t> body);

// A control packet: overlay header (dst, src) followed by `record`.
std::vector<uint8_t> FrameControl(Vertex dst, Vertex src, const std::string& record);

class EdgeControl : public ControlPlane {
 public:
  // `id` and `log` are the node's ID and log switches (as configured);
  // `resolver` resolves candidate endpoints (default: the system resolver).
  EdgeControl(Vertex id, const LoggerInfo& log, endpoint_trylist::Resolver resolver = nullptr);
  ~EdgeControl() override;
  EdgeControl(const EdgeControl&) = delete;
  EdgeControl& operator=(const EdgeControl&) = delete;

  // --- ControlPlane -----------------------------------------------------------
  NodeRole role() const override { return NodeRole::kEdge; }
  // Decodes `body` by `msg_type` and calls its handler.  Decoding errors
  // are returned unchanged; a type an edge does not handle gives "not a
  // valid msg_type".
  Status process_received(uint8_t msg_type, Peer* peer, std::span<const uint8_t> body) override;
  std::string sprint_received(uint8_t msg_type, std::span<const uint8_t> body) override;
  std::unique_ptr<ControlPlane::PeerState> NewPeerState(Peer& peer) override;
  // A latency report of a P2P edge that RelayAsRefresh judges a refresh.
  bool IsRefresh(uint8_t usage, std::span<const uint8_t> body) override;
  // Starts the loops (probes, endpoint selection, offline detection, peer
  // announcements, endpoint reset, table recomputation).
  void Start(Device& device) override;
  // Ends the loops and the probe tasks; waits for them.
  void Stop(Device& device) override;

  // The handler of ServerUpdate records (the super-node client).  Without
  // one, ServerUpdate is "not a valid msg_type".
  using ServerUpdateHandler = std::function<Status(Peer* peer, const ServerUpdateMsg& msg)>;
  void SetServerUpdateHandler(ServerUpdateHandler h);

  // --- probes ---------------------------------------------------------------
  // A probe from `src_nodeID` stamped with the corrected clock, framed for
  // NodeID_Spread.  Sent with Usage PingPacket and TTL 0.
  std::vector<uint8_t> GeneratePingPacket(Vertex src_nodeID, int64_t request_reply);
  // Sends `times` fresh probes to `peer`, `interval` seconds apart (also
  // after the last).  Blocks; ends early on Stop.
  void SendPing(const PeerPtr& peer, int64_t times, int64_t replies, double interval);
  // Starts SendPing on a task of this object, within the task limits
  // (`answer`: on behalf of the peer's own request).  False when a limit
  // refused it.
  bool StartSendPing(const PeerPtr& peer, int64_t times, int64_t replies, double interval,
                     bool answer);
  Status process_ping(Peer* peer, const PingMsg& ping);
  Status process_pong(Peer* peer, const PongMsg& pong);
  // Probes every SendPingInterval (a round, ProbeRound) and, in between,
  // each peer whose session came up after its last probe found none
  // (ProbeNewSessions, looked for every SessionProbeCheck seconds): at
  // start-up most first probes go out before any session exists, and
  // without this a link whose handshake had to be repeated stayed unknown
  // for a whole interval.  Only on demand (tokens) when the interval is 0
  // or less.
  void RoutineSendPing(SignalChan* startchan);
  // Reports the links from peers gone that LinkSilent judges silent and
  // were last reported alive (P2P).
  void ReportSilentLinks();
  // One probe to every edge peer with an endpoint and a session (TTL 0);
  // a peer without a session gets a keepalive, which starts a handshake.
  void ProbeRound();
  // A probe to each edge peer that has a session now and had none at its
  // last probe, followed by SendLinksTo.
  void ProbeNewSessions();
  // Hands a peer whose session just came up this node's reports of the
  // links the peer is likely to have missed (P2P, while this node's graph
  // takes reports): every live link with at least half PeerAliveTimeout
  // left, except the peer's own links and those reported by its other
  // neighbours, who send their own.  One packet per link, TTL 0, at most
  // MaxLinksSent.
  //
  // A node whose sessions came up late (its handshakes crossed with its
  // neighbours' and were repeated five seconds later) missed the first
  // reports of every link, which are flooded once; it learnt them only
  // from the refreshes, half PeerAliveTimeout later, and until then had
  // no route to most nodes.  At start-up the first sessions come up while
  // the graphs are still nearly empty, so only late sessions carry much.
  // The peer keeps a link it hears of this way for its own
  // PeerAliveTimeout, up to half of that longer than the others if the
  // link died just then.
  void SendLinksTo(Peer& peer);
  // The P2P table check: one pass (RecalculateNhTableOnce) every
  // TimeoutCheckInterval and soon after reports arrive, at most one pass
  // per MinRecalculateSpacing.
  void RoutineRecalculateNhTable();
  // One pass of the P2P table check: recomputes when the installed table's
  // authority has expired and some link changed significantly, or when the
  // table is older than TableRefreshSeconds; logs this node's next hops
  // when they change.
  void RecalculateNhTableOnce();
  // How old a P2P table may grow before it is computed again even though
  // no link changed significantly: one damping window of probes,
  // (2 x DampingFilterRadius + 1) x SendPingInterval, at least the graph's
  // check interval; 0 (never) without periodic probes.
  //
  // Latency moves within one jitter class never trigger a computation, so
  // without this a table keeps whatever the links weighed when it was
  // computed: a path chosen from the first, unsettled samples of a new
  // link stayed for good, and nodes that computed at different moments
  // kept disagreeing about the shortest paths, which tears holes into the
  // broadcast trees built from them (a node relays a broadcast only to
  // the neighbours it believes the sender reaches through it).
  double TableRefreshSeconds();

  // --- P2P discovery --------------------------------------------------------
  void process_RequestPeerMsg(uint32_t Request_ID);
  Status process_BoardcastPeerMsg(Peer* peer, const BoardcastPeerMsg& msg);

  // --- endpoint selection ---------------------------------------------------
  void RoutineTryReceivedEndpoint();

  // --- loops ----------------------------------------------------------------
  // The wait of each periodic loop in seconds as the settings give it now;
  // 0 when the loop is off (paused, rechecked every second).
  struct Intervals {
    double offline_check = 0;  // RoutineDetectOfflineAndTryNextEndpoint
    double recalculate = 0;    // RoutineRecalculateNhTable
    double announce = 0;       // RoutineSpreadAllMyNeighbor
    double reset = 0;          // RoutineResetEndpoint
  };
  Intervals LoopIntervals();
  // The offline check, announcements and endpoint reset share one thread:
  // how long it waits now, and one pass that runs those that are due.
  double PeriodicJobsWait();
  void RunPeriodicJobs();

  // --- signals --------------------------------------------------------------
  // A token sends a probe at once (the super-node client, when new
  // parameters arrive).  Bursts collapse into one probe.
  SignalChan& Chan_SendPingStart() { return chan_send_ping_start_; }
  // A token runs the endpoint selector at once (peer-list downloads, P2P
  // announcements, the offline check).
  SignalChan& event_tryendpoint() { return event_tryendpoint_; }

  // --- state ----------------------------------------------------------------
  // The control state of `peer` (null for a peer of another plane).
  static PeerControl* StateOf(Peer* peer) { return peer->control_state<PeerControl>(); }
  // The data sets applied from the super node.
  StateHash& state_hashes() { return state_hashes_; }
  // The device, once known (first peer or Start).
  Device* device() const { return dev_.load(); }
  // Probe tasks currently running (tests, benchmarks).
  int RunningPingTasks() const { return ping_tasks_.load(); }

 private:
  // The settings the control plane reads, copied under the config lock.
  struct Settings {
    bool use_p2p = false;
    bool use_super = false;
    double send_ping_interval = 0;
    double peer_alive_timeout = 0;
    double timeout_check_interval = 0;
    double conn_next_try = 0;
    double additional_cost = 0;
    double send_peer_interval = 0;
    double reset_endpoint_interval = 0;
    double dup_check_timeout = 0;
    uint8_t default_ttl = 0;
    int64_t af_prefer = 0;
  };
  Settings ReadSettings();
  uint64_t DampingFilterRadius();
  void LogIntervalChoices(const Settings& s);
  // Sends `record` to every edge peer (TTL `ttl`) with destination Spread.
  void Spread(uint8_t usage, uint8_t ttl, const std::string& record);
  // Whether `url` resolves in an enabled address family (as the try-list
  // would accept it).
  bool UsableEndpoint(const std::string& url);
  // Runs `fn` on a thread this object waits for in Stop().
  void Go(std::function<void()> fn);
  void Use(Device* d);

  const Vertex id_;
  const LoggerInfo log_;
  const endpoint_trylist::Resolver resolver_;
  std::atomic<Device*> dev_{nullptr};
  StopSignal stop_;
  StateHash state_hashes_;
  // Only the periodic jobs' thread: when each is due next.
  std::chrono::steady_clock::time_point due_offline_check_{}, due_announce_{}, due_reset_{};
  // Only RecalculateNhTableOnce's loop:
  std::string shown_next_hops_;
  RouteTableRef computed_table_;                         // the table last seen installed
  std::chrono::steady_clock::time_point computed_at_{};  // when it was first seen
  uint64_t refused_logged_ = 0;                          // graph's refused reports last logged
  std::chrono::steady_clock::time_point refused_log_time_{};

  Mutex server_update_mu_;
  ServerUpdateHandler server_update_ GUARDED_BY(server_update_mu_);

  SignalChan chan_send_ping_start_{SignalChanSize};
  SignalChan event_tryendpoint_{TryEndpointChanSize};
  SignalChan recalculate_{SignalChanSize};  // reports fed the graph

  std::atomic<uint32_t> report_seq_{0};  // RequestID of the reports sent
  std::atomic<int> ping_tasks_{0};
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;  // loops and probe tasks running, guarded by tasks_mu_
  std::atomic<bool> warned_radius_{false};
};

// One pass of the endpoint reset: every static peer that went silent is
// pointed at its configured address again, unless `on_trial` says another
// candidate endpoint of it is being tried (an edge's endpoint selector).
void ResetEndpointsOnce(Device& dev, const std::function<bool(Peer&)>& on_trial = nullptr);

}  // namespace bm
