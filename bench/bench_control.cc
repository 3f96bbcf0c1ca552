// The P2P control plane at scale: N edges in one process, each with a
// dummy interface and a UDP socket on loopback, joined in a ring with
// chords (degree 4), running the real control plane (probes, flooded
// reports, peer announcements, table computation).
//
// One run per N reports, as counters:
//   start_converge_s   signal of start-up until every node has a next hop
//                      toward every other node;
//   change_converge_s  a link both ends route over goes dark (both point at a silent
//                      port) until both ends route around it; bounded below
//                      by PeerAliveTimeout, after which the link's last
//                      reports expire;
//   recompute_ms       one table computation (as a node runs it) on a
//                      converged node's graph, thread CPU time;
//   ctrl_Bps_node      control bytes sent per node per second in steady
//                      state (every datagram: probes, reports, floods,
//                      announcements, keepalives, handshakes), measured
//                      after the first announcement round that finds the
//                      peers alive (see below);
//   cpu_pct_node       process CPU time in steady state per node, in
//                      percent of one core.
//   threads, rss_mb    of the whole process once converged.
// Settings are those of the example edge file except SendPingInterval (the
// third argument) and PeerAliveTimeout (four times it, about the example's
// ratio); rows with 2 s run in seconds, the 16 s row uses the example's
// interval.  Bytes and CPU per node scale with 1/SendPingInterval.
//
// A report is flooded when it is new, leaves its jitter class or is due as
// a refresh (half PeerAliveTimeout), so on steady links a node floods one
// per link every two probe intervals here.  A relay passes a refresh only
// to its children on the flood tree of the report's origin (breadth-first
// over the live links), so a refresh crosses each node about once and a
// node's report traffic grows with N, not with N times its degree; a
// report that changes a link still goes to every neighbour.  On a flat
// underlay discovery connects every pair: every node is a child of the
// origin and relays nothing, while each node's own reports go to N - 1
// peers, so the traffic still grows with N per node.
//   relayed_s_node, dups_s_node  flooded packets a node relayed, and
//                      copies it dropped as already seen, per second.
// All nodes share one process: about 13 threads per node (the engine's
// workers, interface readers, receive task, timer and rate-limiter
// threads, four of the control plane; a peer's own two start only when it
// has a backlog), so a run stops with an error as soon as the process
// passes a thread limit (1500, or BM_BENCH_MAX_THREADS), also later in the
// run: on a flat underlay peers added by discovery start threads as they
// get work.  N = 200 needs about 2600 threads and is meant for a machine
// nobody else uses.  The process carries the load of all N nodes, so
// N = 200 runs at 16 s only, and wall times in it include waiting for a
// core among thousands of threads: recompute_ms is therefore the CPU time
// of the computing thread (the least of five), which is what one node on
// its own machine spends.
//
// Run through scripts/bench-control.sh.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/edge_control.h"
#include "engine/dispatch.h"
#include "net/bind.h"
#include "noise/keys.h"
#include "routing/graph.h"
#include "tap/tap.h"

