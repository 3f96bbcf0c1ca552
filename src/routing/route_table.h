// An immutable pair of routing tables (next hop and distance) as installed in
// the latency graph.  Once built a RouteTable never changes; the graph swaps
// whole tables, so a reader holding a reference always sees one consistent
// version.
//
// The map forms serve iteration, YAML/JSON output and hashing; Next() is the
// per-packet lookup and goes through a dense matrix indexed by vertex slot, so
// it costs two index loads and one matrix load and never allocates.
//
// A table made from a computation's dense result builds its distance map
// only when dist() is first called: a super node publishes the next hops
// after every computation, while the distances are read only on request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/vertex.h"

namespace bm {

// The dense result of one all-pairs computation over n vertices.  Matrices
// are row-major n*n, indexed by the position of a vertex in `verts`.
struct DenseRoutes {
  static constexpr int32_t kNoHop = -1;

  std::vector<Vertex> verts;  // ascending
  std::vector<double> dist;   // distance from verts[i] to verts[j]
  std::vector<int32_t> hop;   // position of the next hop, or kNoHop
};

class RouteTable {
 public:
  // An empty table: every lookup answers NodeID_Invalid.
  RouteTable() = default;
  RouteTable(NextHopTable nh, DistTable dist);
  // The tables of a computation: every vertex gets a row (possibly empty)
  // in the next-hop map and a full row in the distance map.
  explicit RouteTable(DenseRoutes routes);

  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // The next hop from `src` toward `dst`, or NodeID_Invalid when the table
  // has no entry.  Safe to call from any number of threads.
  Vertex Next(Vertex src, Vertex dst) const {
    if (!dense_) return NextSlow(src, dst);
    uint32_t i = slot_[src], j = slot_[dst];
    if (i == kNoSlot || j == kNoSlot) return NodeID_Invalid;
    return next_[static_cast<size_t>(i) * width_ + j];
  }

  // True when `src` has a row (possibly empty) in the next-hop table.
  bool HasRow(Vertex src) const { return nh_.count(src) != 0; }

  const NextHopTable& nh() const { return nh_; }
  // Thread-safe; the first call may build the map.
  const DistTable& dist() const {
    std::call_once(dist_once_, [this] { BuildDist(); });
    return dist_;
  }

 private:
  static constexpr uint16_t kNoSlot = 0xFFFF;
  // Above this many distinct vertices the dense matrix would be too large;
  // lookups fall back to the maps.
  static constexpr size_t kMaxDense = 4096;

  Vertex NextSlow(Vertex src, Vertex dst) const;
  void BuildDist() const;

  NextHopTable nh_;
  // Built from `pending_` on the first dist() call when the table came from
  // a dense result; `pending_` is released then.
  mutable std::once_flag dist_once_;
  mutable DistTable dist_;
  mutable DenseRoutes pending_;
  bool dense_ = false;
  uint32_t width_ = 0;
  std::unique_ptr<uint16_t[]> slot_;  // 65536 entries: vertex -> slot
  std::unique_ptr<Vertex[]> next_;    // width_ * width_ next hops
};

using RouteTableRef = std::shared_ptr<const RouteTable>;

}  // namespace bm
