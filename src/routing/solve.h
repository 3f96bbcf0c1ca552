// The offline path solver: next-hop and distance tables for a distance
// matrix, printed as YAML (ready to paste as a static NextHopTable) and as a
// human-readable list of paths.
#pragma once

#include <string>

#include "common/status.h"
#include "common/vertex.h"

namespace bm {

// The solver's whole standard-output text for the matrix in `path`, or for
// the example matrix with `print_example`.  A read error is returned.  A
// malformed matrix is solved as far as it was read; the parse error is put
// into `*warning` (when given) for the caller to show on standard error.
Result<std::string> Solve(const std::string& path, bool print_example, std::string* warning);

// A next-hop table as a YAML mapping (no top-level key), keys ascending;
// "{}\n" when empty.
std::string NextHopTableYaml(const NextHopTable& next);

// The YAML document "NextHopTable: ...\nDistanceTable: ...\n", keys in
// ascending order.
std::string FullrouteYaml(const NextHopTable& next, const DistTable& dist);

}  // namespace bm
