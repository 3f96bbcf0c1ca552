/*
 * Packs a list of links into a compact undirected graph and answers relay questions on it by
 * breadth-first search. The constructor gives each vertex a dense slot in ID order and stores
 * neighbours as slots; queries translate IDs through Slot first. Children and Connected run Hops
 * anew on each call, as no search result is kept.
 */
#include "routing/flood_tree.h"

#include <algorithm>

namespace bm {

FloodTree::FloodTree(const std::vector<std::pair<Vertex, Vertex>>& links) {
  for (const auto& [u, v] : links) {
    if (u == v) continue;
    verts_.push_back(u);
    verts_.push_back(v);
  }
  std::sort(verts_.begin(), verts_.end());
  verts_.erase(std::unique(verts_.begin(), verts_.end()), verts_.end());
  std::vector<std::pair<int32_t, int32_t>> arcs;
  arcs.reserve(2 * links.size());
  for (const auto& [u, v] : links) {
    if (u == v) continue;
    arcs.emplace_back(Slot(u), Slot(v));
    arcs.emplace_back(Slot(v), Slot(u));
  }
  // Sorting groups the arcs by vertex and orders each group, which the binary search in Linked and
  // the lowest-ID choice in Children depend on.
  std::sort(arcs.begin(), arcs.end());
  arcs.erase(std::unique(arcs.begin(), arcs.end()), arcs.end());
  first_.assign(verts_.size() + 1, 0);
  adj_.reserve(arcs.size());
  for (const auto& [a, b] : arcs) {
    // Counting one place up lets the running sum below yield start offsets: links 1-2 and 2-3 give
    // 0,1,2,1, then 0,1,3,4.
    first_[a + 1]++;
    adj_.push_back(b);
  }
  for (size_t i = 0; i < verts_.size(); i++) first_[i + 1] += first_[i];
}

int32_t FloodTree::Slot(Vertex v) const {
  auto it = std::lower_bound(verts_.begin(), verts_.end(), v);
  return it != verts_.end() && *it == v ? static_cast<int32_t>(it - verts_.begin()) : -1;
}

bool FloodTree::Linked(Vertex u, Vertex v) const {
  const int32_t a = Slot(u), b = Slot(v);
  if (a < 0 || b < 0) return false;
  return std::binary_search(adj_.begin() + first_[a], adj_.begin() + first_[a + 1], b);
}

std::vector<Vertex> FloodTree::Neighbors(Vertex v) const {
  std::vector<Vertex> out;
  const int32_t a = Slot(v);
  if (a < 0) return out;
  for (uint32_t k = first_[a]; k < first_[a + 1]; k++) out.push_back(verts_[adj_[k]]);
  return out;
}

std::vector<int32_t> FloodTree::Hops(Vertex src) const {
  const int32_t s = Slot(src);
  if (s < 0) return {};
  std::vector<int32_t> hops(verts_.size(), -1);
  std::vector<int32_t> queue;
  queue.reserve(verts_.size());
  hops[s] = 0;
  queue.push_back(s);
  for (size_t head = 0; head < queue.size(); head++) {
    const int32_t a = queue[head];
    for (uint32_t k = first_[a]; k < first_[a + 1]; k++) {
      const int32_t b = adj_[k];
      // Marking a slot before queueing it keeps it from entering twice, so the queue never
      // outgrows its reserve.
      if (hops[b] < 0) {
        hops[b] = hops[a] + 1;
        queue.push_back(b);
      }
    }
  }
  return hops;
}

bool FloodTree::Connected(Vertex self, Vertex src) const {
  const int32_t me = Slot(self);
  if (me < 0) return false;
  std::vector<int32_t> hops = Hops(src);
  return !hops.empty() && hops[me] >= 0;
}

std::vector<Vertex> FloodTree::Children(Vertex self, Vertex src, bool* connected) const {
  std::vector<Vertex> out;
  if (connected != nullptr) *connected = false;
  const int32_t me = Slot(self);
  if (me < 0) return out;
  const std::vector<int32_t> hops = Hops(src);
  if (hops.empty() || hops[me] < 0) return out;
  if (connected != nullptr) *connected = true;
  for (uint32_t k = first_[me]; k < first_[me + 1]; k++) {
    const int32_t c = adj_[k];
    if (hops[c] != hops[me] + 1) continue;
    // The parent of c: its first neighbour (lowest slot, so lowest ID) one
    // hop closer to the origin.
    int32_t parent = -1;
    for (uint32_t j = first_[c]; j < first_[c + 1]; j++) {
      // A match always exists, since `self` itself is one hop closer than c.
      if (hops[adj_[j]] == hops[c] - 1) {
        parent = adj_[j];
        break;
      }
    }
    // Slots are visited in ascending order, so the result is sorted; IG::AddRelaySkips
    // binary-searches it.
    if (parent == me) out.push_back(verts_[c]);
  }
  return out;
}

}  // namespace bm
