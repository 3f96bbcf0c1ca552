// The broadcast lists of one node under one installed next-hop table.
//
// A node sends a broadcast it originates to the distinct next hops of its
// own row (Hops), and passes one that came from `src` on to those of them
// whose path from `src` runs through the node (Through).  Both depend on
// the table alone, so they are worked out once per table instead of once
// per packet: the own row when the lists are made, a source's list the
// first time a broadcast from it passes.
//
// Not thread-safe: each forwarding thread keeps its own
// (IG::ThreadBroadcastLists), which it rebuilds when a newer table is
// installed.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "common/status.h"
#include "common/vertex.h"
#include "routing/route_table.h"

namespace bm {

class BroadcastLists {
 public:
  struct Through {
    // Ascending.  The neighbour the broadcast came from may be among them:
    // the caller skips it.
    std::vector<Vertex> hops;
    // The path errors met while working the list out (a hop whose path
    // from the source cannot be walked is left out).
    std::vector<Status> errs;
  };

  // At most this many sources' lists are kept; beyond, they are all
  // dropped and worked out again as broadcasts arrive, so that a table
  // naming many nodes cannot grow a thread's memory without bound.
  static constexpr size_t kMaxSources = 1024;

  // `table` must not be null.
  BroadcastLists(RouteTableRef table, Vertex self);

  BroadcastLists(const BroadcastLists&) = delete;
  BroadcastLists& operator=(const BroadcastLists&) = delete;

  Vertex self() const { return self_; }
  const RouteTable& table() const { return *table_; }

  // The distinct next hops of the own row, ascending.
  const std::vector<Vertex>& Hops() const { return hops_; }

  // The hops a broadcast from `src` is passed on to.  The reference stays
  // valid until the next call.
  const Through& ThroughFrom(Vertex src);

 private:
  const RouteTableRef table_;
  const Vertex self_;
  std::vector<Vertex> hops_;
  std::unordered_map<Vertex, Through> through_;
};

}  // namespace bm
