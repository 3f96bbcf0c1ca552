#include "routing/graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "common/fake_clock.h"

namespace bm {
namespace {

// A monotonic clock the test moves by hand, in seconds.
struct TestClock {
  FakeClock clock{GraphTime() + std::chrono::hours(1000)};
  void Advance(double seconds) {
    clock.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds)));
  }
};

PongMsg Link(Vertex s, Vertex d, double seconds, double ttl = 99999, double ac_ms = 0) {
  PongMsg p{};
  p.Src_nodeID = s;
  p.Dst_nodeID = d;
  p.Timediff = seconds;
  p.TimeToAlive = ttl;
  p.AdditionalCost = ac_ms;
  return p;
}

std::unique_ptr<IG> Graph(TestClock* clock, bool super = false,
                          GraphRecalculateSetting s = GraphRecalculateSetting{}) {
  return IG::NewGraph(3, super, s, NTPInfo{}, LoggerInfo{}, clock->clock);
}

GraphRecalculateSetting Jitter(double tol, double mul, double cooldown = 0) {
  GraphRecalculateSetting s;
  s.JitterTolerance = tol;
  s.JitterToleranceMultiplier = mul;
  s.RecalculateCoolDown = cooldown;
  return s;
}

TEST(GraphWeight, SelfMissingExpiredAndCapped) {
  TestClock clock;
  auto g = Graph(&clock);
  g->UpdateLatencyMulti({Link(1, 2, 0.25, /*ttl=*/10, /*ac_ms=*/5),
                         Link(2, 3, Infinity - 0.5, 99999, /*ac_ms=*/2000)},
                        false, false);

  EXPECT_EQ(g->Weight(7, 7, true), 0);  // unknown node, still 0
  EXPECT_EQ(g->Weight(1, 3, true), Infinity);
  EXPECT_EQ(g->Weight(9, 1, true), Infinity);
  EXPECT_DOUBLE_EQ(g->Weight(1, 2, false), 0.25);
  EXPECT_DOUBLE_EQ(g->Weight(1, 2, true), 0.255);
  // ping just below 99999 plus 2 s of extra cost is capped; without it the ping shows.
  EXPECT_EQ(g->Weight(2, 3, true), Infinity);
  EXPECT_DOUBLE_EQ(g->Weight(2, 3, false), Infinity - 0.5);
  // A new edge has no baseline yet.
  EXPECT_EQ(g->OldWeight(1, 2, false), Infinity);

  clock.Advance(11);
  EXPECT_EQ(g->Weight(1, 2, false), Infinity);         // expired ...
  EXPECT_EQ(g->Neighbors(1), std::vector<Vertex>{2});  // ... but still listed
  EXPECT_EQ(g->OldWeight(1, 2, false), Infinity);      // baseline has no expiry test
}

TEST(GraphWeight, LiveNeighborsInBothDirections) {
  TestClock clock;
  auto g = Graph(&clock);
  g->UpdateLatencyMulti({Link(1, 2, 0.01), Link(3, 1, 0.01), Link(1, 4, 0.01, /*ttl=*/5),
                         Link(1, 5, Infinity), Link(6, 7, 0.01), Link(1, 1, 0)},
                        false, false);
  std::set<Vertex> out{9};
  g->AddLiveNeighbors(1, &out);
  // Out and in links count; an absent one and the node itself do not; what
  // was in the set stays.
  EXPECT_EQ(out, (std::set<Vertex>{2, 3, 4, 9}));
  clock.Advance(6);  // 1 -> 4 expired
  out.clear();
  g->AddLiveNeighbors(1, &out);
  EXPECT_EQ(out, (std::set<Vertex>{2, 3}));
  out.clear();
  g->AddLiveNeighbors(8, &out);
  EXPECT_TRUE(out.empty());
}

TEST(GraphChange, ChangesLinkComparesWithTheCurrentWeight) {
  TestClock clock;
  GraphRecalculateSetting s = Jitter(50, 1.1, /*cooldown=*/100);
  s.ManualLatency[3][4] = 7;  // ms
  auto g = Graph(&clock, false, s);
  g->UpdateLatencyMulti({Link(1, 2, 0.020, /*ttl=*/10), Link(3, 4, 0.5), Link(5, 6, Infinity)},
                        true, false);
  g->UpdateLatencyMulti({Link(1, 2, 0.200, 10)}, false, false);  // current 200 ms, baseline 20
  struct Case {
    const char* name;
    PongMsg report;
    bool want;
  } cases[] = {
      {"same class as the current weight", Link(1, 2, 0.210), false},
      {"class of the baseline, not of the current weight", Link(1, 2, 0.021), true},
      {"link vanishes", Link(1, 2, Infinity), true},
      {"unknown link appears", Link(2, 1, 0.020), true},
      {"unknown link stays absent", Link(2, 1, Infinity), false},
      {"NaN stands for no link", Link(5, 6, std::nan("")), false},
      {"manual latency wins over the report", Link(3, 4, 0.9), false},
  };
  for (const Case& c : cases) EXPECT_EQ(g->ChangesLink(c.report), c.want) << c.name;
  clock.Advance(11);  // 1 -> 2 expired: any usable report brings it back
  EXPECT_TRUE(g->ChangesLink(Link(1, 2, 0.210)));
}

