// IG: the latency graph of a node and the next-hop computation.
//
// Vertices are node IDs; a directed edge u->v carries the latest one-way
// latency reported for that link (seconds), the latency it had when the
// tables were last computed (the baseline of the change test), an extra
// cost and an expiry.  From the graph, Floyd-Warshall computes a distance
// table and a next-hop table.  Small latency changes (jitter) do not trigger
// a recomputation; recomputations are spaced by a cool-down.
//
// 99999 seconds (Infinity in vertex.h) means "no link" everywhere; every
// weight at or above it is reported as exactly 99999.
//
// Tables are immutable RouteTable objects published through one swapped
// reference: readers on the forwarding path call Next() (no lock and no
// allocation while the table stays the same) or take Table() once and do
// several lookups on that consistent version.
//
// Locking: `mu_` guards the vertex set and the edges.  It is a leaf lock:
// no method calls out while holding it, and public methods never call each
// other under it.  The computation itself runs without the lock on a
// snapshot of the edges, so a report arriving meanwhile may or may not be
// part of it.  `table_mu_`, another leaf, guards only the table reference
// (held for a pointer copy; the standard library's atomic shared_ptr is not
// used because its load releases its internal lock with relaxed ordering).
// The expiry instants and the `changed` flag are atomics.
//
// The graph also owns the node's NTP-corrected clock (GetCurrentTime).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/mutex.h"
#include "common/status.h"
#include "common/vertex.h"
#include "routing/broadcast_lists.h"
#include "routing/flood_tree.h"
#include "routing/ntp_clock.h"
#include "routing/route_table.h"
#include "wire/messages.h"

namespace bm {

// The monotonic time the graph measures expiry and cool-down with.
using GraphTime = MonoTime;

// The result of one Floyd-Warshall pass.  On a second negative cycle both
// tables are empty and `status` carries the error; after a repaired negative
// cycle the tables are valid and `status` still says what happened.
struct FloydWarshallResult {
  DistTable dist;
  NextHopTable next;
  Status status;
};

// The vertices from u to v along the next-hop table.  On error `path` holds
// the part walked so far.
struct PathResult {
  std::vector<Vertex> path;
  Status status;
};

class IG {
 public:
  // The graph holds at most this many vertices: a report naming a node
  // beyond them is dropped (and counted), so that reports from the network
  // cannot grow the graph, and the cubic computation, without bound.
  static constexpr size_t MaxVertices = 1024;

  // A graph with the given settings.  `num_node` is a size hint.  Starts the
  // clock: with ntp.UseNTP and servers configured, the first NTP pass runs
  // before this returns (up to NTPTimeout seconds).  `clock` replaces the
  // monotonic clock in tests.
  static std::unique_ptr<IG> NewGraph(size_t num_node, bool is_super_mode,
                                      const GraphRecalculateSetting& setting, const NTPInfo& ntp,
                                      const LoggerInfo& loglevel,
                                      const Clock& clock = Clock::Real());
  ~IG();

  IG(const IG&) = delete;
  IG& operator=(const IG&) = delete;

  // --- weights --------------------------------------------------------------
  // Current weight of u->v: 0 when u == v, 99999 without a live edge,
  // otherwise ping (+ additional cost), capped at 99999.
  double Weight(Vertex u, Vertex v, bool withAC) const;
  // Baseline weight: the same with ping_old and without the expiry test.
  double OldWeight(Vertex u, Vertex v, bool withAC) const;
  // Overwrite ping / ping_old of an existing edge; no-op without the edge.
  void SetWeight(Vertex u, Vertex v, double w);
  void SetOldWeight(Vertex u, Vertex v, double w);

  // --- change test ----------------------------------------------------------
  // Whether a move from `oldval` to `newval` (seconds) is worth a
  // recomputation; see the rules in graph.cc.
  bool ShouldUpdate(bool withCooldown, double oldval, double newval) const;
  // The latency class (milliseconds) of `x` under the edge jitter rule.
  double GetWeightType(double x) const;
  // ShouldUpdate over every ordered pair of distinct vertices, comparing
  // the baseline with the current weight (without additional cost).
  bool CheckAnyShouldUpdate(bool withCooldown) const;
  // Whether storing `report` would change its link significantly: the link
  // appears or vanishes, or its latency moves to another class, compared
  // with the link's current weight (manual overrides applied, no
  // cool-down).  A report for which this is false only refreshes the link.
  bool ChangesLink(const PongMsg& report) const;

