#include "routing/route_table.h"

#include <algorithm>
#include <vector>

namespace bm {

RouteTable::RouteTable(NextHopTable nh, DistTable dist)
    : nh_(std::move(nh)), dist_(std::move(dist)) {
  // Every vertex named anywhere in the table, in ascending order.
  std::vector<bool> seen(65536, false);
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
  for (const auto& [src, row] : nh_) {
    size_t base = static_cast<size_t>(slot_[src]) * width_;
    for (const auto& [dst, hop] : row) next_[base + slot_[dst]] = hop;
  }
  dense_ = true;
}

Vertex RouteTable::NextSlow(Vertex src, Vertex dst) const {
  auto row = nh_.find(src);
  if (row == nh_.end()) return NodeID_Invalid;
  auto it = row->second.find(dst);
  return it == row->second.end() ? NodeID_Invalid : it->second;
}

}  // namespace bm