TEST(GraphFloodTree, FollowsLinksAppearingVanishingAndExpiring) {
  TestClock clock;
  auto g = Graph(&clock);
  g->UpdateLatencyMulti({Link(1, 2, 0.01, 10), Link(2, 3, 0.01, 20)}, false, false);
  EXPECT_TRUE(g->LinkTree()->Linked(1, 2));
  EXPECT_TRUE(g->LinkTree()->Connected(1, 3));
  auto same = g->LinkTree();
  g->UpdateLatencyMulti({Link(1, 2, 0.011, 10)}, false, false);  // a refresh
  EXPECT_EQ(g->LinkTree(), same);
  g->UpdateLatencyMulti({Link(3, 4, 0.01, 20)}, false, false);  // appears
  EXPECT_TRUE(g->LinkTree()->Linked(3, 4));
  g->UpdateLatencyMulti({Link(3, 4, Infinity, 20)}, false, false);  // vanishes
  EXPECT_FALSE(g->LinkTree()->Linked(3, 4));
  clock.Advance(11);  // 1 -> 2 expires without any report
  EXPECT_FALSE(g->LinkTree()->Linked(1, 2));
  EXPECT_TRUE(g->LinkTree()->Linked(2, 3));
  g->UpdateLatencyMulti({Link(1, 2, 0.01, 10)}, false, false);  // back
  EXPECT_TRUE(g->LinkTree()->Linked(1, 2));
  g->RemoveVirt(2, false, false);
  EXPECT_FALSE(g->LinkTree()->Connected(1, 3));
}

TEST(GraphWeight, LiveReportsWithEnoughTimeLeft) {
  TestClock clock;
  auto g = Graph(&clock);
  g->UpdateLatencyMulti({Link(1, 2, 0.01, /*ttl=*/40, /*ac_ms=*/5), Link(2, 3, 0.02, 10),
                         Link(3, 4, Infinity, 40), Link(4, 5, 0.03, 5), Link(6, 6, 0, 40)},
                        false, false);
  clock.Advance(6);  // 4 -> 5 expired, 2 -> 3 has 4 s left
  std::vector<PongMsg> all = g->LiveReports(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Src_nodeID, 1);
  EXPECT_EQ(all[0].Dst_nodeID, 2);
  EXPECT_DOUBLE_EQ(all[0].Timediff, 0.01);
  EXPECT_NEAR(all[0].TimeToAlive, 34, 1e-6);
  EXPECT_NEAR(all[0].AdditionalCost, 5, 1e-9);
  EXPECT_EQ(all[1].Src_nodeID, 2);
  std::vector<PongMsg> fresh = g->LiveReports(5);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].Dst_nodeID, 2);
}

TEST(GraphFloodTree, RelaysReadTheTreeWhileLinksComeAndGo) {
  TestClock clock;
  auto g = Graph(&clock);
  for (int i = 1; i < 20; i++) g->UpdateLatencyMulti({Link(i, i + 1, 0.01)}, false, false);
  std::atomic<bool> stop{false};
  std::vector<std::thread> relays;
  for (int t = 0; t < 3; t++) {
    relays.emplace_back([&, t] {
      std::vector<Vertex> skip;
      while (!stop.load()) {
        skip.assign({1, 2});
        g->AddRelaySkips(Vertex(2 + t), 1, 2, t % 2 == 0, &skip);
        // The line 1 - 2 - ... - 20 never breaks below 5: the next node is
        // always a child of a relay in front of it.
        if (t == 0) {
          EXPECT_EQ(std::count(skip.begin(), skip.end(), Vertex(3)), 0);
        }
      }
    });
  }
  for (int round = 0; round < 300; round++) {
    // A chord appears and vanishes; links beyond 10 are refreshed.
    g->UpdateLatencyMulti({Link(5, 15, round % 2 ? Infinity : 0.01), Link(12, 13, 0.01)}, false,
                          false);
  }
  stop.store(true);
  for (std::thread& t : relays) t.join();
}

