/*
 * Derives both lists from the table: the own row up front, per-source lists by walking paths and
 * caching the results, errors included.
 */
#include "routing/broadcast_lists.h"

#include <algorithm>

#include "routing/graph.h"

namespace bm {

BroadcastLists::BroadcastLists(RouteTableRef table, Vertex self)
    : table_(std::move(table)), self_(self) {
  const NextHopTable& nh = table_->nh();
  auto row = nh.find(self_);
  if (row == nh.end()) return;
  for (const auto& [dst, hop] : row->second) hops_.push_back(hop);
  std::sort(hops_.begin(), hops_.end());
  // unique drops only adjacent repeats, hence the sort; ThroughFrom inherits the ascending order.
  hops_.erase(std::unique(hops_.begin(), hops_.end()), hops_.end());
}

const BroadcastLists::Through& BroadcastLists::ThroughFrom(Vertex src) {
  auto it = through_.find(src);
  if (it != through_.end()) return it->second;
  // Runs only on a miss and before the insert, so the new entry survives, while references
  // returned earlier dangle.
  if (through_.size() >= kMaxSources) through_.clear();
  Through& t = through_[src];
  for (Vertex a : hops_) {
    PathResult p = IG::PathIn(*table_, src, a);
    if (!p.status.ok()) {
      t.errs.push_back(std::move(p.status));
      continue;
    }
    if (std::find(p.path.begin(), p.path.end(), self_) != p.path.end()) t.hops.push_back(a);
  }
  return t;
}

}  // namespace bm
