// The distance-matrix text read by the offline solver and the static/P2P
// configuration generator.
//
//   X 1   2   3
//   1 0   0.5 Inf
//   2 0.5 0   Inf
//   3 Inf 1   0
//
// The first line holds a corner field and the column node IDs; every other
// line a row node ID and one cost per column (seconds, or "Inf" for no
// link).  Fields are separated by runs of white space; blank lines are
// skipped.  Each off-diagonal finite cell becomes one latency report with a
// very long lifetime.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"
#include "wire/messages.h"

namespace bm {

// The reports parsed, and the first error met.  On error the reports parsed
// before it are still returned.
struct DistanceMatrix {
  std::vector<PongMsg> links;
  Status status;
};

DistanceMatrix ParseDistanceMatrix(const std::string& input);

// The example matrix printed by `solve -example` (six nodes).
std::string ExampleDistanceMatrix();

}  // namespace bm