TEST(GraphFloodTree, RelaySkips) {
  TestClock clock;
  auto g = Graph(&clock);
  // 1 - 2 - 4 - 5, 1 - 3 - 4, 2 - 3; node 6 alone behind 7.
  g->UpdateLatencyMulti({Link(1, 2, 0.01), Link(1, 3, 0.01), Link(2, 4, 0.01), Link(3, 4, 0.01),
                         Link(4, 5, 0.01), Link(2, 3, 0.01), Link(7, 6, 0.01)},
                        false, false);
  struct Case {
    const char* name;
    Vertex self, src, from;
    bool refresh;
    std::set<Vertex> want;
  } cases[] = {
      // 4's parent is 2 (lower of 2 and 3): 3 relays a refresh from 1 to
      // nobody, 2 only to 4.
      {"refresh: all but the children", 3, 1, 1, true, {1, 2, 4}},
      {"refresh: the child stays", 2, 1, 1, true, {1, 3}},
      // News also skips the nodes linked with the sender (self among them,
      // which is no peer), but never the children: the sender may have
      // relayed along the tree.
      {"news: the sender's neighbours", 3, 1, 2, false, {1, 2, 3, 4}},
      {"news: a child linked with the sender", 2, 1, 3, false, {1, 2, 3}},
      {"news from the origin itself", 2, 1, 1, false, {1, 2, 3}},
      // 4 is not connected to 6: no tree, the sender's neighbours only.
      {"no tree: refresh skips like news", 4, 6, 3, true, {1, 2, 3, 4, 6}},
  };
  for (const Case& c : cases) {
    std::vector<Vertex> skip{c.src, c.from};
    g->AddRelaySkips(c.self, c.src, c.from, c.refresh, &skip);
    EXPECT_EQ(std::set<Vertex>(skip.begin(), skip.end()), c.want) << c.name;
  }
}

TEST(GraphChange, ShouldUpdateRules) {
  struct Case {
    const char* name;
    bool super;
    double tol, mul;
    double oldval, newval;
    bool want;
  };
  const Case cases[] = {
      {"edge same class", false, 50, 1.1, 0.020, 0.030, false},
      {"super inside tolerance", true, 50, 1.1, 0.020, 0.030, false},
      {"edge link vanished", false, 50, 1.1, 0.020, Infinity, true},
      {"super link appeared", true, 50, 1.1, Infinity, 0.020, true},
      {"both absent", true, 0, 0, Infinity, Infinity, false},
      {"edge next class", false, 50, 1.1, 0.049, 0.051, true},
      {"edge second class", false, 50, 1.1, 0.051, 0.107, false},
      {"edge third class", false, 50, 1.1, 0.107, 0.108, true},
      {"super zero tolerance differs", true, 0, 1.1, 0.020, 0.021, true},
      {"super zero tolerance equal", true, 0, 1.1, 0.020, 0.020, false},
      {"super multiplier below 1", true, 50, 0.5, 0.020, 0.0201, true},
      {"super just over", true, 30, 1.01, 0.100, 0.1315, true},
      {"super just under", true, 30, 1.01, 0.100, 0.1312, false},
      {"super exactly at bound", true, 31.25, 1.0, 0.125, 0.15625, false},
      {"edge no jitter rule", false, 0, 0, 0.020, 0.0201, true},
      {"sign ignored", false, 0, 0, -0.020, 0.020, false},
  };
  for (const Case& c : cases) {
    TestClock clock;
    auto g = Graph(&clock, c.super, Jitter(c.tol, c.mul));
    EXPECT_EQ(g->ShouldUpdate(false, c.oldval, c.newval), c.want) << c.name;
  }
}

TEST(GraphChange, WeightClassBounds) {
  TestClock clock;
  auto g = Graph(&clock, false, Jitter(50, 1.1));
  EXPECT_DOUBLE_EQ(g->GetWeightType(1), 50);
  EXPECT_DOUBLE_EQ(g->GetWeightType(50), 50);
  EXPECT_NEAR(g->GetWeightType(51), 50 * std::pow(2, 1.1), 1e-9);   // about 107.2
  EXPECT_NEAR(g->GetWeightType(108), 50 * std::pow(3, 1.1), 1e-9);  // about 167.4
  EXPECT_DOUBLE_EQ(g->GetWeightType(-20), 50);
}