  // --- feeding and recomputing ----------------------------------------------
  // Stores the reports (manual overrides applied).  With `recalculate`,
  // returns true only when some report changed a link significantly and the
  // recomputation (RecalculateNhTable(checkchange)) returned true.  Without
  // it, returns whether some report changed a link significantly (a caller
  // that computes elsewhere knows a computation is due).
  bool UpdateLatencyMulti(const std::vector<PongMsg>& pongs, bool recalculate, bool checkchange);
  // Recomputes and installs the tables when some link changed and the
  // cool-down is over.  With `checkchange`, returns whether any next hop
  // differs from the previous table.  In static mode computes nothing and
  // returns checkchange && changed().
  bool RecalculateNhTable(bool checkchange);
  // Makes the next RecalculateNhTable compute even when no link changed
  // significantly and the cool-down is not over.
  void ForceRecalculation() { force_recalculate_.store(true); }
  // Deletes v with all its edges.  The next RecalculateNhTable computes
  // even when no remaining link changed, so no path keeps running through v.
  bool RemoveVirt(Vertex v, bool recalculate, bool checkchange);
  // Clamps every edge whose weight (with additional cost) is negative to 0.
  void RemoveAllNegativeValue();
  // One all-pairs computation over the current edges (renews the baselines).
  FloydWarshallResult FloydWarshall(bool again);

  // --- tables ---------------------------------------------------------------
  // The vertices from u to v along the installed next-hop table.
  PathResult Path(Vertex u, Vertex v) const;
  // Installs a table received from outside (super node, configuration);
  // it stays authoritative for SuperNodeInfoTimeout.
  void SetNHTable(NextHopTable nh);
  // The installed tables; with `recalculate`, first recomputes when the
  // installed table's authority has expired.
  RouteTableRef GetNHTable(bool recalculate);
  // The installed tables without any recomputation.  Never null.
  RouteTableRef Table() const {
    MutexLock l(&table_mu_);
    return table_;
  }
  // Next hop from src toward dst in the installed table, or NodeID_Invalid.
  // Each thread keeps a reference to the table it used last and reloads it
  // only when a newer one was installed, so the common case touches no
  // shared reference count.
  Vertex Next(Vertex src, Vertex dst) const {
    struct Cache {
      uint64_t graph = 0;
      uint64_t version = 0;
      RouteTableRef table;
    };
    thread_local Cache cache;
    const uint64_t v = table_version_.load(std::memory_order_acquire);
    if (cache.graph != id_ || cache.version != v) {
      cache.table = Table();
      cache.graph = id_;
      cache.version = v;
    }
    return cache.table->Next(src, dst);
  }

  std::set<Vertex> Vertices() const;
  // Whether reports about v are taken (v is known or the graph not full).
  bool HasRoomFor(Vertex v) const;
  // Adds to `out` every vertex with a live (unexpired) link to or from v.
  void AddLiveNeighbors(Vertex v, std::set<Vertex>* out) const;
  // The same, appended to `out` (a vertex may appear twice).
  void AddLiveNeighbors(Vertex v, std::vector<Vertex>* out) const;
  // The links live now whose copy stays valid at least `min_left_s` more
  // seconds, as reports: Timediff the latency, TimeToAlive the seconds
  // left, AdditionalCost in milliseconds (RequestID 0).
  std::vector<PongMsg> LiveReports(double min_left_s) const;
  // The flood tree over the links live now (see flood_tree.h).  Rebuilt
  // only when a link appeared, vanished or may have expired since the
  // last call, so that relaying a flood does not walk the whole graph.
  std::shared_ptr<const FloodTree> LinkTree() const;
  // Adds to `skip` the neighbours that `self` does not relay a flood to,
  // for a flood from `src` received from `from`:
  //   - a refresh (`refresh`): every neighbour but self's children on the
  //     flood tree of src;
  //   - anything else: the neighbours linked with `from` (it sent the
  //     packet to them) except self's children on the tree, which may
  //     count on self when `from` relayed along the tree.
  // When self is not connected to src over live links there is no tree to
  // follow and the second rule applies without the exception.
  // Vertices are appended (one may appear twice).
  void AddRelaySkips(Vertex self, Vertex src, Vertex from, bool refresh,
                     std::vector<Vertex>* skip) const;
  // Destinations of v's edges, expired ones included.
  std::vector<Vertex> Neighbors(Vertex v) const;
  // Weight (or OldWeight) of every ordered pair of distinct vertices.
  DistTable GetEdges(bool isOld, bool withAC) const;
  // The distinct next hops of id's row.
  std::set<Vertex> GetBoardcastList(Vertex id) const;
  // The neighbours a flooded packet from src_id, received from in_id, is
  // passed on to: those whose shortest path from src_id runs through
  // self_id.  Path errors met on the way are returned in `errs`.
  std::set<Vertex> GetBoardcastThroughList(Vertex self_id, Vertex in_id, Vertex src_id,
                                           std::vector<Status>* errs) const;

