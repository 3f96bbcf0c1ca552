// SuperCore: the shared state of a super node and everything that works on
// it: admitting and removing edges, registrations and latency reports (the
// event loop), the state hashes and pushes with their timers, and the
// handlers of the edge and management HTTP APIs.
//
// The start-up code (super.h) owns a SuperCore together with the graph and
// the two engines; the engines hand received registrations and reports to
// it, the HTTP server hands it requests.
//
// Locking: `mu_` is one reader-writer lock over the whole shared state.  It
// is taken before any engine or graph lock and never while holding one;
// only the table pass's own lock comes before it.
// Downloads and a fresh state report take the shared side; every change
// (the event loop's handling of each event, posts, management changes)
// takes the exclusive side.  The cells of a PeerState are individually
// atomic and may be replaced under the shared side.  The push operations
// take no lock; their callers hold at least the shared side.
//
// Threads: the event loop, the push timer, the timeout timer and the table
// task (Start to Stop), one short task per removal notice, and the callers' threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/config.h"
#include "common/gotime.h"
#include "common/logger.h"
#include "common/mutex.h"
#include "common/periodic_task.h"
#include "common/status.h"
#include "common/vertex.h"
#include "engine/queue.h"
#include "noise/keys.h"
#include "routing/graph.h"
#include "routing/pskdb.h"
#include "super/engines.h"
#include "super/http_params.h"
#include "wire/api.h"
#include "wire/messages.h"

namespace bm {

// A value replaced whole; readers see the old or the new one.  Leaf lock.
template <class T>
class Cell {
 public:
  T Load() const {
    MutexLock l(&mu_);
    return v_;
  }
  void Store(T v) {
    MutexLock l(&mu_);
    std::swap(v_, v);
  }

 private:
  mutable Mutex mu_;
  T v_ GUARDED_BY(mu_){};
};

// When an edge was last seen: the wall-clock instant (for the state report)
// and the monotonic reading (for the alive test), taken together.
struct SeenMark {
  Instant wall;         // zero: never
  int64_t mono_ns = 0;  // steady clock, since the process's first mark
  bool valid = false;
};

// The monotonic reading SeenMark uses (nanoseconds since the first call).
int64_t SeenMarkNow();

// What the super node knows about one configured edge's progress.
struct PeerState {
  NoisePublicKey pk;                        // set at creation, then constant
  Cell<std::string> NhTableState;           // table hash last reported/downloaded
  Cell<std::string> PeerInfoState;          // peer-list hash last reported/downloaded
  Cell<std::string> SuperParamState;        // the parameter hash held for the edge
  Cell<std::string> SuperParamStateClient;  // parameter hash last reported/downloaded
  Cell<JWTSecret> JETSecret;                // all zero: no key yet
  std::atomic<uint64_t> httpPostCount{0};   // lowest post counter accepted next
  Cell<SeenMark> LastSeen;
};

// Local endpoints an edge last posted ("host:port" -> priority).
struct HttpPeerLocalIP {
  EndpointMap LocalIPv4;
  EndpointMap LocalIPv6;
};

// Limits of the HTTP layer, applied by the server and the handlers.
struct SuperLimits {
  // Largest request body read at all.
  static constexpr size_t kMaxBody = 16u << 20;
  // Largest decompressed report body.
  static constexpr size_t kMaxReport = 16u << 20;
};

class SuperCore {
 public:
  // `graph` and `engines` are not owned and must outlive the core.
  // `edge_template` is the edge file handed out (filled in) when an edge
  // is added through the management API.
  // `version` is this program's version text (registrations are checked
  // against it).
  SuperCore(SuperConfig cfg, std::string cfg_path, EdgeConfig edge_template, IG* graph,
            SuperEngines* engines, Logger log, std::string version);
  ~SuperCore();
  SuperCore(const SuperCore&) = delete;
  SuperCore& operator=(const SuperCore&) = delete;

  // Admits every configured edge, in file order (start-up, before Start).
  Status AddConfiguredPeers();
  // Starts the event loop, the push timer and the timeout timer.
  void Start();
  // Stops them and waits for them and for running removal notices.
  void Stop();

  // --- from the engines ---------------------------------------------------
  // A registration received by engine `fam` from the peer `peer_id` with
  // key `pk`.  Answers a wrong node ID or an incompatible version with
  // ThrowError; otherwise queues it for the event loop (waits while the
  // queue is full).  Returns an encoding error only.
  Status server_process_RegisterMsg(int fam, Vertex peer_id, const NoisePublicKey& pk,
                                    const RegisterMsg& content);
  // A latency report received over the secure channel: queued as it is.
  void QueuePong(const PongMsg& pong);