TEST(GraphChange, CooldownAndNewNode) {
  TestClock clock;
  auto g = Graph(&clock, true, Jitter(0, 0, /*cooldown=*/5));
  EXPECT_TRUE(g->UpdateLatencyMulti({Link(1, 2, 0.01), Link(2, 1, 0.01)}, true, true));
  EXPECT_EQ(g->Next(1, 2), 2);

  // A changed latency inside the cool-down is stored but not computed with.
  clock.Advance(1);
  EXPECT_FALSE(g->UpdateLatencyMulti({Link(1, 2, 0.02)}, true, true));
  EXPECT_EQ(g->OldWeight(1, 2, false), 0.01);
  EXPECT_FALSE(g->CheckAnyShouldUpdate(true));
  EXPECT_TRUE(g->CheckAnyShouldUpdate(false));

  // The first report of a new node lifts the cool-down.
  EXPECT_TRUE(g->UpdateLatencyMulti({Link(3, 1, 0.01)}, true, true));
  EXPECT_EQ(g->Next(3, 1), 1);
  EXPECT_EQ(g->OldWeight(1, 2, false), 0.02);  // baselines renewed

  clock.Advance(1);
  // Without computing, the answer says whether the link changed.
  EXPECT_TRUE(g->UpdateLatencyMulti({Link(1, 2, 0.03)}, false, false));
  EXPECT_FALSE(g->CheckAnyShouldUpdate(true));
  clock.Advance(5);
  EXPECT_TRUE(g->CheckAnyShouldUpdate(true));
  EXPECT_FALSE(g->RecalculateNhTable(true));  // computed, same next hops

  EXPECT_FALSE(g->UpdateLatencyMulti({Link(1, 2, 0.03)}, false, false));  // unchanged
  // A vanished link counts even inside the cool-down.
  EXPECT_TRUE(g->UpdateLatencyMulti({Link(1, 2, Infinity)}, false, false));
  EXPECT_TRUE(g->CheckAnyShouldUpdate(true));
  g->RecalculateNhTable(true);
  EXPECT_EQ(g->Next(1, 2), NodeID_Invalid);
}

TEST(GraphChange, ManualLatencyOverrides) {
  struct Case {
    DistTable manual;
    Vertex s, d;
    double want;
  };
  const Case cases[] = {
      {{}, 3, 4, 0.5},
      {{{65535, {{65535, 5}}}}, 3, 4, 0.005},
      {{{65535, {{65535, 5}}}, {3, {{4, 7}}}}, 3, 4, 0.007},
      {{{65535, {{65535, 5}}}, {3, {{4, 7}}}}, 4, 3, 0.005},
      {{{65535, {{4, 9}}}, {3, {{65535, 8}}}}, 3, 4, 0.008},  // source rule beats destination rule
      {{{65535, {{4, 9}}}}, 5, 4, 0.009},
  };
  for (const Case& c : cases) {
    TestClock clock;
    GraphRecalculateSetting s;
    s.ManualLatency = c.manual;
    auto g = Graph(&clock, false, s);
    g->UpdateLatencyMulti({Link(c.s, c.d, 0.5)}, false, false);
    EXPECT_DOUBLE_EQ(g->Weight(c.s, c.d, false), c.want) << c.s << "->" << c.d;
  }
}

TEST(GraphFloydWarshall, TiesAndDirectLinks) {
  TestClock clock;
  auto g = Graph(&clock);
  g->UpdateLatencyMulti({Link(1, 2, 1), Link(2, 4, 1), Link(1, 3, 1), Link(3, 4, 1)}, false, false);
  FloydWarshallResult r = g->FloydWarshall(false);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.dist[1][4], 2);
  EXPECT_TRUE(r.next[1][4] == 2 || r.next[1][4] == 3);
  EXPECT_EQ(r.dist[4][1], Infinity);
  EXPECT_EQ(r.next[4].count(1), 0u);
  EXPECT_EQ(r.next[1].count(1), 0u);  // no entry for the node itself
  EXPECT_EQ(r.dist[1][1], 0);

  // A direct link of the same cost is never replaced.
  g->UpdateLatencyMulti({Link(1, 4, 2)}, false, false);
  r = g->FloydWarshall(false);
  EXPECT_EQ(r.next[1][4], 4);
  EXPECT_EQ(r.dist[1][4], 2);
  // The pass renewed the baselines.
  EXPECT_EQ(g->OldWeight(1, 4, false), 2);
}

TEST(GraphFloydWarshall, AdditionalCostSteersPaths) {
  TestClock clock;
  auto g = Graph(&clock);
  // Via 2 is cheaper by latency, but 2 adds 100 ms to links into it.
  g->UpdateLatencyMulti(
      {Link(1, 2, 0.01, 99999, 100), Link(2, 4, 0.01), Link(1, 3, 0.05), Link(3, 4, 0.05)}, false,
      false);
  FloydWarshallResult r = g->FloydWarshall(false);
  EXPECT_EQ(r.next[1][4], 3);
  EXPECT_DOUBLE_EQ(r.dist[1][4], 0.1);
}