namespace bm {
namespace {

using Clock = std::chrono::steady_clock;
// A run stops with an error rather than start more threads than this
// (BM_BENCH_MAX_THREADS overrides it).
long MaxThreads() {
  const char* v = std::getenv("BM_BENCH_MAX_THREADS");
  const long n = v != nullptr ? std::atol(v) : 0;
  return n > 0 ? n : 1500;
}

struct Node {
  std::unique_ptr<IG> graph;
  std::unique_ptr<Device> dev;
  NoisePublicKey pk;
};

EdgeConfig ExampleLike(Vertex id, double ping_interval) {
  EdgeConfig c;
  c.NodeID = id;
  c.DefaultTTL = 200;
  c.L2FIBTimeout = 3600;
  auto& d = c.DynamicRoute;
  d.SendPingInterval = ping_interval;
  d.PeerAliveTimeout = 4 * ping_interval;
  d.TimeoutCheckInterval = 20;
  d.ConnNextTry = 5;
  d.DupCheckTimeout = 40;
  d.AdditionalCost = 10;
  d.DampingFilterRadius = 4;
  d.P2P.UseP2P = true;
  d.P2P.SendPeerInterval = 20;
  c.ResetEndPointInterval = 600;
  return c;
}

GraphRecalculateSetting ExampleGraph() {
  GraphRecalculateSetting g;
  g.JitterTolerance = 50;
  g.JitterToleranceMultiplier = 1.1;
  g.TimeoutCheckInterval = 5;
  g.RecalculateCoolDown = 5;
  return g;
}

// Ring plus chords: i is linked to i±1 and i±k.
std::set<std::pair<int, int>> Links(int n) {
  int k = 2;
  while ((k + 1) * (k + 1) <= n) k++;
  std::set<std::pair<int, int>> l;
  for (int i = 0; i < n; i++) {
    for (int s : {1, k}) {
      int j = (i + s) % n;
      if (i != j) l.insert({std::min(i, j), std::max(i, j)});
    }
  }
  return l;
}

bool Complete(std::vector<std::unique_ptr<Node>>& nodes) {
  const int n = static_cast<int>(nodes.size());
  for (int i = 0; i < n; i++) {
    RouteTableRef t = nodes[i]->graph->Table();
    for (int j = 0; j < n; j++) {
      if (i != j && t->Next(Vertex(i + 1), Vertex(j + 1)) == NodeID_Invalid) return false;
    }
  }
  return true;
}

// A field of /proc/self/status ("Threads", "VmRSS"), as a number.
long ProcStatus(const std::string& key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key.c_str(), key.size()) == 0 && line[key.size()] == ':') {
      v = std::atol(line + key.size() + 1);
      break;
    }
  }
  std::fclose(f);
  return v;
}

double CpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Flooded packets relayed and duplicates dropped, over all nodes.
std::pair<uint64_t, uint64_t> FloodTotals(std::vector<std::unique_ptr<Node>>& nodes) {
  uint64_t relayed = 0, dups = 0;
  for (auto& n : nodes) {
    relayed += n->dev->Relayed();
    dups += n->dev->drops().Get(DropReason::kDuplicate);
  }
  return {relayed, dups};
}

uint64_t TxTotal(std::vector<std::unique_ptr<Node>>& nodes) {
  uint64_t sum = 0;
  for (auto& n : nodes)
    for (const PeerPtr& p : n->dev->AllPeers()) sum += p->TxBytes();
  return sum;
}

// Closes every node, eight at a time.
void CloseAll(std::vector<std::unique_ptr<Node>>& nodes) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> closers;
  for (int t = 0; t < 8; t++) {
    closers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < nodes.size();) nodes[i]->dev->Close();
    });
  }
  for (std::thread& t : closers) t.join();
}

// Peers start their own threads as they get work, long after creation (on
// a flat underlay discovery adds peers too), so the thread count is
// watched for the whole run, not only while nodes are made.
bool OverThreadLimit() { return ProcStatus("Threads") > MaxThreads(); }

constexpr double kTimedOut = -1;
constexpr double kThreadLimit = -2;