  // --- event loop work (also driven directly by tests and benchmarks) -----
  void HandleRegisterEvent(const RegisterMsg& content) EXCLUDES(mu_);
  void HandleReportEvent(const PongMsg& pong) EXCLUDES(mu_);
  // One pass of the push timer.
  void PushSettingsOnce(bool force) EXCLUDES(mu_);
  // One pass of the table task.  Reports and removals only feed the graph
  // and mark the table stale; this pass, run every kTableBatch, recomputes
  // it once for all of them (the graph's cool-down applies) and, when a
  // next hop changed, publishes the new table and its hash and pushes the
  // hash to the edges.  Nothing to do when nothing was marked.
  void RecalculateOnce() EXCLUDES(mu_, recalc_mu_);
  static constexpr std::chrono::milliseconds kTableBatch{100};
  // zlib level of the table's gzip form: the fastest.  A higher one saves
  // a few percent of the bytes for many times the time.
  static constexpr int kTableGzipLevel = 1;

  // --- edge HTTP API ------------------------------------------------------
  HttpAnswer edge_get_superparams(const HttpRequest& r) EXCLUDES(mu_);
  HttpAnswer edge_get_peerinfo(const HttpRequest& r) EXCLUDES(mu_);
  HttpAnswer edge_get_nhtable(const HttpRequest& r) EXCLUDES(mu_);
  HttpAnswer edge_post_nodeinfo(const HttpRequest& r) EXCLUDES(mu_);

  // --- management HTTP API ------------------------------------------------
  HttpAnswer manage_peeradd(const HttpRequest& r) EXCLUDES(mu_);
  HttpAnswer manage_peerdel(const HttpRequest& r) EXCLUDES(mu_);
  HttpAnswer manage_peerupdate(const HttpRequest& r) EXCLUDES(mu_);
  HttpAnswer manage_get_peerstate(const HttpRequest& r) EXCLUDES(mu_);
  HttpAnswer manage_superupdate(const HttpRequest& r) EXCLUDES(mu_);

  // --- inspection (tests, benchmarks, logs) -------------------------------
  std::string NhTableHash() EXCLUDES(mu_);
  std::string PeerInfoHash() EXCLUDES(mu_);
  std::shared_ptr<PeerState> StateOf(const std::string& pubkey) EXCLUDES(mu_);
  bool Knows(Vertex id) EXCLUDES(mu_);
  SuperConfig Config() EXCLUDES(mu_);
  const Logger& log() const { return log_; }
  const LoggerInfo& loginfo() const { return loginfo_; }
  // How long the state report stays cached.
  void SetStateCacheSeconds(double s) { state_cache_ns_ = static_cast<int64_t>(s * 1e9); }
  // Time between removal notices (100 ms; tests shorten it).
  void SetNoticeInterval(std::chrono::milliseconds d) { notice_interval_ = d; }

  // Whether two version texts are compatible: equal up to the first "-".
  static bool compareVersion(const std::string& a, const std::string& b);

 private:
  using Event = std::variant<RegisterMsg, PongMsg>;

  // One removal in flight: notices are being sent, the engines still hold
  // the peer.  A re-add of the ID or key cancels it (see super_peeradd).
  struct PendingRemoval {
    Vertex id;
    NoisePublicKey pk;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> removing{false};  // notices done, engines being cleared
  };

  Status super_peeradd(const SuperPeerInfo& peerconf) REQUIRES(mu_);
  void super_peerdel(Vertex toDelete) REQUIRES(mu_);
  void super_peerdel_notify(std::shared_ptr<PendingRemoval> rm);
  // Finishes a pending removal of `id` or `pk` at once (before a re-add).
  void FinishPendingLocked(Vertex id, const NoisePublicKey& pk) REQUIRES(mu_);

  void get_api_peers() REQUIRES(mu_);  // refreshes PeerInfo_ and its hash
  std::string ParamsHashLocked(double additional_cost) REQUIRES_SHARED(mu_);
  API_SuperParams ParamsLocked(double additional_cost) REQUIRES_SHARED(mu_);
  bool AliveLocked(const PeerState& st) REQUIRES_SHARED(mu_);
  // Takes the graph's table and, when it is not the one published last,
  // stores its text, its gzip form and its hash and pushes it.
  void PublishTable() REQUIRES(recalc_mu_) EXCLUDES(mu_);