TEST(GraphFloydWarshall, NegativeCycleIsRepairedOnce) {
  TestClock clock;
  auto g = Graph(&clock);
  g->UpdateLatencyMulti({Link(1, 2, -5), Link(2, 1, 1)}, false, false);
  FloydWarshallResult r = g->FloydWarshall(false);
  EXPECT_EQ(r.status.message(), "negative cycle detected");
  EXPECT_EQ(g->Weight(1, 2, false), 0);  // clamped
  EXPECT_EQ(r.dist[1][2], 0);
  EXPECT_EQ(r.dist[2][1], 1);
  EXPECT_EQ(r.next[1][2], 2);
  EXPECT_EQ(r.next[2][1], 1);
}

TEST(GraphFloydWarshall, NegativeCycleAgainGivesEmptyTables) {
  TestClock clock;
  auto g = Graph(&clock);
  // With 1 s of extra cost each link weighs -4: clamped to a ping of 0,
  // which then weighs 1.
  g->UpdateLatencyMulti({Link(1, 2, -5, 99999, 1000), Link(2, 1, -5, 99999, 1000)}, false, false);
  FloydWarshallResult r = g->FloydWarshall(false);
  EXPECT_EQ(r.status.message(), "negative cycle detected");
  EXPECT_EQ(r.dist[1][2], 1);

  // A second negative cycle in a row (the repair already spent) gives no
  // routes at all.
  g->SetWeight(1, 2, -5);
  FloydWarshallResult again = g->FloydWarshall(true);
  EXPECT_EQ(again.status.message(), "negative cycle detected again");
  EXPECT_TRUE(again.dist.empty());
  EXPECT_TRUE(again.next.empty());
}

// The plain all-pairs loop, pivots in ascending vertex order, over the
// graph's current weights (with additional cost): what the computation
// must give bit for bit, ties included.
struct Reference {
  DistTable dist;
  NextHopTable next;
  bool negative = false;
};

Reference PlainFloydWarshall(const IG& g) {
  const std::set<Vertex> vs = g.Vertices();
  const std::vector<Vertex> v(vs.begin(), vs.end());
  const DistTable w = g.GetEdges(false, true);
  Reference r;
  for (Vertex a : v) {
    r.next[a];
    for (Vertex b : v) {
      double d = a == b ? 0 : w.at(a).at(b);
      r.dist[a][b] = d;
      if (a != b && d < Infinity) r.next[a][b] = b;
    }
  }
  for (Vertex k : v) {
    for (Vertex i : v) {
      if (i == k) continue;
      const double dik = r.dist[i][k];
      if (!(dik < Infinity)) continue;
      for (Vertex j : v) {
        const double dkj = r.dist[k][j];
        if (dkj < Infinity && dik + dkj < r.dist[i][j]) {
          r.dist[i][j] = dik + dkj;
          r.next[i][j] = r.next[i][k];
        }
      }
    }
  }
  for (Vertex a : v) r.negative |= r.dist[a][a] < 0;
  return r;
}

TEST(GraphFloydWarshall, SameAsPlainLoopOnRandomGraphs) {
  struct Case {
    int nodes;
    int degree;
    int costs;       // latencies are 1..costs ms: few values give many ties
    bool negatives;  // a few links below zero (clock skew)
  };
  // Sizes below, at and across the pivot blocks, dense and sparse.
  const Case cases[] = {
      {1, 1, 3, false},    {2, 1, 3, false},   {5, 2, 2, false},   {15, 3, 3, false},
      {16, 3, 2, false},   {17, 4, 3, false},  {33, 2, 4, false},  {47, 6, 2, false},
      {64, 3, 100, false}, {100, 8, 5, false}, {130, 2, 3, false}, {40, 3, 3, true},
      {70, 5, 4, true},
  };
  std::mt19937 rng(1234);
  for (const Case& c : cases) {
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(testing::Message()
                   << c.nodes << " nodes, degree " << c.degree << ", round " << round);
      TestClock clock;
      auto g = Graph(&clock);
      // Node IDs spread over the ID space, so positions and IDs differ.
      std::vector<Vertex> ids;
      for (int i = 0; i < c.nodes; i++)
        ids.push_back(static_cast<Vertex>(1 + i * 37 + (rng() % 30)));
      std::vector<PongMsg> links;
      for (Vertex u : ids) {
        links.push_back(Link(u, u, 0.001));  // a self report must not matter
        for (int k = 0; k < c.degree; k++) {
          Vertex d = ids[rng() % ids.size()];
          double ms = 1 + rng() % c.costs;
          if (c.negatives && rng() % 20 == 0) ms = -ms;
          double ac = rng() % 4 == 0 ? 1 + rng() % 3 : 0;
          // Some links expire before the computation.
          double ttl = rng() % 10 == 0 ? 1 : 99999;
          links.push_back(Link(u, d, ms / 1000, ttl, ac));
        }
      }
      g->UpdateLatencyMulti(links, false, false);
      clock.Advance(2);

      const Reference before = PlainFloydWarshall(*g);
      FloydWarshallResult r = g->FloydWarshall(false);
      // A negative cycle clamps negative links; the result is then that of
      // the clamped graph.
      EXPECT_EQ(r.status.ok(), !before.negative) << r.status.message();
      const Reference want = before.negative ? PlainFloydWarshall(*g) : before;
      ASSERT_FALSE(want.negative);
      EXPECT_EQ(r.dist, want.dist);
      EXPECT_EQ(r.next, want.next);

      // The table the graph installs holds the same, in both forms.
      g->ForceRecalculation();
      g->RecalculateNhTable(false);
      RouteTableRef t = g->Table();
      EXPECT_EQ(t->nh(), want.next);
      EXPECT_EQ(t->dist(), want.dist);
      for (Vertex a : ids) {
        EXPECT_TRUE(t->HasRow(a));
        for (Vertex b : ids) {
          auto it = want.next.at(a).find(b);
          EXPECT_EQ(t->Next(a, b), it == want.next.at(a).end() ? NodeID_Invalid : it->second);
        }
      }
    }
  }
}

