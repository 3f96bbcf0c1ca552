/*
 * Turns a short YAML description of a network into one config file for the super node and one for
 * each listed edge. GenSuperCfg drives the run: ParseSMCfg fills an SMCfg from the text, ParseIDs
 * expands the node list, and the loop over those IDs writes the edge files. Key material ties the
 * output together, since the super node's public keys go into each edge file while each edge's
 * public key and preshared key are collected as a peer entry. The super file is therefore written
 * last, after the loop has gathered its peers.
 */
#include "gencfg/gen_sm.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <filesystem>

#include "common/config.h"
#include "gencfg/example_conf.h"
#include "gencfg/gen_common.h"
#include "net/lookup.h"
#include "noise/keys.h"

namespace bm {
namespace {

namespace fs = std::filesystem;

// A missing or null key leaves *out untouched, so the default in SMCfg stands. A list or mapping
// under the key is an error that names the key. yaml-cpp may throw from here, so callers must run
// it inside a try block, as ParseSMCfg does.
Status ReadText(const YAML::Node& map, const char* key, std::string* out) {
  const YAML::Node n = map[key];
  if (!n || n.IsNull()) return Status::OK();
  if (!n.IsScalar()) return Status::Invalid(std::string("\"") + key + "\": expected a text");
  *out = n.as<std::string>();
  return Status::OK();
}

// A decimal number that fits a signed 16-bit integer.
Result<int> ParseInt16(const std::string& s) {
  int v = 0;
  const char* b = s.data();
  // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over by hand.
  if (!s.empty() && s[0] == '+') b++;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  // For a number too large for int, from_chars still moves p past the digits. Such text passes
  // this test and gets the range message below, while "5x" stops early and is a syntax error.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return Status::Invalid("strconv.ParseInt: parsing \"" + s + "\": invalid syntax");
  }
  // 40000 fits an int, so from_chars reports no error and the explicit bounds have to catch it.
  if (ec == std::errc::result_out_of_range || v < -32768 || v > 32767) {
    return Status::Invalid("strconv.ParseInt: parsing \"" + s + "\": value out of range");
  }
  return v;
}

}  // namespace

// Reports failure through the Result and lets no yaml-cpp exception out. Unknown keys are ignored,
// and whether required values are present is left to GenSuperCfg.
Result<SMCfg> ParseSMCfg(const std::string& yaml_text) {
  SMCfg c;
  try {
    YAML::Node root = YAML::Load(yaml_text);
    // Empty text loads as a null node, which counts as an input with nothing set.
    if (root.IsNull()) return c;
    if (!root.IsMap()) return Status::Invalid("the generator input must be a YAML mapping");
    BM_RETURN_IF_ERROR(ReadText(root, "Config output dir", &c.ConfigOutputDir));
    BM_RETURN_IF_ERROR(ReadText(root, "ConfigTemplate for super node", &c.SuperConfigTemplate));
    BM_RETURN_IF_ERROR(ReadText(root, "ConfigTemplate for edge node", &c.EdgeConfigTemplate));
    BM_RETURN_IF_ERROR(ReadText(root, "Network name", &c.NetworkName));
    const YAML::Node sn = root["Super Node"];
    if (sn && !sn.IsNull()) {
      if (!sn.IsMap()) return Status::Invalid("\"Super Node\": expected a mapping");
      const YAML::Node port = sn["Listen port"];
      if (port && !port.IsNull()) {
        if (!port.IsScalar()) return Status::Invalid("\"Listen port\": expected a number");
        // Text that is not an integer makes as<int64_t>() throw, and the handler at the end turns
        // that into an Invalid status.
        c.Supernode.ListenPort = port.as<int64_t>();
      }
      BM_RETURN_IF_ERROR(ReadText(sn, "EdgeAPI prefix", &c.Supernode.EdgeAPI_Prefix));
      BM_RETURN_IF_ERROR(ReadText(sn, "Endpoint(IPv4)(optional)", &c.Supernode.EndpointV4));
      BM_RETURN_IF_ERROR(ReadText(sn, "Endpoint(IPv6)(optional)", &c.Supernode.EndpointV6));
      BM_RETURN_IF_ERROR(ReadText(sn, "Endpoint(EdgeAPI)", &c.Supernode.Endpoint_EdgeAPI));
    }
    const YAML::Node en = root["Edge Node"];
    if (en && !en.IsNull()) {
      if (!en.IsMap()) return Status::Invalid("\"Edge Node\": expected a mapping");
      BM_RETURN_IF_ERROR(ReadText(en, "Node IDs", &c.EdgeNode.NodeIDs));
      BM_RETURN_IF_ERROR(ReadText(en, "MacAddress prefix", &c.EdgeNode.MacPrefix));
      BM_RETURN_IF_ERROR(ReadText(en, "IPv4 range", &c.EdgeNode.IPv4Range));
      BM_RETURN_IF_ERROR(ReadText(en, "IPv6 range", &c.EdgeNode.IPv6Range));
      BM_RETURN_IF_ERROR(ReadText(en, "IPv6 LL range", &c.EdgeNode.IPv6LLRange));
    }
  } catch (const YAML::Exception& e) {
    return Status::Invalid(e.what());
  }
  return c;
}

