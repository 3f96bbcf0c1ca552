// Finding the file of a running node from its node name, for tools that
// only know the node by its control socket.
#pragma once

#include <string>
#include <vector>

#include "common/config.h"

namespace bm {

// Where installed nodes keep their files (the service units read
// <dir>/<instance>.yaml).
constexpr char kDefaultConfigDir[] = "/etc/brindlemar";

// The files that may belong to node `name`: "<dir>/<name>.yaml" first (also
// when it does not exist), then every other "*.yaml" / "*.yml" file in `dir`
// in name order; at most `max_files`, so a huge directory does not stall
// the caller.
std::vector<std::string> CandidateConfigFiles(const std::string& dir, const std::string& name,
                                              size_t max_files);

template <typename Config>
struct FoundConfigFile {
  std::string path;
  Config config;
};

// The candidates that parse as `Config` (EdgeConfig or SuperConfig) and
// whose NodeName is `name`; unreadable or unparsable files are skipped.
template <typename Config>
std::vector<FoundConfigFile<Config>> FindConfigFilesByNodeName(const std::string& dir,
                                                               const std::string& name,
                                                               size_t max_files = 256) {
  std::vector<FoundConfigFile<Config>> found;
  for (std::string& path : CandidateConfigFiles(dir, name, max_files)) {
    FoundConfigFile<Config> f;
    f.path = std::move(path);
    if (!ReadYaml(f.path, &f.config).ok() || f.config.NodeName != name) continue;
    found.push_back(std::move(f));
  }
  return found;
}

}  // namespace bm