TEST(GraphPath, WalksAndErrors) {
  TestClock clock;
  auto g = Graph(&clock);
  g->SetNHTable(
      {{1, {{3, 2}, {4, 2}, {5, 5}}}, {2, {{3, 1}, {4, 4}}}, {5, {}}, {7, {{3, NodeID_Invalid}}}});
  struct Case {
    Vertex u, v;
    std::vector<Vertex> path;
    std::string err;
  };
  const Case cases[] = {
      {1, 4, {1, 2, 4}, ""},
      {1, 5, {1, 5}, ""},
      {6, 6, {6}, ""},
      {1, 3, {1, 2}, "cycle detected in nhTable, s:1 e:3 path:[1 2]"},
      {5, 1, {}, "nhTable[5][1] not exist"},
      {4, 1, {}, "nhTable[4] not exist"},
      {2, 5, {}, "nhTable[2][5] not exist"},
      {7, 3, {7}, "nhTable[Invalid] not exist"},  // an entry that names no node
  };
  for (const Case& c : cases) {
    PathResult p = g->Path(c.u, c.v);
    EXPECT_EQ(p.path, c.path) << c.u << "->" << c.v;
    EXPECT_EQ(p.status.message(), c.err) << c.u << "->" << c.v;
  }
}

// The example network: 1-2, 2-3, 2-4, 3-4, 3-5, 4-6, every link 0.5 s both ways.
std::unique_ptr<IG> ExampleNetwork(TestClock* clock) {
  auto g = Graph(clock);
  std::vector<PongMsg> links;
  for (auto [a, b] :
       std::vector<std::pair<Vertex, Vertex>>{{1, 2}, {2, 3}, {2, 4}, {3, 4}, {3, 5}, {4, 6}}) {
    links.push_back(Link(a, b, 0.5));
    links.push_back(Link(b, a, 0.5));
  }
  g->UpdateLatencyMulti(links, true, false);
  return g;
}

TEST(GraphBroadcast, ThroughListFollowsSourceTree) {
  TestClock clock;
  auto g = ExampleNetwork(&clock);
  ASSERT_EQ(g->Next(1, 6), 2);
  EXPECT_EQ(g->GetBoardcastList(2), (std::set<Vertex>{1, 3, 4}));
  EXPECT_EQ(g->GetBoardcastList(42), std::set<Vertex>{});

  struct Case {
    Vertex self, in, src;
    std::set<Vertex> want;
  };
  const Case cases[] = {
      {2, 1, 1, {3, 4}},                 // first relay of 1's flood
      {3, 2, 1, {5}},                    // 4 is reached through 2 directly, not through 3
      {4, 2, 1, {6}},    {5, 3, 1, {}},  // a leaf passes nothing on
      {1, 1, 1, {2}},                    // the source itself floods to its neighbour
      {2, 3, 5, {1}},                    // 5 reaches 4 via 3, so 2 relays only toward 1
  };
  for (const Case& c : cases) {
    std::vector<Status> errs;
    EXPECT_EQ(g->GetBoardcastThroughList(c.self, c.in, c.src, &errs), c.want)
        << "self " << c.self << " src " << c.src;
    EXPECT_TRUE(errs.empty());
  }

  // A source missing from the table yields errors, not a crash.
  std::vector<Status> errs;
  EXPECT_TRUE(g->GetBoardcastThroughList(2, 1, 99, &errs).empty());
  EXPECT_EQ(errs.size(), 3u);
}

