// Finding the edge file of a running node from its node name, for tools
// that only know the node by its control socket.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/config.h"

namespace bm {

// Where installed nodes keep their files (the service units read
// <dir>/<instance>.yaml).
constexpr char kDefaultConfigDir[] = "/etc/brindlemar";

struct FoundEdgeFile {
  std::string path;
  EdgeConfig config;
};

// The edge files in `dir` whose NodeName is `name`: "<dir>/<name>.yaml"
// first, then every other "*.yaml" / "*.yml" file in name order.  Files
// that cannot be read or parsed are skipped; at most `max_files` files are
// opened, so a huge directory does not stall the caller.
std::vector<FoundEdgeFile> FindEdgeFilesByNodeName(const std::string& dir, const std::string& name,
                                                   size_t max_files = 256);

}  // namespace bm