  void PushNhTable(bool force) REQUIRES_SHARED(mu_);
  void PushPeerinfo(bool force) REQUIRES_SHARED(mu_);
  void PushServerParams(bool force) REQUIRES_SHARED(mu_);
  void SendToEdge(const NoisePublicKey& pk, std::span<const uint8_t> packet);

  // Writes the configuration back; the error says what failed.
  Status WriteBackLocked() REQUIRES_SHARED(mu_);
  // 500 answer for a failed write-back (the running state keeps the change).
  static HttpAnswer WriteFailed(const Status& st);
  bool CheckAdminPassword(const HttpRequest& r, const std::string& expected, HttpAnswer* w);
  // Common opening of the three downloads; on success returns the node ID,
  // the key and the state with the shared lock NOT held.
  struct DownloadReq {
    std::string pubkey, state;
    Vertex id;
  };
  std::optional<DownloadReq> DownloadOpening(const HttpRequest& r, HttpAnswer* w);
  // The checks every download makes under the shared lock: the ID and key
  // name a configured edge (404), it has a state (500), and the requested
  // state is `want` of it (404).  On success records the state as the one
  // the edge holds (its `held` cell) and returns the edge's state and
  // configuration; otherwise null with the answer written.
  std::shared_ptr<PeerState> DownloadCheckLocked(
      const DownloadReq& q, const std::function<std::string(const PeerState&)>& want,
      Cell<std::string> PeerState::*held, const SuperPeerInfo** info, HttpAnswer* w)
      REQUIRES_SHARED(mu_);
  std::string BuildStateReportLocked() REQUIRES_SHARED(mu_);

  void RoutineEvents();
  // One pass of each timer (run by PeriodicTasks).
  void RoutinePushSettings();
  void RoutineTimeoutCheck();

  IG* const graph_;
  SuperEngines* const engines_;
  const Logger log_;
  const LoggerInfo loginfo_;
  const std::string salt_;
  const std::string version_;
  const Passwords passwords_;  // copied at start
  PSKDB pskdb_;
  std::atomic<int64_t> state_cache_ns_{5'000'000'000};
  std::chrono::milliseconds notice_interval_{100};

  RWMutex mu_;
  SuperConfig sconfig_ GUARDED_BY(mu_);
  const std::string sconfig_path_;
  EdgeConfig econfig_tmp_ GUARDED_BY(mu_);
  std::string NhTable_Hash_ GUARDED_BY(mu_);
  // The current table as served: its text and the same text gzip-encoded,
  // made once per version (replaced together with the hash) and shared by
  // every download.  The gzip form is null while the text is empty.
  std::shared_ptr<const std::string> NhTableStr_ GUARDED_BY(mu_) =
      std::make_shared<const std::string>();
  std::shared_ptr<const std::string> NhTableGzip_ GUARDED_BY(mu_);
  std::string PeerInfo_hash_ GUARDED_BY(mu_);
  API_Peers PeerInfo_ GUARDED_BY(mu_);
  std::map<Vertex, SuperPeerInfo> PeerID2Info_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<PeerState>> PeerState_ GUARDED_BY(mu_);
  std::map<std::string, HttpPeerLocalIP> PeerIPs_ GUARDED_BY(mu_);
  std::map<Vertex, std::shared_ptr<PendingRemoval>> pending_ GUARDED_BY(mu_);

  // The state report cache; its own lock so that the rebuild does not need
  // to upgrade `mu_` (a reader-writer lock cannot be upgraded in place).
  Mutex report_mu_ ACQUIRED_AFTER(mu_);
  int64_t report_expire_ns_ GUARDED_BY(report_mu_) = 0;
  std::string report_ GUARDED_BY(report_mu_);

  // Set by reports and removals, taken by RecalculateOnce.
  std::atomic<bool> table_dirty_{false};
  // Set with table_dirty_ when the table is to be published even if the
  // recomputation reports no changed next hop (a node or a table went).
  std::atomic<bool> table_republish_{false};
  // Serialises table passes; taken before `mu_`.
  Mutex recalc_mu_;
  RouteTableRef published_ GUARDED_BY(recalc_mu_);

  Chan<Event> events_{64};
  std::thread event_loop_;
  std::unique_ptr<PeriodicTask> push_task_, timeout_task_, table_task_;
  int64_t lastforce_ns_ = 0;  // push timer only
  bool forced_once_ = false;  // push timer only
  WaitGroup notices_;
};

}  // namespace bm