TEST(GraphBroadcast, ThreadListsFollowInstalledTables) {
  TestClock clock;
  auto g = ExampleNetwork(&clock);
  // The thread's lists answer like the graph's own, source after source.
  for (Vertex self : {1, 2, 3, 4}) {
    BroadcastLists& lists = g->ThreadBroadcastLists(self);
    const std::set<Vertex> hops = g->GetBoardcastList(self);
    EXPECT_EQ(std::set<Vertex>(lists.Hops().begin(), lists.Hops().end()), hops) << self;
    for (Vertex src = 1; src <= 6; src++) {
      std::set<Vertex> through(g->ThreadBroadcastLists(self).ThroughFrom(src).hops.begin(),
                               g->ThreadBroadcastLists(self).ThroughFrom(src).hops.end());
      std::vector<Status> errs;
      // The graph's list leaves out the hop it came from; 0 is no node.
      EXPECT_EQ(through, g->GetBoardcastThroughList(self, 0, src, &errs))
          << "self " << self << " src " << src;
    }
  }
  // A table installed later replaces what the thread had worked out:
  // 2 now reaches 1 and 3 only, and 3 is reached through 1.
  ASSERT_EQ(g->ThreadBroadcastLists(2).Hops(), (std::vector<Vertex>{1, 3, 4}));
  ASSERT_EQ(g->ThreadBroadcastLists(2).ThroughFrom(1).hops, (std::vector<Vertex>{3, 4}));
  g->SetNHTable({{1, {{2, 2}, {3, 2}}}, {2, {{1, 1}, {3, 1}}}});
  EXPECT_EQ(g->ThreadBroadcastLists(2).Hops(), (std::vector<Vertex>{1}));
  EXPECT_TRUE(g->ThreadBroadcastLists(2).ThroughFrom(1).hops.empty());
  EXPECT_EQ(g->ThreadBroadcastLists(1).ThroughFrom(1).hops, (std::vector<Vertex>{2}));
  // Errors are kept with the source's list.
  EXPECT_EQ(g->ThreadBroadcastLists(2).ThroughFrom(7).errs.size(), 1u);
}

TEST(GraphBroadcast, SourceListsAreCapped) {
  // Node 0 links nodes 1 and 2 to more sources than the lists keep; each
  // source reaches 1 and 2 through 0.
  NextHopTable nh;
  nh[0] = {{1, 1}, {2, 2}};
  const Vertex first = 100, last = first + BroadcastLists::kMaxSources + 10;
  for (Vertex src = first; src <= last; src++) nh[src] = {{1, 0}, {2, 0}};
  BroadcastLists lists(std::make_shared<RouteTable>(nh, DistTable{}), 0);
  ASSERT_EQ(lists.Hops(), (std::vector<Vertex>{1, 2}));
  // Each source's list is right, also after the kept ones were dropped
  // for room, and for a source asked again after that.
  for (Vertex src = first; src <= last; src++) {
    const BroadcastLists::Through& t = lists.ThroughFrom(src);
    ASSERT_EQ(t.hops, (std::vector<Vertex>{1, 2})) << src;
    ASSERT_TRUE(t.errs.empty()) << src;
  }
  EXPECT_EQ(lists.ThroughFrom(first).hops, (std::vector<Vertex>{1, 2}));
  // A source the table does not know: one error per hop.
  EXPECT_TRUE(lists.ThroughFrom(7).hops.empty());
  EXPECT_EQ(lists.ThroughFrom(7).errs.size(), 2u);
}

TEST(GraphRecalculate, ReportsWhetherNextHopsChanged) {
  TestClock clock;
  auto g = ExampleNetwork(&clock);
  // A slow 2-4 link moves 2's traffic for 4 and 6 to 3.
  EXPECT_TRUE(g->UpdateLatencyMulti({Link(2, 4, 5)}, true, true));
  EXPECT_EQ(g->Next(2, 6), 3);
  // A change that alters no next hop recomputes but reports false.
  EXPECT_FALSE(g->UpdateLatencyMulti({Link(2, 4, 6)}, true, true));
  EXPECT_EQ(g->Table()->dist().at(2).at(4), 1);  // via 3
}

TEST(GraphRecalculate, StaticModeKeepsInstalledTable) {
  TestClock clock;
  GraphRecalculateSetting s;
  s.StaticMode = true;
  auto g = Graph(&clock, false, s);
  EXPECT_FALSE(g->RecalculateNhTable(true));
  NextHopTable nh{{1, {{2, 2}}}, {2, {{1, 1}}}};
  g->SetNHTable(nh);
  g->UpdateLatencyMulti({Link(1, 3, 0.1), Link(3, 2, 0.1)}, true, true);
  EXPECT_TRUE(g->RecalculateNhTable(true));
  EXPECT_FALSE(g->RecalculateNhTable(false));
  EXPECT_EQ(g->Table()->nh(), nh);
}

