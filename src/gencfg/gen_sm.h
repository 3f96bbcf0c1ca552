// The super-mode configuration generator: writes the super node's file and
// one file per edge for a network run by a super node, with fresh keys,
// preshared keys, names and addresses.
//
// Input (YAML):
//
//   Config output dir: out                 # created if missing, must be empty
//   ConfigTemplate for super node: ""      # optional base super file
//   ConfigTemplate for edge node: ""       # optional base edge file
//   Network name: demo                     # <= 10 chars of [0-9a-zA-Z_-]
//   Super Node:
//     Listen port: 3000                    # UDP, and TCP of both HTTP APIs
//     EdgeAPI prefix: /bm_api
//     Endpoint(IPv4)(optional): 192.0.2.1  # no port
//     Endpoint(IPv6)(optional): "[2001:db8::1]"
//     Endpoint(EdgeAPI): http://192.0.2.1:3000/bm_api
//   Edge Node:
//     Node IDs: "[1~3,5]"
//     MacAddress prefix: ""                # random when empty
//     IPv4 range: 10.0.0.0/24
//     IPv6 range: ""
//     IPv6 LL range: ""
//
// Relative paths are relative to the input file's directory.  Every check
// runs before the first file is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace bm {

struct SMCfg {
  std::string ConfigOutputDir;
  std::string SuperConfigTemplate;
  std::string EdgeConfigTemplate;
  std::string NetworkName;
  struct SupernodeInfo {
    int64_t ListenPort = 0;
    std::string EdgeAPI_Prefix;
    std::string EndpointV4;
    std::string EndpointV6;
    std::string Endpoint_EdgeAPI;
  } Supernode;
  struct EdgeNodeInfo {
    std::string NodeIDs;
    std::string MacPrefix;
    std::string IPv4Range;
    std::string IPv6Range;
    std::string IPv6LLRange;
  } EdgeNode;
};

Result<SMCfg> ParseSMCfg(const std::string& yaml_text);
// The empty input printed by `-example`.
std::string ExampleSMCfgYaml();

// The node ID list "[1,3~5,9]": strictly increasing single IDs and
// inclusive ranges of signed 16-bit numbers above 0.
struct ParsedIDs {
  std::vector<int> ids;
  int min = 0;
  int max = 0;
};
Result<ParsedIDs> ParseIDs(const std::string& s);

// Runs the generator on the input at `path`; with `print_example` only
// prints the example input.  Output lines go to `*out`.
Status GenSuperCfg(const std::string& path, bool print_example, std::string* out);

}  // namespace bm
