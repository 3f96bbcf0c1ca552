// Super node throughput with 50, 200 and 1000 simulated edges (in-memory
// engines, no sockets): registrations, report posts (token check, digest,
// decompression, decoding, graph update, and the table passes that fall in
// the same time, run on the same thread), full table recomputations, and
// the time from a report that changes the table until every edge has
// downloaded the new one (without the wait for the next table pass, at
// most SuperCore::kTableBatch).
//
// Each simulated edge reports its 16 ring neighbours (fewer in small
// networks): a sparse graph like a real deployment where not every pair of
// edges can reach each other directly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "common/gzip.h"
#include "noise/keys.h"
#include "routing/graph.h"
#include "super/memory_engines.h"
#include "super/super_core.h"
#include "wire/post_token.h"

namespace bm {
namespace {

constexpr int kNeighbours = 16;

struct Net {
  // `cooldown`: least seconds between two recomputations (the generated
  // files use 5).
  Net(int n, double cooldown) : n(n) {
    char tmpl[] = "/tmp/bm_bench_super_XXXXXX";
    dir = mkdtemp(tmpl);
    SuperConfig cfg;
    cfg.NodeName = "bench";
    cfg.RePushConfigInterval = 30;
    cfg.HttpPostInterval = 5;
    cfg.PeerAliveTimeout = 70;
    cfg.SendPingInterval = 5;
    cfg.GraphRecalculateSetting.TimeoutCheckInterval = 5;
    cfg.GraphRecalculateSetting.JitterTolerance = 5;
    cfg.GraphRecalculateSetting.JitterToleranceMultiplier = 1.01;
    cfg.GraphRecalculateSetting.RecalculateCoolDown = cooldown;
    for (int i = 1; i <= n; ++i) {
      auto kp = RandomKeyPair();
      SuperPeerInfo p;
      p.NodeID = static_cast<Vertex>(i);
      p.Name = "e" + std::to_string(i);
      p.PubKey = kp->second.ToBase64();
      p.AdditionalCost = -1;
      cfg.Peers.push_back(p);
      keys.push_back(p.PubKey);
    }
    graph = IG::NewGraph(n, true, cfg.GraphRecalculateSetting, NTPInfo{}, LoggerInfo{});
    core = std::make_unique<SuperCore>(cfg, dir + "/super.yaml", EdgeConfig{}, graph.get(),
                                       &engines, Logger(), "v1");
    (void)core->AddConfiguredPeers();
    for (int i = 1; i <= n; ++i) Register(i, 0);
  }
  ~Net() {
    core.reset();
    std::system(("rm -rf " + dir).c_str());
  }
  void Register(int id, uint64_t count) {
    RegisterMsg m;
    m.Node_id = static_cast<Vertex>(id);
    m.Version = "v1";
    m.JWTSecret.fill(SecretByte(id));
    m.HttpPostCount = count;
    core->HandleRegisterEvent(m);
  }
  // The report edge `id` posts: its ring neighbours' links toward it.
  API_report_peerinfo Report(int id, double ms) const {
    API_report_peerinfo r;
    int k = std::min(kNeighbours, n - 1);
    for (int j = 1; j <= k; ++j) {
      PongMsg p;
      p.Src_nodeID = static_cast<Vertex>((id - 1 + j) % n + 1);
      p.Dst_nodeID = static_cast<Vertex>(id);
      p.Timediff = ms / 1000;
      p.TimeToAlive = 70;
      r.Pongs.push_back(p);
    }
    r.LocalV4s = std::map<std::string, double>{{"10.0.0.1:3000", 100}};
    return r;
  }
  // Never 0: an all-zero key stands for "not registered".
  static uint8_t SecretByte(int id) { return static_cast<uint8_t>(id % 255 + 1); }
  HttpRequest Post(int id, uint64_t count, double ms) const {
    HttpRequest r;
    r.body = Gzip(GetByte(Report(id, ms)));
    API_report_peerinfo_jwt_claims c;
    c.PostCount = count;
    c.BodyHash = PostBodyHash(r.body);
    std::string secret(32, static_cast<char>(SecretByte(id)));
    r.query = {{"NodeID", std::to_string(id)},
               {"PubKey", keys[id - 1]},
               {"JWTSig", *SignPostToken(c, secret)}};
    return r;
  }