TEST(GraphRecalculate, InstalledTableAuthorityExpires) {
  TestClock clock;
  auto g = Graph(&clock);
  g->SetSuperNodeInfoTimeout(50);
  g->UpdateLatencyMulti({Link(1, 2, 0.1)}, false, false);
  g->SetNHTable({{1, {{2, 3}}}});
  EXPECT_TRUE(g->changed());
  EXPECT_EQ(g->GetNHTable(true)->Next(1, 2), 3);  // still authoritative
  clock.Advance(51);
  EXPECT_EQ(g->GetNHTable(true)->Next(1, 2), 2);  // recomputed from the graph
}

TEST(GraphRemove, RemoveVirtDropsEdgesBothWays) {
  TestClock clock;
  auto g = ExampleNetwork(&clock);
  // Only next hops present in the new table are compared, and none of the
  // remaining ones changed; but the table was recomputed without node 4.
  EXPECT_FALSE(g->RemoveVirt(4, true, true));
  EXPECT_EQ(g->Vertices(), (std::set<Vertex>{1, 2, 3, 5, 6}));
  EXPECT_EQ(g->Weight(2, 4, false), Infinity);
  EXPECT_EQ(g->Neighbors(4), std::vector<Vertex>{});
  EXPECT_EQ(g->Next(1, 6), NodeID_Invalid);  // 6 hung off 4 only
  EXPECT_TRUE(g->changed());
  DistTable edges = g->GetEdges(false, false);
  EXPECT_EQ(edges.count(4), 0u);
  EXPECT_EQ(edges[1][2], 0.5);
  EXPECT_EQ(edges[1][3], Infinity);
}

TEST(GraphLimit, ReportsBeyondMaxVerticesAreDropped) {
  TestClock clock;
  auto g = Graph(&clock);
  std::vector<PongMsg> fill;
  for (size_t v = 1; v < IG::MaxVertices; v++) fill.push_back(Link(0, Vertex(v), 0.01));
  g->UpdateLatencyMulti(fill, false, false);
  ASSERT_EQ(g->Vertices().size(), IG::MaxVertices);
  EXPECT_EQ(g->RefusedReports(), 0u);
  // Two new nodes, one new node, a known link: only the last is taken.
  g->UpdateLatencyMulti({Link(5000, 5001, 0.01), Link(1, 5000, 0.01), Link(1, 2, 0.02)}, false,
                        false);
  EXPECT_EQ(g->Vertices().size(), IG::MaxVertices);
  EXPECT_EQ(g->RefusedReports(), 2u);
  EXPECT_EQ(g->Weight(1, 5000, false), Infinity);
  EXPECT_EQ(g->Weight(1, 2, false), 0.02);
  EXPECT_TRUE(g->HasRoomFor(7));
  EXPECT_FALSE(g->HasRoomFor(5000));
}

TEST(GraphTable, ReadersSeeWholeTablesWhileRecomputing) {
  TestClock clock;
  auto g = ExampleNetwork(&clock);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      Vertex h = g->Next(1, 6);
      if (h != 2) bad++;
      RouteTableRef t = g->Table();
      if (t->Next(6, 1) != 4) bad++;
    }
  });
  for (int i = 0; i < 200; i++) {
    g->UpdateLatencyMulti({Link(3, 5, 0.5 + (i % 2))}, false, false);
    g->RecalculateNhTable(true);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(RouteTableLookup, DenseAndMapFormsAgree) {
  NextHopTable small{{1, {{2, 2}, {3, 2}}}, {2, {}}, {65533, {{1, 1}}}};
  NextHopTable big;
  for (int i = 0; i < 5000; i++) big[static_cast<Vertex>(i)][static_cast<Vertex>(i + 1)] = 7;
  big[1][3] = 2;
  for (const NextHopTable* nh : {&small, &big}) {
    RouteTable t(*nh, {});
    EXPECT_EQ(t.Next(1, 3), 2);
    EXPECT_EQ(t.Next(1, 1), NodeID_Invalid);
    EXPECT_EQ(t.Next(2, 1), NodeID_Invalid);
    EXPECT_EQ(t.Next(60000, 1), NodeID_Invalid);
    EXPECT_EQ(t.Next(1, 65535), NodeID_Invalid);
  }
  EXPECT_EQ(RouteTable(small, {}).Next(65533, 1), 1);
  EXPECT_EQ(RouteTable(big, {}).Next(4998, 4999), 7);
  EXPECT_EQ(RouteTable().Next(1, 2), NodeID_Invalid);
}

}  // namespace
}  // namespace bm
