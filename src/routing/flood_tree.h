// FloodTree: which neighbours a node relays a flooded packet to when the
// packet only refreshes what every node knows already.
//
// The tree is the breadth-first tree over the live links of the latency
// graph (a link counts in both directions once either direction is live),
// rooted at the packet's origin.  Every vertex v other than the origin has
// one parent: among v's neighbours, the one closest to the origin in hops,
// the lowest ID among equals.  A node relays the packet to the neighbours
// whose parent it is.
//
// Why hops over links rather than the shortest-latency paths of the next-hop
// table: every node derives its tree from its own graph, and the tree only
// delivers everywhere when the nodes agree on it.  The latency tables
// disagree routinely (each node feeds its own links every probe but the
// others only what is flooded, nodes compute at different moments, and
// near-equal paths flip with jitter), while the set of live links changes
// only when a link appears or vanishes, which every node hears at once.
// With equal link sets every node except the origin is reached: by
// induction on the hop count, its parent is one hop closer, received the
// packet and names it as a child.
//
// Immutable once built; safe to share between threads.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "common/vertex.h"

namespace bm {

class FloodTree {
 public:
  // A tree over the given links (pairs of distinct vertices, either
  // direction; repeats are allowed).
  explicit FloodTree(const std::vector<std::pair<Vertex, Vertex>>& links);

  // Whether `u` and `v` share a live link.
  bool Linked(Vertex u, Vertex v) const;
  // The neighbours of `self` whose parent on the tree of `src` is `self`,
  // ascending.  Empty when `self` is not connected to `src`; `connected`,
  // when given, tells that case apart.
  std::vector<Vertex> Children(Vertex self, Vertex src, bool* connected = nullptr) const;
  // Whether `self` is connected to `src` over live links (also when equal
  // and known).
  bool Connected(Vertex self, Vertex src) const;
  // The neighbours of `v` over live links, ascending.
  std::vector<Vertex> Neighbors(Vertex v) const;

 private:
  // Hop counts from `src` to every slot (-1: unreached); empty when `src`
  // is not a vertex of the tree.
  std::vector<int32_t> Hops(Vertex src) const;
  int32_t Slot(Vertex v) const;

  std::vector<Vertex> verts_;    // ascending
  std::vector<uint32_t> first_;  // adjacency of slot i: adj_[first_[i]..first_[i+1])
  std::vector<int32_t> adj_;     // neighbour slots, ascending per vertex
};

}  // namespace bm