// The keys must match those ParseSMCfg looks up, character for character. A key renamed on one
// side would be silently ignored by the parser, because absent keys are not errors.
std::string ExampleSMCfgYaml() {
  return "Config output dir: \"\"\n"
         "ConfigTemplate for super node: \"\"\n"
         "ConfigTemplate for edge node: \"\"\n"
         "Network name: \"\"\n"
         "Super Node:\n"
         "  Listen port: 0\n"
         "  EdgeAPI prefix: \"\"\n"
         "  Endpoint(IPv4)(optional): \"\"\n"
         "  Endpoint(IPv6)(optional): \"\"\n"
         "  Endpoint(EdgeAPI): \"\"\n"
         "Edge Node:\n"
         "  Node IDs: \"\"\n"
         "  MacAddress prefix: \"\"\n"
         "  IPv4 range: \"\"\n"
         "  IPv6 range: \"\"\n"
         "  IPv6 LL range: \"\"\n";
}

// Walks the comma-separated elements once, with `last` holding the highest ID accepted so far. For
// "[1~3,5]" the range appends 1, 2, 3 and sets last to 3, then 5 is appended, giving min 1 and max
// 5. The first bad element ends the parse and no partial list is returned. Element numbers in
// messages count from 0, and a range counts as one element.
Result<ParsedIDs> ParseIDs(const std::string& s) {
  if (s.size() <= 3 || s.front() != '[' || s.back() != ']') {
    return Status::Invalid("Parse Error: " + s);
  }
  ParsedIDs r;
  // Starting at 0 keeps 0 out of the list without a separate test: a leading 0 is reported as a
  // duplicate and a single negative number as out of order.
  int last = 0;
  // Larger than any 16-bit ID, so the first element replaces it.
  int min = 65535;
  std::string inside = s.substr(1, s.size() - 2);
  size_t start = 0;
  for (int i = 0;; i++) {
    size_t comma = inside.find(',', start);
    std::string e =
        inside.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The split is at the first tilde. In "1~2~3" the second half is "2~3", which ParseInt16
    // rejects.
    size_t tilde = e.find('~');
    if (tilde == std::string::npos) {
      Result<int> v = ParseInt16(e);
      if (!v.ok()) return v.status();
      if (*v < last) return Status::Invalid(StrFormat("List out of order at the %dth element!", i));
      if (*v == last) return Status::Invalid(StrFormat("duplicate id in the %dth element", i));
      r.ids.push_back(*v);
      min = std::min(min, *v);
      last = *v;
    } else {
      Result<int> a = ParseInt16(e.substr(0, tilde));
      if (!a.ok()) return a.status();
      Result<int> b = ParseInt16(e.substr(tilde + 1));
      if (!b.ok()) return b.status();
      if (*a >= *b) return Status::Invalid(StrFormat("end %d must > start %d", *b, *a));
      // Has to precede the comparison with `last`, or "[-3~-1]" would be reported as out of order
      // instead of negative.
      if (*a < 0) return Status::Invalid(StrFormat("node ID < 0 at element %d", i));
      min = std::min(min, *a);
      if (*a < last) {
        return Status::Invalid(
            StrFormat("list out of order at the %dth element: %s", i, e.c_str()));
      }
      if (*a == last) {
        return Status::Invalid(StrFormat("duplicate id in the %dth element: %s", i, e.c_str()));
      }
      // The counter is an int, so a range ending at 32767 can step past its end without
      // overflowing.
      for (int id = *a; id <= *b; id++) r.ids.push_back(id);
      last = *b;
    }
    if (comma == std::string::npos) break;
    // After a trailing comma, start equals the length of `inside`. substr then yields an empty
    // element, which ParseInt16 rejects.
    start = comma + 1;
  }
  r.min = min;
  // IDs strictly increase, so the last one accepted is the maximum.
  r.max = last;
  return r;
}