  int n;
  std::string dir;
  std::vector<std::string> keys;
  MemoryEngines engines;
  std::unique_ptr<IG> graph;
  std::unique_ptr<SuperCore> core;
};

void BM_Registrations(benchmark::State& state) {
  Net net(static_cast<int>(state.range(0)), 5);
  int i = 0;
  for (auto _ : state) {
    net.Register(i % net.n + 1, 0);
    ++i;
    if ((i & 1023) == 0) (void)net.engines.TakeSent();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Registrations)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ReportPosts(benchmark::State& state) {
  Net net(static_cast<int>(state.range(0)), state.range(1));
  // Every edge posts once per round; the requests of a round are signed
  // before the round is timed.
  std::vector<HttpRequest> round;
  uint64_t count = 0;
  size_t next = round.size();
  int failures = 0;
  std::chrono::nanoseconds node_time{0};
  for (auto _ : state) {
    if (next == round.size()) {
      state.PauseTiming();
      round.clear();
      for (int id = 1; id <= net.n; ++id) round.push_back(net.Post(id, count, 10 + count % 7));
      ++count;
      next = 0;
      (void)net.engines.TakeSent();
      state.ResumeTiming();
    }
    auto t0 = std::chrono::steady_clock::now();
    HttpAnswer a = net.core->edge_post_nodeinfo(round[next++]);
    if (a.status != 200 && failures++ == 0) state.SetLabel(a.body);
    // The table task passes once per kTableBatch of the node's time (the
    // signing of the rounds does not count), on the same thread here.
    node_time += std::chrono::steady_clock::now() - t0;
    if (node_time >= SuperCore::kTableBatch) {
      net.core->RecalculateOnce();
      node_time = std::chrono::nanoseconds(0);
    }
  }
  state.counters["failed"] = failures;
  state.SetItemsProcessed(state.iterations());
}
// Second argument: the cool-down (0: every significant report recomputes).
BENCHMARK(BM_ReportPosts)
    ->Args({50, 5})
    ->Args({200, 5})
    ->Args({1000, 5})
    ->Args({200, 0})
    ->Args({1000, 0})
    ->Unit(benchmark::kMicrosecond);

// One full next-hop computation of the graph the reports built.
void BM_TableRecompute(benchmark::State& state) {
  Net net(static_cast<int>(state.range(0)), 0);
  for (int id = 1; id <= net.n; ++id) (void)net.core->edge_post_nodeinfo(net.Post(id, 0, 10));
  for (auto _ : state) {
    FloydWarshallResult r = net.graph->FloydWarshall(false);
    benchmark::DoNotOptimize(r.next);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableRecompute)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

// A report that changes the table, until every edge holds the new one: the
// post, the table pass (recomputation and push), then each edge's download
// of the table under the pushed hash.
void BM_ReportToAllEdgesHoldTable(benchmark::State& state) {
  Net net(static_cast<int>(state.range(0)), 0);
  uint64_t count = 0;
  for (int id = 1; id <= net.n; ++id) (void)net.core->edge_post_nodeinfo(net.Post(id, count, 10));
  ++count;
  int missed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Alternate a far and a near latency on edge 1's links so each round
    // changes next hops; no cool-down between rounds.
    HttpRequest post = net.Post(1, count, count % 2 ? 500 : 1);
    ++count;
    (void)net.engines.TakeSent();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
    std::string before = net.core->NhTableHash();
    (void)net.core->edge_post_nodeinfo(post);
    net.core->RecalculateOnce();
    std::string hash = net.core->NhTableHash();
    if (hash == before) ++missed;
    for (int id = 1; id <= net.n; ++id) {
      HttpRequest get;
      get.query = {{"PubKey", net.keys[id - 1]}, {"State", hash}, {"NodeID", std::to_string(id)}};
      HttpAnswer a = net.core->edge_get_nhtable(get);
      benchmark::DoNotOptimize(a.body.size());
      state.counters["table_bytes"] = static_cast<double>(a.body.size());
    }
  }
  state.counters["unchanged"] = missed;
}
BENCHMARK(BM_ReportToAllEdgesHoldTable)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
}  // namespace bm
