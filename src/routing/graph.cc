#include "routing/graph.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

#include "common/logger.h"

namespace bm {
namespace {

// Seconds to a steady-clock span; NaN and negatives give 0, and the span is
// capped (about 31 years) so that "now + span" cannot overflow whatever a
// report or a configuration says.
GraphTime::duration Span(double seconds) {
  if (!(seconds > 0)) return GraphTime::duration::zero();
  constexpr double kMaxSeconds = 1e9;
  seconds = std::min(seconds, kMaxSeconds);
  return std::chrono::duration_cast<GraphTime::duration>(std::chrono::duration<double>(seconds));
}

double CapInfinity(double w) { return w >= Infinity ? Infinity : w; }

uint64_t NextGraphId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

std::string PathText(const std::vector<Vertex>& path) {
  std::string s = "[";
  for (size_t i = 0; i < path.size(); i++) {
    if (i) s += " ";
    s += VertexToString(path[i]);
  }
  return s + "]";
}

}  // namespace

IG::IG(bool is_super_mode, const GraphRecalculateSetting& setting, const LoggerInfo& loglevel,
       const Clock& clock)
    : is_super_mode_(is_super_mode),
      setting_(setting),
      loglevel_(loglevel),
      clock_(clock),
      recalculate_cooldown_(Span(setting.RecalculateCoolDown)),
      table_(std::make_shared<const RouteTable>()),
      id_(NextGraphId()) {}

IG::~IG() = default;

std::unique_ptr<IG> IG::NewGraph(size_t /*num_node*/, bool is_super_mode,
                                 const GraphRecalculateSetting& setting, const NTPInfo& ntp,
                                 const LoggerInfo& loglevel, const Clock& clock) {
  std::unique_ptr<IG> g(new IG(is_super_mode, setting, loglevel, clock));
  g->ntp_ = std::make_unique<NtpClock>(ntp, loglevel.LogNTP);
  g->ntp_->InitNTP();
  return g;
}

void IG::SetSuperNodeInfoTimeout(double seconds) {
  super_info_timeout_.store(Span(seconds).count());
}

// --- weights -----------------------------------------------------------------

double IG::WeightLocked(Vertex u, Vertex v, bool withAC, GraphTime now) const {
  if (u == v) return 0;
  auto row = edges_.find(u);
  if (row == edges_.end()) return Infinity;
  auto e = row->second.find(v);
  if (e == row->second.end()) return Infinity;
  if (now > e->second.validUntil) return Infinity;
  double w = e->second.ping;
  if (withAC) w += e->second.additionalCost;
  return CapInfinity(w);
}

double IG::OldWeightLocked(Vertex u, Vertex v, bool withAC) const {
  if (u == v) return 0;
  auto row = edges_.find(u);
  if (row == edges_.end()) return Infinity;
  auto e = row->second.find(v);
  if (e == row->second.end()) return Infinity;
  double w = e->second.ping_old;
  if (withAC) w += e->second.additionalCost;
  return CapInfinity(w);
}

double IG::Weight(Vertex u, Vertex v, bool withAC) const {
  GraphTime now = Now();
  ReaderLock l(&mu_);
  return WeightLocked(u, v, withAC, now);
}

double IG::OldWeight(Vertex u, Vertex v, bool withAC) const {
  ReaderLock l(&mu_);
  return OldWeightLocked(u, v, withAC);
}

void IG::SetWeight(Vertex u, Vertex v, double w) {
  WriterLock l(&mu_);
  auto row = edges_.find(u);
  if (row == edges_.end()) return;
  auto e = row->second.find(v);
  if (e != row->second.end()) e->second.ping = w;
  link_version_.fetch_add(1);
}

void IG::SetOldWeight(Vertex u, Vertex v, double w) {
  WriterLock l(&mu_);
  auto row = edges_.find(u);
  if (row == edges_.end()) return;
  auto e = row->second.find(v);
  if (e != row->second.end()) e->second.ping_old = w;
}

// --- change test -------------------------------------------------------------

bool IG::ShouldUpdate(bool withCooldown, double oldval, double newval) const {
  // A link that appeared or vanished always counts.
  if ((oldval >= Infinity) != (newval >= Infinity)) return true;
  if (withCooldown && RecalculateTime() + recalculate_cooldown_ > Now()) return false;
  double oldms = std::fabs(oldval * 1000);
  double newms = std::fabs(newval * 1000);
  const double tol = setting_.JitterTolerance;
  const double mul = setting_.JitterToleranceMultiplier;
  if (is_super_mode_) {
    if (!(tol > 0.001) || mul < 1) return oldms != newms;
    return std::fabs(newms - oldms) > (mul - 1) * std::max(oldms, newms) + tol;
  }
  return GetWeightType(oldms) != GetWeightType(newms);
}

double IG::GetWeightType(double x) const {
  x = std::fabs(x);
  const double t = setting_.JitterTolerance;
  const double m = setting_.JitterToleranceMultiplier;
  if (t > 0.001 && m > 1) return t * std::pow(std::ceil(std::pow(x / t, 1 / m)), m);
  return x;
}

bool IG::CheckAnyShouldUpdate(bool withCooldown) const {
  // Pairs without an edge weigh 99999 on both sides and never count, so
  // only existing edges need a look.
  std::vector<std::pair<double, double>> pairs;
  {
    GraphTime now = Now();
    ReaderLock l(&mu_);
    for (const auto& [u, row] : edges_) {
      for (const auto& [v, e] : row) {
        if (u == v) continue;
        pairs.emplace_back(OldWeightLocked(u, v, false), WeightLocked(u, v, false, now));
      }
    }
  }
  for (const auto& [oldw, neww] : pairs) {
    if (ShouldUpdate(withCooldown, oldw, neww)) return true;
  }
  return false;
}

// --- feeding and recomputing ------------------------------------------------

double IG::ReportedLatency(const PongMsg& p) const {
  const DistTable& manual = setting_.ManualLatency;
  double b = p.Timediff;
  auto lookup = [&](Vertex s, Vertex d) {
    auto row = manual.find(s);
    if (row == manual.end()) return;
    auto it = row->second.find(d);
    if (it != row->second.end()) b = it->second / 1000;
  };
  lookup(NodeID_Broadcast, NodeID_Broadcast);
  lookup(NodeID_Broadcast, p.Dst_nodeID);
  lookup(p.Src_nodeID, NodeID_Broadcast);
  lookup(p.Src_nodeID, p.Dst_nodeID);
  if (std::isnan(b)) b = Infinity;  // garbage in a report means no usable link
  return b;
}

bool IG::ChangesLink(const PongMsg& report) const {
  return ShouldUpdate(false, Weight(report.Src_nodeID, report.Dst_nodeID, false),
                      ReportedLatency(report));
}

bool IG::UpdateLatencyMulti(const std::vector<PongMsg>& pongs, bool recalculate, bool checkchange) {
  bool should_update = false;
  {
    const GraphTime now = Now();
    WriterLock l(&mu_);
    bool links_changed = false;
    for (const PongMsg& p : pongs) {
      const Vertex src = p.Src_nodeID, dst = p.Dst_nodeID;
      const double b = ReportedLatency(p);

      const size_t fresh = (vert_.count(src) == 0) + (src != dst && vert_.count(dst) == 0);
      if (fresh != 0 && vert_.size() + fresh > MaxVertices) {
        if (refused_.fetch_add(1, std::memory_order_relaxed) == 0 && loglevel_.LogInternal) {
          TopicPrintf("Internal: Graph full (%zu nodes), report %s -> %s dropped\n", vert_.size(),
                      VertexToString(src).c_str(), VertexToString(dst).c_str());
        }
        continue;
      }
      vert_.insert(src);
      vert_.insert(dst);
      auto row = edges_.find(src);
      if (row == edges_.end()) {
        row = edges_.emplace(src, std::map<Vertex, Latency>{}).first;
        recalculate_time_.store(0);  // a new node lifts the cool-down
      }
      if (!should_update) should_update = ShouldUpdate(false, OldWeightLocked(src, dst, false), b);
      if ((WeightLocked(src, dst, false, now) < Infinity) != (b < Infinity)) links_changed = true;

      double ac = std::isnan(p.AdditionalCost) ? 0 : std::max(p.AdditionalCost, 0.0) / 1000;
      auto [e, inserted] = row->second.try_emplace(dst);
      if (inserted) e->second.ping_old = Infinity;
      e->second.ping = b;
      e->second.validUntil = now + Span(p.TimeToAlive);
      e->second.additionalCost = ac;
    }
    if (links_changed) link_version_.fetch_add(1);
  }
  if (!recalculate) return should_update;
  return should_update && RecalculateNhTable(checkchange);
}

bool IG::RecalculateNhTable(bool checkchange) {
  if (setting_.StaticMode) return checkchange && changed();
  // A removed vertex leaves no pair behind for the change test to notice,
  // yet paths through it must go: a removal forces the next computation.
  bool forced = force_recalculate_.exchange(false);
  if (!forced && !CheckAnyShouldUpdate(true)) return false;

  DenseRoutes r;
  (void)ComputeRoutes(false, &r);  // errors are logged inside
  bool differs = false;
  if (checkchange) {
    RouteTableRef old = Table();
    const size_t n = r.verts.size();
    for (size_t i = 0; i < n && !differs; i++) {
      const int32_t* hops = r.hop.data() + i * n;
      for (size_t j = 0; j < n; j++) {
        if (hops[j] != DenseRoutes::kNoHop &&
            old->Next(r.verts[i], r.verts[j]) != r.verts[hops[j]]) {
          differs = true;
          break;
        }
      }
    }
  }
  Install(std::make_shared<const RouteTable>(std::move(r)));
  recalculate_time_.store(Now().time_since_epoch().count());
  return differs;
}

void IG::Install(RouteTableRef fresh) {
  {
    MutexLock l(&table_mu_);
    table_.swap(fresh);
  }
  // `fresh` now holds the old table, released outside the lock.
  table_version_.fetch_add(1, std::memory_order_release);
}

bool IG::RemoveVirt(Vertex v, bool recalculate, bool checkchange) {
  {
    WriterLock l(&mu_);
    vert_.erase(v);
    edges_.erase(v);
    for (auto& [u, row] : edges_) row.erase(v);
  }
  link_version_.fetch_add(1);
  changed_.store(true);
  force_recalculate_.store(true);
  if (recalculate) return RecalculateNhTable(checkchange);
  return false;
}

void IG::RemoveAllNegativeValue() {
  const GraphTime now = Now();
  WriterLock l(&mu_);
  // Only existing edges can be negative (self pairs and absent links weigh
  // 0 and 99999).
  for (auto& [u, row] : edges_) {
    for (auto& [v, e] : row) {
      if (WeightLocked(u, v, true, now) < 0) {
        if (loglevel_.LogInternal) {
          TopicPrintf("Internal: Remove negative value : edge[%s][%s] = 0\n",
                      VertexToString(u).c_str(), VertexToString(v).c_str());
        }
        e.ping = 0;
      }
    }
  }
}

// The all-pairs computation runs on a dense matrix indexed by the position
// of each vertex in the (sorted) vertex set.  The inner loop is written
// without branches so that the compiler can vectorise it; a strict "less
// than" keeps the first-found of equal-cost paths, in particular a direct
// link set at initialisation.
namespace {

// Pivots applied to each row per sweep over the matrix.  A sweep per pivot
// streams the whole matrix (16 MB at 1000 vertices) through the cache for
// each pivot; a sweep per block of pivots keeps the block's rows and the
// current row in cache and reads the matrix once per block.
constexpr size_t kPivotBlock = 32;

// GCC vectorises this loop only at -O3 (clang at -O2 already).  On x86-64
// an AVX2 clone is picked at load time where the processor has it: the
// loop is bound by vector width, and AVX2 makes it about half again faster
// than the SSE2 baseline.
#if defined(__clang__)
#define BM_VECTORIZE
#elif defined(__x86_64__)
#define BM_VECTORIZE __attribute__((optimize("O3"), target_clones("avx2", "default")))
#else
#define BM_VECTORIZE __attribute__((optimize("O3")))
#endif

// Relaxes every row i through every pivot k, pivots in ascending order:
// dist[i][j] = dist[i][k] + dist[k][j] where that is strictly shorter, with
// dist[i][k] as it stood before row i met pivot k.  Row k itself is left
// alone at pivot k: it only changes through itself when dist[k][k] < 0, a
// negative cycle whose result the caller discards anyway.
//
// Each cell sees exactly the comparisons, with the same operands and in the
// same order, as in the plain "for k, for i, for j" loop, so the result is
// identical to it bit for bit.  For a block of pivots k0..k1-1:
//   1. each pivot row, in ascending order, is relaxed through the block's
//      earlier pivots; it then holds the values the plain loop gives it when
//      its own pivot turn comes, and keeps them while step 2 reads it;
//   2. every other row is relaxed through all the block's pivots;
//   3. each pivot row, in ascending order, is relaxed through the block's
//      later pivots (which are still as step 1 left them).
BM_VECTORIZE void Relax(size_t n, double* dist, int64_t* next) {
  for (size_t k0 = 0; k0 < n; k0 += kPivotBlock) {
    const size_t k1 = std::min(n, k0 + kPivotBlock);
    const size_t kb = k1 - k0;
    for (size_t s = 0; s < n + kb; s++) {
      size_t i, kfrom, kto;
      if (s < kb) {  // step 1
        i = k0 + s;
        kfrom = k0;
        kto = i;
      } else if (s < n) {  // step 2: rows outside the block
        i = s - kb < k0 ? s - kb : s;
        kfrom = k0;
        kto = k1;
      } else {  // step 3
        i = k0 + (s - n);
        kfrom = i + 1;
        kto = k1;
      }
      double* __restrict di = dist + i * n;
      int64_t* __restrict ni = next + i * n;
      for (size_t k = kfrom; k < kto; k++) {
        const double dik = di[k];
        if (!(dik < Infinity)) continue;
        const int64_t nik = ni[k];
        const double* __restrict dk = dist + k * n;
        for (size_t j = 0; j < n; j++) {
          const double dkj = dk[j];
          const double c = dik + dkj;
          const bool take = (dkj < Infinity) & (c < di[j]);
          di[j] = take ? c : di[j];
          ni[j] = take ? nik : ni[j];
        }
      }
    }
  }
}

}  // namespace

Status IG::ComputeRoutes(bool again, DenseRoutes* out) {
  if (loglevel_.LogInternal) {
    TopicPrintf(again ? "Internal: Start Floyd Warshall algorithm again\n"
                      : "Internal: Start Floyd Warshall algorithm\n");
  }
  *out = DenseRoutes{};
  std::vector<Vertex>& verts = out->verts;
  std::vector<double>& dist = out->dist;
  std::vector<int32_t>& next = out->hop;
  size_t n = 0;
  {
    // One pass under the write lock: read every weight and renew the
    // baselines of the change test at the same time.
    const GraphTime now = Now();
    WriterLock l(&mu_);
    verts.assign(vert_.begin(), vert_.end());
    n = verts.size();
    try {
      dist.assign(n * n, Infinity);
      next.assign(n * n, DenseRoutes::kNoHop);
    } catch (const std::bad_alloc&) {
      *out = DenseRoutes{};
      return Status::Error(StrFormat("too many vertices to compute paths: %zu", n));
    }
    for (size_t i = 0; i < n; i++) dist[i * n + i] = 0;
    auto slot = [&](Vertex v) {
      return static_cast<size_t>(std::lower_bound(verts.begin(), verts.end(), v) - verts.begin());
    };
    for (auto& [u, row] : edges_) {
      if (!vert_.count(u)) continue;
      size_t i = slot(u);
      for (auto& [v, e] : row) {
        if (u == v || !vert_.count(v)) continue;
        size_t j = slot(v);
        double w = WeightLocked(u, v, true, now);
        double wo = WeightLocked(u, v, false, now);
        if (w < Infinity) {
          dist[i * n + j] = w;
          next[i * n + j] = static_cast<int32_t>(j);
        }
        e.ping_old = wo;
      }
    }
  }

  {
    // Next hops as wide as the distances while relaxing: the compare mask
    // of a distance lane then selects the hop lane as it is, with no
    // narrowing shuffles in the inner loop.
    std::vector<int64_t> wide(next.begin(), next.end());
    Relax(n, dist.data(), wide.data());
    std::copy(wide.begin(), wide.end(), next.begin());
  }

  bool negative = false;
  for (size_t a = 0; a < n; a++) negative |= dist[a * n + a] < 0;
  if (negative) {
    if (again) {
      if (loglevel_.LogInternal) TopicPrintf("Internal: Error: Negative cycle detected again\n");
      *out = DenseRoutes{};
      return Status::Error("negative cycle detected again");
    }
    if (loglevel_.LogInternal) TopicPrintf("Internal: Error: Negative cycle detected\n");
    RemoveAllNegativeValue();
    Status st = ComputeRoutes(true, out);
    return st.ok() ? Status::Error("negative cycle detected") : st;
  }
  return Status::OK();
}

FloydWarshallResult IG::FloydWarshall(bool again) {
  DenseRoutes d;
  FloydWarshallResult r;
  r.status = ComputeRoutes(again, &d);
  const size_t n = d.verts.size();
  for (size_t i = 0; i < n; i++) {
    auto& drow = r.dist.emplace_hint(r.dist.end(), d.verts[i], std::map<Vertex, double>{})->second;
    auto& nrow = r.next.emplace_hint(r.next.end(), d.verts[i], std::map<Vertex, Vertex>{})->second;
    for (size_t j = 0; j < n; j++) {
      drow.emplace_hint(drow.end(), d.verts[j], d.dist[i * n + j]);
      int32_t h = d.hop[i * n + j];
      if (h != DenseRoutes::kNoHop) nrow.emplace_hint(nrow.end(), d.verts[j], d.verts[h]);
    }
  }
  return r;
}

// --- tables ----------------------------------------------------------------

PathResult IG::Path(Vertex u, Vertex v) const {
  RouteTableRef t = Table();
  return PathIn(*t, u, v);
}

PathResult IG::PathIn(const RouteTable& t, Vertex u, Vertex v) {
  const NextHopTable& nh = t.nh();
  PathResult r;
  Vertex cur = u;
  for (;;) {
    if (cur == v) {
      r.path.push_back(cur);
      return r;
    }
    // The nodes visited are exactly those on the path so far.
    if (std::find(r.path.begin(), r.path.end(), cur) != r.path.end()) {
      r.status = Status::Error("cycle detected in nhTable, s:" + VertexToString(cur) +
                               " e:" + VertexToString(v) + " path:" + PathText(r.path));
      return r;
    }
    Vertex hop = t.Next(cur, v);
    if (hop == NodeID_Invalid) {
      // Missing row or entry (or an entry that says "Invalid"): the maps
      // tell which.
      auto row = nh.find(cur);
      if (row == nh.end()) {
        r.status = Status::NotFound("nhTable[" + VertexToString(cur) + "] not exist");
        return r;
      }
      if (row->second.find(v) == row->second.end()) {
        r.status = Status::NotFound("nhTable[" + VertexToString(cur) + "][" + VertexToString(v) +
                                    "] not exist");
        return r;
      }
    }
    r.path.push_back(cur);
    cur = hop;
  }
}

void IG::SetNHTable(NextHopTable nh) {
  // The distance table stays: it belongs to our own last computation.
  RouteTableRef old = Table();
  DistTable dist = old->dist();
  Install(std::make_shared<const RouteTable>(std::move(nh), std::move(dist)));
  changed_.store(true);
  nh_expire_.store(
      (Now() + GraphTime::duration(super_info_timeout_.load())).time_since_epoch().count());
}

RouteTableRef IG::GetNHTable(bool recalculate) {
  if (recalculate && NhTableExpired()) RecalculateNhTable(false);
  return Table();
}

std::set<Vertex> IG::Vertices() const {
  ReaderLock l(&mu_);
  return vert_;
}

bool IG::HasRoomFor(Vertex v) const {
  ReaderLock l(&mu_);
  return vert_.size() < MaxVertices || vert_.count(v) != 0;
}

std::vector<Vertex> IG::Neighbors(Vertex v) const {
  ReaderLock l(&mu_);
  std::vector<Vertex> out;
  auto row = edges_.find(v);
  if (row == edges_.end()) return out;
  for (const auto& [dst, e] : row->second) out.push_back(dst);
  return out;
}

template <typename Fn>
void IG::ForEachLiveNeighbor(Vertex v, Fn fn) const {
  const GraphTime now = Now();
  ReaderLock l(&mu_);
  for (const auto& [u, row] : edges_) {
    if (u == v) {
      for (const auto& [w, e] : row) {
        if (w != v && WeightLocked(v, w, false, now) < Infinity) fn(w);
      }
    } else if (row.count(v) != 0 && WeightLocked(u, v, false, now) < Infinity) {
      fn(u);
    }
  }
}

void IG::AddLiveNeighbors(Vertex v, std::set<Vertex>* out) const {
  ForEachLiveNeighbor(v, [out](Vertex w) { out->insert(w); });
}

void IG::AddLiveNeighbors(Vertex v, std::vector<Vertex>* out) const {
  ForEachLiveNeighbor(v, [out](Vertex w) { out->push_back(w); });
}

std::vector<PongMsg> IG::LiveReports(double min_left_s) const {
  const GraphTime now = Now();
  const GraphTime until = now + Span(min_left_s);
  std::vector<PongMsg> out;
  ReaderLock l(&mu_);
  for (const auto& [u, row] : edges_) {
    for (const auto& [v, e] : row) {
      if (u == v || e.validUntil < until || WeightLocked(u, v, false, now) >= Infinity) continue;
      PongMsg p{};
      p.Src_nodeID = u;
      p.Dst_nodeID = v;
      p.Timediff = e.ping;
      p.TimeToAlive = std::chrono::duration<double>(e.validUntil - now).count();
      p.AdditionalCost = e.additionalCost * 1000;
      out.push_back(p);
    }
  }
  return out;
}

std::shared_ptr<const FloodTree> IG::LinkTree() const {
  const uint64_t version = link_version_.load();
  const GraphTime now = Now();
  {
    MutexLock l(&tree_mu_);
    if (tree_.tree && tree_.version == version && now <= tree_.valid_until) return tree_.tree;
  }
  std::vector<std::pair<Vertex, Vertex>> links;
  GraphTime first_expiry = GraphTime::max();
  {
    ReaderLock l(&mu_);
    for (const auto& [u, row] : edges_) {
      for (const auto& [v, e] : row) {
        if (u == v || WeightLocked(u, v, false, now) >= Infinity) continue;
        links.emplace_back(u, v);
        first_expiry = std::min(first_expiry, e.validUntil);
      }
    }
  }
  auto tree = std::make_shared<const FloodTree>(links);
  MutexLock l(&tree_mu_);
  tree_ = CachedTree{version, first_expiry, tree};
  return tree;
}

void IG::AddRelaySkips(Vertex self, Vertex src, Vertex from, bool refresh,
                       std::vector<Vertex>* skip) const {
  std::shared_ptr<const FloodTree> tree = LinkTree();
  bool connected = false;
  const std::vector<Vertex> children = tree->Children(self, src, &connected);
  if (!connected) {
    for (Vertex v : tree->Neighbors(from)) skip->push_back(v);
    return;
  }
  auto child = [&](Vertex v) { return std::binary_search(children.begin(), children.end(), v); };
  for (Vertex v : tree->Neighbors(refresh ? self : from)) {
    if (!child(v)) skip->push_back(v);
  }
}

DistTable IG::GetEdges(bool isOld, bool withAC) const {
  const GraphTime now = Now();
  ReaderLock l(&mu_);
  DistTable out;
  for (Vertex u : vert_) {
    auto& row = out[u];
    for (Vertex v : vert_) {
      if (u == v) continue;
      row[v] = isOld ? OldWeightLocked(u, v, withAC) : WeightLocked(u, v, withAC, now);
    }
  }
  return out;
}

std::set<Vertex> IG::GetBoardcastList(Vertex id) const {
  BroadcastLists lists(Table(), id);
  return std::set<Vertex>(lists.Hops().begin(), lists.Hops().end());
}

std::set<Vertex> IG::GetBoardcastThroughList(Vertex self_id, Vertex in_id, Vertex src_id,
                                             std::vector<Status>* errs) const {
  // One table version for the whole answer.
  BroadcastLists lists(Table(), self_id);
  const BroadcastLists::Through& t = lists.ThroughFrom(src_id);
  if (errs) errs->insert(errs->end(), t.errs.begin(), t.errs.end());
  std::set<Vertex> out(t.hops.begin(), t.hops.end());
  out.erase(in_id);
  return out;
}

BroadcastLists& IG::ThreadBroadcastLists(Vertex self) const {
  struct Cache {
    uint64_t graph = 0;
    uint64_t version = 0;
    std::optional<BroadcastLists> lists;
  };
  thread_local Cache cache;
  const uint64_t v = table_version_.load(std::memory_order_acquire);
  if (cache.graph != id_ || cache.version != v || !cache.lists || cache.lists->self() != self) {
    cache.lists.reset();
    cache.lists.emplace(Table(), self);
    cache.graph = id_;
    cache.version = v;
  }
  return *cache.lists;
}

}  // namespace bm
