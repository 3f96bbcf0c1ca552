#include "routing/flood_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace bm {
namespace {

using Links = std::vector<std::pair<Vertex, Vertex>>;

// Ring 1..n plus chords i -- i+k, as the control-plane benchmark builds it.
Links RingWithChords(int n, int k) {
  Links l;
  for (int i = 0; i < n; i++) {
    l.emplace_back(Vertex(i + 1), Vertex((i + 1) % n + 1));
    if (k > 1) l.emplace_back(Vertex(i + 1), Vertex((i + k) % n + 1));
  }
  return l;
}

Links FullMesh(int n) {
  Links l;
  for (int i = 1; i <= n; i++)
    for (int j = i + 1; j <= n; j++) l.emplace_back(Vertex(i), Vertex(j));
  return l;
}

// Floods from `src` the way relays do with the tree: the origin sends to
// all its neighbours, every node that gets the packet the first time passes
// it to its children except the one it came from.  Returns how often each
// node received it.
std::map<Vertex, int> Flood(const FloodTree& t, Vertex src) {
  std::map<Vertex, int> got;
  std::vector<std::pair<Vertex, Vertex>> queue;  // (to, from)
  for (Vertex v : t.Neighbors(src)) queue.emplace_back(v, src);
  for (size_t head = 0; head < queue.size(); head++) {
    auto [at, from] = queue[head];
    if (got[at]++ != 0) continue;
    for (Vertex c : t.Children(at, src)) {
      if (c != from) queue.emplace_back(c, at);
    }
  }
  return got;
}

TEST(FloodTree, EveryConnectedNodeGetsAFloodExactlyOnce) {
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    Links links;
  } cases[] = {
      {"line", {{1, 2}, {2, 3}, {3, 4}}},
      {"ring", RingWithChords(9, 1)},
      {"ring with chords", RingWithChords(50, 7)},
      {"full mesh", FullMesh(8)},
      {"star", {{5, 1}, {5, 2}, {5, 3}, {5, 4}}},
      {"links given twice and both ways", {{1, 2}, {2, 1}, {2, 3}, {2, 3}, {3, 3}}},
      {"two islands", {{1, 2}, {2, 3}, {10, 11}}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (int r = 0; r < 20; r++) {  // random sparse graphs, some disconnected
    Links l;
    std::uniform_int_distribution<int> node(1, 30);
    for (int i = 0; i < 45; i++) l.emplace_back(Vertex(node(rng)), Vertex(node(rng)));
    all.push_back({"random", l});
  }
  for (const Case& c : all) {
    FloodTree t(c.links);
    std::set<Vertex> verts;
    for (auto [u, v] : c.links) {
      if (u != v) verts.insert({u, v});
    }
    for (Vertex src : verts) {
      std::map<Vertex, int> got = Flood(t, src);
      for (Vertex v : verts) {
        const bool reachable = v != src && t.Connected(v, src);
        // Reached once by the tree; a neighbour of the origin may also get
        // it from the origin's own send (its parent is the origin itself).
        EXPECT_EQ(got.count(v) ? got[v] : 0, reachable ? 1 : 0)
            << c.name << ": src " << src << " node " << v;
      }
    }
  }
}

TEST(FloodTree, ParentIsTheLowestNeighbourOneHopCloser) {
  //   1 - 2 - 4
  //   1 - 3 - 4      4 hears 1 through 2 (lower ID than 3)
  //   4 - 5          5 is one hop further
  FloodTree t({{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 5}});
  EXPECT_EQ(t.Children(1, 1), (std::vector<Vertex>{2, 3}));
  EXPECT_EQ(t.Children(2, 1), (std::vector<Vertex>{4}));
  EXPECT_TRUE(t.Children(3, 1).empty());
  EXPECT_EQ(t.Children(4, 1), (std::vector<Vertex>{5}));
  // From 5 the tree runs the other way: 4 reaches 2 and 3.
  EXPECT_EQ(t.Children(4, 5), (std::vector<Vertex>{2, 3}));
  EXPECT_EQ(t.Children(2, 5), (std::vector<Vertex>{1}));
}

TEST(FloodTree, UnknownAndDisconnectedNodes) {
  FloodTree t({{1, 2}, {3, 4}});
  EXPECT_TRUE(t.Connected(1, 2));
  EXPECT_TRUE(t.Connected(1, 1));
  EXPECT_FALSE(t.Connected(1, 3));
  EXPECT_FALSE(t.Connected(1, 9));
  EXPECT_FALSE(t.Connected(9, 9));
  EXPECT_TRUE(t.Children(1, 3).empty());
  EXPECT_TRUE(t.Children(9, 1).empty());
  EXPECT_TRUE(t.Linked(2, 1));
  EXPECT_FALSE(t.Linked(2, 3));
  EXPECT_FALSE(t.Linked(2, 9));
  EXPECT_TRUE(t.Neighbors(9).empty());
  FloodTree empty({});
  EXPECT_FALSE(empty.Connected(1, 2));
  EXPECT_TRUE(empty.Children(1, 2).empty());
}

}  // namespace
}  // namespace bm
