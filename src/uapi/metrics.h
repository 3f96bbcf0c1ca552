// A running node's figures for monitoring: what the debug listener serves
// as /metrics (Prometheus text format, version 0.0.4) and /status (JSON).
//
// Rendering works on plain snapshots (NodeMetrics) so it can be tested
// without an engine; node_snapshot.h takes them from a running Device.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/vertex.h"
#include "uapi/node_view.h"

namespace bm {

struct RouteView {
  Vertex destination = 0;
  Vertex next_hop = 0;
  std::optional<double> distance_s;  // absent when the table has none
};

struct NodeMetrics {
  NodeView node;  // peers carry their IDs and, where measured, latency
  bool up = false;
  std::vector<RouteView> routes;  // this node's row of the next-hop table
  uint64_t l2fib_entries = 0;
  // Frames the engine relayed and dropped (by cause), where it counts them.
  std::optional<uint64_t> relayed;
  std::vector<std::pair<std::string, uint64_t>> dropped;
};

// Label value escaping of the text format: \\, \" and \n.
std::string PromEscape(const std::string& s);

// Every metric family once, with HELP and TYPE, samples of all nodes
// grouped under it.  `now_nano` is the Unix time ages are measured against.
std::string RenderPrometheus(const std::vector<NodeMetrics>& nodes, int64_t now_nano);

// {"nodes": [...]}: each node's view (as `brindlemarctl show --json`) plus
// "up", "routes", "l2fib_entries", "relayed" and "dropped".
nlohmann::json StatusJson(const std::vector<NodeMetrics>& nodes, int64_t now_nano);

}  // namespace bm
