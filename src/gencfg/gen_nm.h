// The static and P2P configuration generator: writes one edge file per node
// of a network that runs without a super node.
//
// Input (YAML, keys as an operator writes them):
//
//   Config output dir: out              # created if missing, must be empty
//   ConfigTemplate for edge node: ""    # optional base edge file
//   Network name: demo                  # <= 10 chars of [0-9a-zA-Z_-]
//   Edge Node:
//     MacAddress prefix: ""             # random when empty
//     IPv4 range: 10.0.0.0/24           # optional
//     IPv6 range: ""
//     IPv6 LL range: ""
//   Edge Nodes:
//     1: {Endpoint(optional): "a.example.com:3456"}
//     2: {Endpoint(optional): ""}
//   Distance matrix for all nodes: |-   # optional, the solver's format
//     X 1 2
//     1 0 1
//     2 1 0
//
// Relative paths in the file are relative to the file's directory.  Every
// check runs before the first file is written; the first failure is
// returned and leaves the output directory empty.
#pragma once

#include <map>
#include <string>

#include "common/status.h"
#include "common/vertex.h"

namespace bm {

struct NMCfg {
  std::string ConfigOutputDir;
  std::string EdgeConfigTemplate;
  std::string NetworkName;
  struct EdgeNodeInfo {
    std::string MacPrefix;
    std::string IPv4Range;
    std::string IPv6Range;
    std::string IPv6LLRange;
  } EdgeNode;
  // node ID -> its public endpoint ("host:port"), empty when unreachable.
  std::map<Vertex, std::string> EdgeNodes;
  std::string DistanceMatrix;
};

// Decodes the generator input.  Syntax errors, values of the wrong type and
// node IDs that are not unsigned 16-bit numbers (or are reserved) fail.
Result<NMCfg> ParseNMCfg(const std::string& yaml_text);
// The example input printed by `-example`.
std::string ExampleNMCfgYaml();

// Runs the generator on the input file at `path` (P2P on or off); with
// `print_example` only prints the example input.  Everything the generator
// reports goes to `*out` (the caller prints it to standard output).
Status GenNMCfg(const std::string& path, bool enable_p2p, bool print_example, std::string* out);

}  // namespace bm
