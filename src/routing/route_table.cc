/*
 * Builds the next-hop map and, for at most 4096 distinct vertices, a flat matrix that answers
 * lookups by slot. The constructor from maps gathers the vertices itself, while the one from a
 * dense result uses positions as slots and leaves the distances in `pending_` until BuildDist
 * turns them into a map. Larger tables leave `dense_` false, which sends lookups through NextSlow.
 */
#include "routing/route_table.h"

#include <algorithm>
#include <vector>

namespace bm {

RouteTable::RouteTable(NextHopTable nh, DistTable dist)
    : nh_(std::move(nh)), dist_(std::move(dist)) {
  // Every vertex named anywhere in the table, in ascending order.
  std::vector<bool> seen(65536, false);
  // Only row and column keys are marked: a next hop is stored as a plain value and needs no slot.
  for (const auto& [src, row] : nh_) {
    seen[src] = true;
    for (const auto& [dst, hop] : row) seen[dst] = true;
  }
  std::vector<Vertex> verts;
  for (uint32_t v = 0; v < 65536; v++) {
    if (seen[v]) verts.push_back(static_cast<Vertex>(v));
  }
  if (verts.size() > kMaxDense) return;  // maps only

  width_ = static_cast<uint32_t>(verts.size());
  slot_ = std::make_unique<uint16_t[]>(65536);
  std::fill_n(slot_.get(), 65536, kNoSlot);
  for (uint32_t i = 0; i < width_; i++) slot_[verts[i]] = static_cast<uint16_t>(i);
  next_ = std::make_unique<Vertex[]>(static_cast<size_t>(width_) * width_);
  std::fill_n(next_.get(), static_cast<size_t>(width_) * width_, NodeID_Invalid);
  // With vertices 2, 5 and 9 the width is 3, so the hop from 5 to 9 lands in cell 1 * 3 + 2 = 5.
  for (const auto& [src, row] : nh_) {
    size_t base = static_cast<size_t>(slot_[src]) * width_;
    for (const auto& [dst, hop] : row) next_[base + slot_[dst]] = hop;
  }
  dense_ = true;
}

RouteTable::RouteTable(DenseRoutes routes) : pending_(std::move(routes)) {
  const std::vector<Vertex>& verts = pending_.verts;
  const size_t n = verts.size();
  // Rows and entries arrive in ascending order, so every insertion goes at
  // the end of its map.
  for (size_t i = 0; i < n; i++) {
    auto& row = nh_.emplace_hint(nh_.end(), verts[i], std::map<Vertex, Vertex>{})->second;
    const int32_t* hops = pending_.hop.data() + i * n;
    for (size_t j = 0; j < n; j++) {
      if (hops[j] != DenseRoutes::kNoHop) row.emplace_hint(row.end(), verts[j], verts[hops[j]]);
    }
  }
  // Swapping with an empty vector frees the storage, which clear() would keep. `verts` and `dist`
  // must stay for BuildDist.
  if (n > kMaxDense) {
    std::vector<int32_t>().swap(pending_.hop);
    return;  // maps only
  }
  width_ = static_cast<uint32_t>(n);
  slot_ = std::make_unique<uint16_t[]>(65536);
  std::fill_n(slot_.get(), 65536, kNoSlot);
  for (uint32_t i = 0; i < width_; i++) slot_[verts[i]] = static_cast<uint16_t>(i);
  const size_t cells = n * n;
  next_ = std::make_unique<Vertex[]>(cells);
  const int32_t* hops = pending_.hop.data();
  for (size_t c = 0; c < cells; c++) {
    next_[c] = hops[c] == DenseRoutes::kNoHop ? NodeID_Invalid : verts[hops[c]];
  }
  std::vector<int32_t>().swap(pending_.hop);
  dense_ = true;
}

// Runs once, through the call_once in dist(). For a table built from maps `pending_` is empty, so
// the loop does nothing and `dist_` stays as given.
void RouteTable::BuildDist() const {
  const std::vector<Vertex>& verts = pending_.verts;
  const size_t n = verts.size();
  for (size_t i = 0; i < n; i++) {
    auto& row = dist_.emplace_hint(dist_.end(), verts[i], std::map<Vertex, double>{})->second;
    const double* d = pending_.dist.data() + i * n;
    for (size_t j = 0; j < n; j++) row.emplace_hint(row.end(), verts[j], d[j]);
  }
  pending_ = DenseRoutes{};
}

Vertex RouteTable::NextSlow(Vertex src, Vertex dst) const {
  auto row = nh_.find(src);
  if (row == nh_.end()) return NodeID_Invalid;
  auto it = row->second.find(dst);
  return it == row->second.end() ? NodeID_Invalid : it->second;
}

}  // namespace bm
