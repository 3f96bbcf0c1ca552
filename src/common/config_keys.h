// Where the keys of a configuration file stand, for checks that name the
// line of a problem.
//
// Keys are addressed by their path from the top of the file: "PrivKey",
// "Interface.MTU", "DynamicRoute.SuperNode.PubKeyV4", "Peers[2].PSKey"
// (list entries counted from 0).  Mappings keyed by node identifiers
// (NextHopTable, ManualLatency) are not looked into.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/status.h"

namespace bm {

struct KeyLocation {
  std::string path;
  int line = 0;  // 1-based
};

struct KeyIndex {
  // Line of each known key present in the file.
  std::map<std::string, int> lines;
  // Keys that name no field of their record, in file order.
  std::vector<KeyLocation> unknown;
  // Keys given more than once in the same mapping (the later ones).
  std::vector<KeyLocation> repeated;

  // Line of `path`, or of the nearest enclosing key present in the file;
  // 0 when none is.
  int LineOf(const std::string& path) const;
};

// Like ParseYaml, and records in *index where each key stands.
Status ParseYamlIndexed(const std::string& text, EdgeConfig* out, KeyIndex* index);
Status ParseYamlIndexed(const std::string& text, SuperConfig* out, KeyIndex* index);

// The whole file, and its st_mode in *mode (0 if unknown).
Result<std::string> ReadConfigText(const std::string& path, unsigned* mode);

// Calls fn(path, value) for every floating-point field of the record
// (inside lists too, not inside node-keyed tables), in key order.
void ForEachFloat(const EdgeConfig& cfg, const std::function<void(const std::string&, double)>& fn);
void ForEachFloat(const SuperConfig& cfg,
                  const std::function<void(const std::string&, double)>& fn);

}  // namespace bm
