// The run modes the entry point dispatches to.  Each returns an error value;
// the entry point turns it into the exit status.
#pragma once

#include <string>

#include "common/status.h"

namespace bm {

// "edge": start an edge node from `config` (or print an example edge file).
Status RunEdge(const std::string& config, bool enable_uapi, bool example, const std::string& bind);
// "super": start a super node.
Status RunSuper(const std::string& config, bool enable_uapi, bool example, const std::string& bind);
// "solve": print next-hop tables and paths for a distance matrix.
Status RunSolve(const std::string& config, bool example);
// "gencfg" with cfgmode "super".
Status RunGencfgSuper(const std::string& config, bool example);
// "gencfg" with cfgmode "static" (p2p false) or "p2p" (p2p true).
Status RunGencfgStatic(const std::string& config, bool example, bool p2p);

}  // namespace bm