// Stages run in a fixed order: parse, prepare the output directory, probe templates, check names,
// endpoints, IDs and address ranges, make the super node's keys, then write. In example mode
// nothing is read, so `path` may be empty.
Status GenSuperCfg(const std::string& path, bool print_example, std::string* out) {
  if (print_example) {
    *out += ExampleSMCfgYaml();
    return Status::OK();
  }
  std::string text;
  BM_RETURN_IF_ERROR(ReadWholeFile(path, &text));
  Result<SMCfg> parsed = ParseSMCfg(text);
  if (!parsed.ok()) return parsed.status();
  SMCfg cfg = std::move(parsed.value());
  const fs::path base = fs::path(path).parent_path();

  if (cfg.ConfigOutputDir.empty()) return Status::Invalid("\"Config output dir\" is not set");
  const fs::path out_dir = ResolveAgainst(base, cfg.ConfigOutputDir);
  // This precedes the remaining checks, so a run that fails later can leave an empty output
  // directory behind.
  BM_RETURN_IF_ERROR(PrepareOutputDir(out_dir, cfg.ConfigOutputDir));

  const std::string super_tmpl =
      cfg.SuperConfigTemplate.empty() ? "" : ResolveAgainst(base, cfg.SuperConfigTemplate).string();
  const std::string edge_tmpl =
      cfg.EdgeConfigTemplate.empty() ? "" : ResolveAgainst(base, cfg.EdgeConfigTemplate).string();
  // The probe's contents are thrown away. Reading the template here lets a bad file stop the run
  // with its own message, before the base config is built from the same path below.
  if (!super_tmpl.empty()) {
    SuperConfig probe;
    Status st = ReadYaml(super_tmpl, &probe);
    if (!st.ok()) {
      *out += "Error read config: " + cfg.SuperConfigTemplate + "\t" + st.message() + "\n";
      return st;
    }
  }
  if (!edge_tmpl.empty()) {
    EdgeConfig probe;
    Status st = ReadYaml(edge_tmpl, &probe);
    if (!st.ok()) {
      *out += "Error read config: " + cfg.EdgeConfigTemplate + "\t" + st.message() + "\n";
      return st;
    }
  }

  SuperConfig sconf = GetExampleSuperConf(super_tmpl, false).first;
  BM_RETURN_IF_ERROR(CheckNetworkName(cfg.NetworkName, /*capital=*/true));

  const std::string port = std::to_string(cfg.Supernode.ListenPort);
  const std::string& v4 = cfg.Supernode.EndpointV4;
  const std::string& v6 = cfg.Supernode.EndpointV6;
  if (!v4.empty()) {
    // Only the status matters here. The edge files receive the endpoint as it was typed, with the
    // port added, and not the address found by the lookup.
    Result<net::LookupResult> r = net::LookupIP(v4 + ":" + port, EnabledAf{true, false}, 4);
    if (!r.ok()) return r.status();
  }
  if (!v6.empty()) {
    // A port is appended after a colon, so a bare "::1" would become the ambiguous "::1:3456". A
    // host name contains no colon and needs no brackets.
    if (v6.find(':') != std::string::npos && (v6.front() != '[' || v6.back() != ']')) {
      return Status::Invalid("Invalid IPv6 format, please use [" + v6 + "] instead");
    }
    Result<net::LookupResult> r = net::LookupIP(v6 + ":" + port, EnabledAf{false, true}, 6);
    if (!r.ok()) return r.status();
  }
  if (v4.empty() && v6.empty()) return Status::Invalid("Muse provide at lease v4 v6 address");

  sconf.NodeName = cfg.NetworkName + "SP";
  sconf.API_Prefix = cfg.Supernode.EdgeAPI_Prefix;
  sconf.ListenPort = cfg.Supernode.ListenPort;
  sconf.ListenPort_EdgeAPI = port;
  sconf.ListenPort_ManageAPI = port;
  sconf.EdgeTemplate = cfg.EdgeConfigTemplate;

  Result<ParsedIDs> ids = ParseIDs(cfg.EdgeNode.NodeIDs);
  if (!ids.ok()) return ids.status();
  // The largest ID stands for the whole list in the MAC prefix and network checks that follow.
  const Vertex max_id = static_cast<Vertex>(ids->max);

  Result<std::string> mac = CheckOrMakeMacPrefix(cfg.EdgeNode.MacPrefix, max_id);
  if (!mac.ok()) return mac.status();
  BM_RETURN_IF_ERROR(CheckNetworks(cfg.EdgeNode.IPv4Range, cfg.EdgeNode.IPv6Range,
                                   cfg.EdgeNode.IPv6LLRange, max_id));

  // Two separate pairs are made, one for IPv4 and one for IPv6. The private halves stay in the
  // super config, and the public halves are copied into each edge config in the loop.
  auto kv4 = RandomKeyPair();
  if (!kv4.ok()) return kv4.status();
  auto kv6 = RandomKeyPair();
  if (!kv6.ok()) return kv6.status();
  sconf.PrivKeyV4 = kv4->first.ToBase64();
  sconf.PrivKeyV6 = kv6->first.ToBase64();

  // Every check has passed; from here on files are written.
  EdgeConfig econf = GetExampleEdgeConf(edge_tmpl, false).first;
  // IDs are padded to the digits of the largest one. With a maximum of 10 the width is 2, so ID 1
  // becomes "01" in both node and file names.
  const size_t width = std::to_string(ids->max).size();
  std::vector<std::string> failed;
  // econf is reused between rounds: per-node fields are overwritten each time, and whatever else
  // the base edge config holds carries over to each file.
  for (int id : ids->ids) {
    auto psk = RandomPSK();
    if (!psk.ok()) return psk.status();
    auto kp = RandomKeyPair();
    if (!kp.ok()) return kp.status();
    const std::string padded = PadID(static_cast<Vertex>(id), width);
    econf.NodeID = static_cast<Vertex>(id);
    econf.NodeName = cfg.NetworkName + padded;
    econf.Interface.Name = econf.NodeName;
    econf.Interface.MacAddrPrefix = *mac;
    econf.Interface.IPv4CIDR = cfg.EdgeNode.IPv4Range;
    econf.Interface.IPv6CIDR = cfg.EdgeNode.IPv6Range;
    econf.Interface.IPv6LLPrefix = cfg.EdgeNode.IPv6LLRange;
    econf.PrivKey = kp->first.ToBase64();
    SuperInfo& si = econf.DynamicRoute.SuperNode;
    // With no IPv4 endpoint given, the field keeps the value from the base edge config. The IPv6
    // line works the same way.
    if (!v4.empty()) si.EndpointV4 = v4 + ":" + port;
    if (!v6.empty()) si.EndpointV6 = v6 + ":" + port;
    si.PubKeyV4 = kv4->second.ToBase64();
    si.PubKeyV6 = kv6->second.ToBase64();
    si.PSKey = psk->ToBase64();
    si.EndpointEdgeAPIUrl = cfg.Supernode.Endpoint_EdgeAPI;

    // This entry must mirror the edge file: same ID, name and preshared key, and the public half
    // of the private key stored there. A mismatch would leave the two ends with different
    // credentials.
    SuperPeerInfo peer;
    peer.NodeID = econf.NodeID;
    peer.Name = econf.NodeName;
    peer.PubKey = kp->second.ToBase64();
    peer.PSKey = si.PSKey;
    peer.AdditionalCost = econf.DynamicRoute.AdditionalCost;
    peer.SkipLocalIP = si.SkipLocalIP;
    sconf.Peers.push_back(peer);

    const std::string name = cfg.NetworkName + "_edge" + padded + ".yaml";
    // A failed write is noted and the loop goes on, so the other files are still attempted. The
    // peer has already been added to the super config by then.
    Status st = WriteEdgeConfig((out_dir / name).string(), econf);
    if (!st.ok()) {
      failed.push_back(name + ": " + st.message());
      continue;
    }
    *out += DisplayJoin(cfg.ConfigOutputDir, name) + "\n";
  }
  const std::string super_name = cfg.NetworkName + "_super.yaml";
  Status st = WriteSuperConfig((out_dir / super_name).string(), sconf);
  if (st.ok()) {
    *out += DisplayJoin(cfg.ConfigOutputDir, super_name) + "\n";
  } else {
    failed.push_back(super_name + ": " + st.message());
  }
  return WriteFailures(failed);
}

}  // namespace bm
