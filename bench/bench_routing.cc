// Costs of the routing computation and of the per-packet look-ups (next
// hop, broadcast lists).
#include <benchmark/benchmark.h>

#include <random>

#include "routing/graph.h"

namespace bm {
namespace {

// A random directed graph: every vertex gets `degree` links to random
// others with latencies between 1 and 100 ms.
std::unique_ptr<IG> RandomGraph(int n, int degree, uint32_t seed) {
  auto g = IG::NewGraph(3, false, GraphRecalculateSetting{}, NTPInfo{}, LoggerInfo{});
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> node(1, n);
  std::uniform_real_distribution<double> lat(0.001, 0.1);
  std::vector<PongMsg> links;
  for (int u = 1; u <= n; u++) {
    for (int k = 0; k < degree; k++) {
      PongMsg p{};
      p.Src_nodeID = static_cast<Vertex>(u);
      p.Dst_nodeID = static_cast<Vertex>(node(rng));
      p.Timediff = lat(rng);
      p.TimeToAlive = 1e6;
      links.push_back(p);
    }
  }
  g->UpdateLatencyMulti(links, false, false);
  return g;
}

void BM_FloydWarshall(benchmark::State& state) {
  auto g = RandomGraph(static_cast<int>(state.range(0)), 8, 42);
  for (auto _ : state) {
    FloydWarshallResult r = g->FloydWarshall(false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FloydWarshall)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

// A whole table pass as a super node runs it after a change: compute,
// compare with the installed table, install (next-hop map and dense
// lookup), and release the previous table.
void BM_RecalculateNhTable(benchmark::State& state) {
  auto g = RandomGraph(static_cast<int>(state.range(0)), 8, 42);
  g->RecalculateNhTable(false);
  for (auto _ : state) {
    g->ForceRecalculation();
    benchmark::DoNotOptimize(g->RecalculateNhTable(true));
  }
}
BENCHMARK(BM_RecalculateNhTable)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

// Next(src, dst) as the forwarding path calls it: one atomic table load and
// the dense lookup.
void BM_NextHopLookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto g = RandomGraph(n, 8, 7);
  g->RecalculateNhTable(false);
  Vertex src = 1, dst = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g->Next(src, dst));
    dst = static_cast<Vertex>(dst % n + 1);
  }
}
BENCHMARK(BM_NextHopLookup)->Arg(50)->Arg(1000)->ThreadRange(1, 8);

// The same lookup on a table reference held across a batch of packets.
void BM_NextHopLookupHeldTable(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto g = RandomGraph(n, 8, 7);
  g->RecalculateNhTable(false);
  RouteTableRef t = g->Table();
  Vertex dst = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->Next(1, dst));
    dst = static_cast<Vertex>(dst % n + 1);
  }
}
BENCHMARK(BM_NextHopLookupHeldTable)->Arg(50)->Arg(1000);

// The hops a relayed broadcast from one source goes on to, as the relay
// finds them per packet: worked out from the table on every call (arg 1 =
// 0, what GetBoardcastThroughList does) or read from the thread's lists
// kept for the installed table (arg 1 = 1).  Sources cycle over the nodes.
void BM_BroadcastThroughList(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool kept = state.range(1) != 0;
  auto g = RandomGraph(n, 8, 11);
  g->RecalculateNhTable(false);
  Vertex src = 1;
  size_t hops = 0;
  for (auto _ : state) {
    if (kept) {
      hops += g->ThreadBroadcastLists(1).ThroughFrom(src).hops.size();
    } else {
      std::vector<Status> errs;
      hops += g->GetBoardcastThroughList(1, 0, src, &errs).size();
    }
    src = static_cast<Vertex>(src % n + 1);
  }
  benchmark::DoNotOptimize(hops);
}
BENCHMARK(BM_BroadcastThroughList)->ArgsProduct({{50, 200}, {0, 1}});

}  // namespace
}  // namespace bm