  // The calling thread's broadcast lists of `self` under the installed
  // table, rebuilt when a newer table was installed (or for another
  // `self`).  The reference is valid until this thread's next call; while
  // the table stays the same, a call neither locks nor allocates.
  BroadcastLists& ThreadBroadcastLists(Vertex self) const;

  // The vertices from u to v along table t.
  static PathResult PathIn(const RouteTable& t, Vertex u, Vertex v);

  // Reports dropped so far because they named a node beyond MaxVertices.
  uint64_t RefusedReports() const { return refused_.load(std::memory_order_relaxed); }

  // --- state ------------------------------------------------------------------
  // Set once a vertex was removed or a table installed from outside.
  bool changed() const { return changed_.load(std::memory_order_relaxed); }
  // Until this instant an installed table is authoritative.
  GraphTime NhTableExpire() const { return GraphTime(GraphTime::duration(nh_expire_.load())); }
  bool NhTableExpired() const { return Now() > NhTableExpire(); }
  void SetSuperNodeInfoTimeout(double seconds);
  double TimeoutCheckIntervalSeconds() const { return setting_.TimeoutCheckInterval; }
  bool IsSuperMode() const { return is_super_mode_; }
  GraphTime Now() const { return clock_.Now(); }

  // --- clock ------------------------------------------------------------------
  // System clock plus the NTP offset (the plain system clock without NTP),
  // in the local zone, as probes carry it.
  Instant GetCurrentTime() const { return ntp_->GetCurrentInstant(); }
  NtpClock& ntp() { return *ntp_; }

 private:
  struct Latency {
    double ping = Infinity;
    double ping_old = Infinity;
    double additionalCost = 0;
    GraphTime validUntil{};
  };
  using EdgeMap = std::map<Vertex, std::map<Vertex, Latency>>;

  IG(bool is_super_mode, const GraphRecalculateSetting& setting, const LoggerInfo& loglevel,
     const Clock& clock);

  double WeightLocked(Vertex u, Vertex v, bool withAC, GraphTime now) const REQUIRES_SHARED(mu_);
  double OldWeightLocked(Vertex u, Vertex v, bool withAC) const REQUIRES_SHARED(mu_);
  // The latency a report stands for: its Timediff after the manual
  // overrides, 99999 for garbage.
  double ReportedLatency(const PongMsg& p) const;
  // One all-pairs computation into dense matrices; the work of
  // FloydWarshall, which only converts the result into maps.
  Status ComputeRoutes(bool again, DenseRoutes* out);
  void Install(RouteTableRef fresh);
  template <typename Fn>
  void ForEachLiveNeighbor(Vertex v, Fn fn) const;
  GraphTime RecalculateTime() const {
    return GraphTime(GraphTime::duration(recalculate_time_.load()));
  }

  const bool is_super_mode_;
  const GraphRecalculateSetting setting_;
  const LoggerInfo loglevel_;
  const Clock& clock_;
  const GraphTime::duration recalculate_cooldown_;

  mutable RWMutex mu_;
  std::set<Vertex> vert_ GUARDED_BY(mu_);
  EdgeMap edges_ GUARDED_BY(mu_);

  mutable Mutex table_mu_;
  RouteTableRef table_ GUARDED_BY(table_mu_);
  // Bumped after every table install; `id_` is unique per graph object in
  // this process.  Together they validate the per-thread caches of Next()
  // and ThreadBroadcastLists().
  std::atomic<uint64_t> table_version_{1};
  const uint64_t id_;
  std::atomic<bool> changed_{false};
  std::atomic<bool> force_recalculate_{false};  // RemoveVirt, ForceRecalculation
  std::atomic<uint64_t> refused_{0};
  // Bumped whenever a link may have appeared or vanished other than by
  // expiry; validates the cached flood tree together with its expiry.
  std::atomic<uint64_t> link_version_{1};
  struct CachedTree {
    uint64_t version = 0;
    GraphTime valid_until{};  // the first expiry of a link in it
    std::shared_ptr<const FloodTree> tree;
  };
  mutable Mutex tree_mu_;  // a leaf, never held while taking mu_
  mutable CachedTree tree_ GUARDED_BY(tree_mu_);
  // GraphTime tick counts; a zero recalculate time lifts the cool-down.
  std::atomic<GraphTime::rep> recalculate_time_{0};
  std::atomic<GraphTime::rep> nh_expire_{0};
  std::atomic<GraphTime::rep> super_info_timeout_{0};

  std::unique_ptr<NtpClock> ntp_;
};

}  // namespace bm