// Seconds until `cond` holds; kTimedOut after `limit_s`, kThreadLimit as
// soon as the process passes the thread limit.
template <typename F>
double WaitSeconds(F cond, double limit_s) {
  auto start = Clock::now();
  int polls = 0;
  while (!cond()) {
    if (std::chrono::duration<double>(Clock::now() - start).count() > limit_s) return kTimedOut;
    if (++polls % 10 == 0 && OverThreadLimit()) return kThreadLimit;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sleeps `seconds`; false as soon as the process passes the thread limit.
bool SleepWatching(double seconds) {
  return WaitSeconds([] { return false; }, seconds) != kThreadLimit;
}

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void BM_P2PNetwork(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool flat = state.range(1) != 0;
  const double ping_interval = static_cast<double>(state.range(2));
  const double steady_window = std::max(10.0, 2 * ping_interval);
  for (auto _ : state) {
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < n; i++) {
      if (ProcStatus("Threads") > MaxThreads()) {
        state.SkipWithError("thread limit reached (BM_BENCH_MAX_THREADS raises it)");
        CloseAll(nodes);
        return;
      }
      auto nd = std::make_unique<Node>();
      Vertex id = static_cast<Vertex>(i + 1);
      nd->graph = IG::NewGraph(3, false, ExampleGraph(), NTPInfo{}, LoggerInfo{});
      InterfaceConf ic;
      ic.IType = "dummy";
      auto tap = tap::CreateDevice(id, ic, LoggerInfo{});
      auto kp = RandomKeyPair();
      if (!tap.ok() || !kp.ok()) {
        state.SkipWithError("setup failed");
        return;
      }
      nd->pk = kp->second;
      DeviceArgs a;
      a.tap = std::move(*tap);
      a.id = id;
      a.bind = net::NewBind("std", EnabledAf{true, false});
      a.graph = nd->graph.get();
      // Without a flat underlay, endpoints learnt from announcements do not
      // answer: discovered peers stay unconnected, as behind address
      // translation, and the overlay keeps its configured shape.
      endpoint_trylist::Resolver resolver;
      if (!flat) {
        resolver = [](const std::string&, EnabledAf, int) -> Result<net::LookupResult> {
          return Status::Error("unreachable in this benchmark");
        };
      }
      a.edge_config = ExampleLike(id, ping_interval);
      a.control = std::make_shared<EdgeControl>(id, a.edge_config.LogLevel, resolver);
      a.workers = 1;
      nd->dev = Device::NewDevice(std::move(a));
      nd->dev->SetPrivateKey(kp->first);
      nodes.push_back(std::move(nd));
    }
    WaitSeconds(
        [&] {
          for (auto& nd : nodes)
            if (nd->dev->ListenPort() == 0) return false;
          return true;
        },
        10);
    auto link = [&](int i, int j) {
      auto r = nodes[i]->dev->NewPeer(nodes[j]->pk, Vertex(j + 1), false, 0);
      auto ep = nodes[i]->dev->bind()->ParseEndpoint("127.0.0.1:" +
                                                     std::to_string(nodes[j]->dev->ListenPort()));
      if (r.peer && ep.ok()) r.peer->SetEndpoint(*ep);
    };
    std::set<std::pair<int, int>> links = Links(n);
    for (auto [i, j] : links) {
      link(i, j);
      link(j, i);
    }

    auto stop_at_limit = [&] {
      state.SkipWithError("thread limit reached (BM_BENCH_MAX_THREADS raises it)");
      CloseAll(nodes);
    };
    for (auto& nd : nodes) nd->dev->Chan_Device_Initialized().Signal();
    const auto started = Clock::now();
    double start_s = WaitSeconds([&] { return Complete(nodes); }, 120);
    if (start_s == kThreadLimit) return stop_at_limit();

    // Steady state: one probe interval after convergence, and after the
    // first round of peer announcements that finds the peers alive (the
    // second, SendPeerInterval after start).  That round floods every
    // announcement to every node once; later rounds repeat them unchanged
    // and the neighbours' duplicate filter, which keeps them longer than
    // a round, drops them.
    const double settle = std::max(
        ping_interval, ExampleLike(1, ping_interval).DynamicRoute.P2P.SendPeerInterval + 5 -
                           std::chrono::duration<double>(Clock::now() - started).count());
    if (!SleepWatching(settle)) return stop_at_limit();
    const long threads = ProcStatus("Threads");
    const long rss_kb = ProcStatus("VmRSS");
    uint64_t tx0 = TxTotal(nodes);
    const auto flood0 = FloodTotals(nodes);

    double cpu0 = CpuSeconds();
    auto w0 = Clock::now();
    if (!SleepWatching(steady_window)) return stop_at_limit();
    double w = std::chrono::duration<double>(Clock::now() - w0).count();
    double bytes = static_cast<double>(TxTotal(nodes) - tx0);
    double cpu = CpuSeconds() - cpu0;
    const auto flood1 = FloodTotals(nodes);

    const double relayed_s = static_cast<double>(flood1.first - flood0.first) / w / n;
    const double dups_s = static_cast<double>(flood1.second - flood0.second) / w / n;

    // The computation a node runs, on node 1's graph, in CPU time of this
    // thread: the process runs N nodes at once, and wall time measured
    // among its thousands of threads mostly counts waiting for a core.
    double recompute_ms = 1e9;
    for (int i = 0; i < 5; i++) {
      const double t0 = ThreadCpuMs();
      nodes[0]->graph->ForceRecalculation();
      nodes[0]->graph->RecalculateNhTable(false);
      recompute_ms = std::min(recompute_ms, ThreadCpuMs() - t0);
    }

    // A link both of whose ends route over it directly goes dark.
    Vertex a = 0, b = 0;
    for (auto [i, j] : links) {
      Vertex u = Vertex(i + 1), v = Vertex(j + 1);
      if (nodes[i]->graph->Table()->Next(u, v) == v && nodes[j]->graph->Table()->Next(v, u) == u) {
        a = u;
        b = v;
        break;
      }
    }
    double change_s = -1;
    if (a != 0) {
      auto dark = nodes[0]->dev->bind()->ParseEndpoint("127.0.0.1:9");
      nodes[a - 1]->dev->LookupPeerByID(b)->SetEndpoint(*dark);
      nodes[b - 1]->dev->LookupPeerByID(a)->SetEndpoint(*dark);
      change_s = WaitSeconds(
          [&] {
            return nodes[a - 1]->graph->Table()->Next(a, b) != b &&
                   nodes[b - 1]->graph->Table()->Next(b, a) != a && Complete(nodes);
          },
          20 * ping_interval + 60);
      if (change_s == kThreadLimit) return stop_at_limit();
    }

    state.counters["nodes"] = n;
    state.counters["ping_s"] = ping_interval;
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["rss_mb"] = static_cast<double>(rss_kb) / 1024;
    state.counters["links"] = static_cast<double>(links.size());
    size_t peers = 0;
    for (auto& nd : nodes) peers += nd->dev->PeerCount();
    state.counters["peers_node"] = static_cast<double>(peers) / n;
    state.counters["start_converge_s"] = start_s;
    state.counters["change_converge_s"] = change_s;
    state.counters["recompute_ms"] = recompute_ms;
    state.counters["ctrl_Bps_node"] = bytes / w / n;
    state.counters["ctrl_kbit_s_node"] = bytes * 8 / 1000 / w / n;
    state.counters["cpu_pct_node"] = 100 * cpu / w / n;
    state.counters["relayed_s_node"] = relayed_s;
    state.counters["dups_s_node"] = dups_s;

    // Figures first: closing an overloaded process takes a while.
    std::fprintf(stderr,
                 "nodes=%d ping=%g start_converge_s=%.2f change_converge_s=%.2f "
                 "recompute_ms=%.3f ctrl_kbit_s_node=%.1f cpu_pct_node=%.3f threads=%ld "
                 "rss_mb=%.0f relayed_s_node=%.1f dups_s_node=%.1f\n",
                 n, ping_interval, start_s, change_s, recompute_ms, bytes * 8 / 1000 / w / n,
                 100 * cpu / w / n, threads, static_cast<double>(rss_kb) / 1024, relayed_s, dups_s);
    CloseAll(nodes);
    nodes.clear();
  }
}
// Second argument 0: overlay as configured (ring with chords); 1: a flat
// underlay on which discovery connects every pair.  Third: SendPingInterval
// in seconds.
BENCHMARK(BM_P2PNetwork)
    ->ArgNames({"nodes", "flat", "ping"})
    ->Args({10, 0, 2})
    ->Args({50, 0, 2})
    ->Args({100, 0, 2})
    ->Args({100, 0, 16})
    ->Args({200, 0, 16})
    ->Args({10, 1, 2})
    ->Args({50, 1, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace bm
