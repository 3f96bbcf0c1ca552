/*
 * Turns one YAML description of a network into a set of edge files that work together without a
 * super node. ParseNMCfg decodes the text into an NMCfg; GenNMCfg then builds the links, loads
 * them into a graph, draws a key pair per node, computes next hops and writes the files. The steps
 * depend on their order: nodes and links are matched before records are looked up, the largest
 * node ID is known before addresses are checked, and the checks end before the first write.
 * Reports collect in the caller's string, also when a later step fails.
 */
#include "gencfg/gen_nm.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/random.h"
#include "gencfg/example_conf.h"
#include "gencfg/gen_common.h"
#include "net/lookup.h"
#include "noise/keys.h"
#include "routing/distance_matrix.h"
#include "routing/graph.h"
#include "routing/pskdb.h"
#include "routing/solve.h"
#include "tap/addr.h"

namespace bm {
namespace {

namespace fs = std::filesystem;

// A missing or null key is no error and leaves *out as it was, so the caller's default stands. A
// list or mapping in its place fails.
Status ReadText(const YAML::Node& map, const char* key, std::string* out) {
  const YAML::Node n = map[key];
  if (!n || n.IsNull()) return Status::OK();
  if (!n.IsScalar()) return Status::Invalid(std::string("\"") + key + "\": expected a text");
  *out = n.as<std::string>();
  return Status::OK();
}

// One edge's working record.
struct EdgeInfo {
  std::string Endpoint;
  uint16_t port = 0;  // of Endpoint; 0 without one
  // Filled from both ends of a link. Being ordered, it makes the peers in a file come out by
  // ascending node ID.
  std::set<Vertex> ConnectedEdge;
  // Goes into this node's own file, while PubKey goes into the files of its peers.
  std::string PrivKey;
  std::string PubKey;
};

}  // namespace

Result<NMCfg> ParseNMCfg(const std::string& yaml_text) {
  NMCfg c;
  // yaml-cpp reports syntax errors by throwing; the handler below turns them into a Status so
  // callers need no try block.
  try {
    YAML::Node root = YAML::Load(yaml_text);
    // An empty document gives a default record. GenNMCfg then stops at the output directory, which
    // is not set.
    if (root.IsNull()) return c;
    if (!root.IsMap()) return Status::Invalid("the generator input must be a YAML mapping");
    BM_RETURN_IF_ERROR(ReadText(root, "Config output dir", &c.ConfigOutputDir));
    BM_RETURN_IF_ERROR(ReadText(root, "ConfigTemplate for edge node", &c.EdgeConfigTemplate));
    BM_RETURN_IF_ERROR(ReadText(root, "Network name", &c.NetworkName));
    BM_RETURN_IF_ERROR(ReadText(root, "Distance matrix for all nodes", &c.DistanceMatrix));
    const YAML::Node en = root["Edge Node"];
    if (en && !en.IsNull()) {
      if (!en.IsMap()) return Status::Invalid("\"Edge Node\": expected a mapping");
      BM_RETURN_IF_ERROR(ReadText(en, "MacAddress prefix", &c.EdgeNode.MacPrefix));
      BM_RETURN_IF_ERROR(ReadText(en, "IPv4 range", &c.EdgeNode.IPv4Range));
      BM_RETURN_IF_ERROR(ReadText(en, "IPv6 range", &c.EdgeNode.IPv6Range));
      BM_RETURN_IF_ERROR(ReadText(en, "IPv6 LL range", &c.EdgeNode.IPv6LLRange));
    }
    const YAML::Node nodes = root["Edge Nodes"];
    if (nodes && !nodes.IsNull()) {
      if (!nodes.IsMap()) return Status::Invalid("\"Edge Nodes\": expected a mapping");
      for (const auto& kv : nodes) {
        if (!kv.first.IsScalar()) return Status::Invalid("\"Edge Nodes\": bad node ID");
        std::string key = kv.first.as<std::string>();
        Vertex id;
        if (!ParseNodeID(key, &id)) {
          return Status::Invalid("\"Edge Nodes\": " + key + " is not a node ID (1 to 65531)");
        }
        std::string endpoint;
        if (kv.second && !kv.second.IsNull()) {
          if (!kv.second.IsMap()) {
            return Status::Invalid("\"Edge Nodes\" " + key + ": expected a mapping");
          }
          BM_RETURN_IF_ERROR(ReadText(kv.second, "Endpoint(optional)", &endpoint));
        }
        // A node without an endpoint is stored too, since its presence in this map is what makes
        // it part of the network.
        c.EdgeNodes[id] = endpoint;
      }
    }
  } catch (const YAML::Exception& e) {
    return Status::Invalid(e.what());
  }
  return c;
}

std::string ExampleNMCfgYaml() {
  return "Config output dir: \"\"\n"
         "ConfigTemplate for edge node: \"\"\n"
         "Network name: \"\"\n"
         "Edge Node:\n"
         "  MacAddress prefix: \"\"\n"
         "  IPv4 range: \"\"\n"
         "  IPv6 range: \"\"\n"
         "  IPv6 LL range: \"\"\n"
         "Edge Nodes:\n"
         "  1:\n"
         "    Endpoint(optional): edge1.example.com:3456\n"
         "  2:\n"
         "    Endpoint(optional): edge2.example.com:4567\n"
         "Distance matrix for all nodes: |-\n"
         "  X 1 2\n"
         "  1 0 1\n"
         "  2 1 0\n";
}

Status GenNMCfg(const std::string& path, bool enable_p2p, bool print_example, std::string* out) {
  if (print_example) {
    *out += ExampleNMCfgYaml();
    return Status::OK();
  }

  // Read the input; relative paths inside it are relative to its directory.
  std::string text;
  BM_RETURN_IF_ERROR(ReadWholeFile(path, &text));
  Result<NMCfg> parsed = ParseNMCfg(text);
  if (!parsed.ok()) return parsed.status();
  NMCfg cfg = std::move(parsed.value());
  // For "/etc/net/in.yaml" and the directory "out" the result is "/etc/net/out". A bare file name
  // has an empty parent, which leaves relative paths relative to the working directory.
  const fs::path base = fs::path(path).parent_path();

  // Output directory: created if missing, must be empty.
  if (cfg.ConfigOutputDir.empty()) return Status::Invalid("\"Config output dir\" is not set");
  const fs::path out_dir = ResolveAgainst(base, cfg.ConfigOutputDir);
  // This runs before the remaining checks, so a run that fails later can leave an empty directory
  // behind; the next run accepts it.
  BM_RETURN_IF_ERROR(PrepareOutputDir(out_dir, cfg.ConfigOutputDir));

  if (!cfg.EdgeConfigTemplate.empty()) {
    // GetExampleEdgeConf falls back to the built-in example when a template does not read. Reading
    // it here first turns that case into an error; the record itself is thrown away.
    EdgeConfig probe;
    std::string tpath = ResolveAgainst(base, cfg.EdgeConfigTemplate).string();
    Status st = ReadYaml(tpath, &probe);
    if (!st.ok()) {
      *out += "Error read config: " + cfg.EdgeConfigTemplate + "\t" + st.message() + "\n";
      return st;
    }
  }

  BM_RETURN_IF_ERROR(CheckNetworkName(cfg.NetworkName, /*capital=*/false));
  if (cfg.EdgeNodes.empty()) return Status::Invalid("\"Edge Nodes\" lists no node");

  // The links: from the matrix, or every pair in which one side can be
  // reached from outside.
  std::vector<PongMsg> links;
  if (!cfg.DistanceMatrix.empty()) {
    DistanceMatrix m = ParseDistanceMatrix(cfg.DistanceMatrix);
    if (!m.status.ok()) return m.status;
    links = std::move(m.links);
  } else {
    // Visits ordered pairs, so a link is added in both directions. If only node 1 of 1, 2 and 3
    // has an endpoint, the links are 1-2 and 1-3 both ways, and none joins 2 and 3. The equal
    // Timediff prefers no link over another.
    for (const auto& [a, ea] : cfg.EdgeNodes) {
      for (const auto& [b, eb] : cfg.EdgeNodes) {
        if (a == b || (ea.empty() && eb.empty())) continue;
        PongMsg p{};
        p.Src_nodeID = a;
        p.Dst_nodeID = b;
        p.Timediff = 1;
        p.TimeToAlive = 99999;
        links.push_back(p);
      }
    }
  }
  auto g = IG::NewGraph(3, false, GraphRecalculateSetting{}, NTPInfo{}, LoggerInfo{});
  g->UpdateLatencyMulti(links, false, false);
  // The nodes the links brought into the graph. They are compared with the configured nodes in
  // both directions below.
  const std::set<Vertex> verts = g->Vertices();

  std::map<Vertex, EdgeInfo> edges;
  Vertex max_id = 0;
  for (const auto& [id, endpoint] : cfg.EdgeNodes) {
    if (!verts.count(id))
      return Status::NotFound(StrFormat("not found in DistanceMatrix: NodeID %u", id));
    EdgeInfo e;
    e.Endpoint = endpoint;
    if (!endpoint.empty()) {
      // The lookup serves as a check: its addresses are dropped and the file keeps the endpoint as
      // the operator wrote it.
      Result<net::LookupResult> r = net::LookupIP(endpoint, EnabledAf{true, true}, 0);
      if (!r.ok()) return r.status();
      // The listening port is written into the file later; check it now so
      // that a bad one cannot stop the run halfway through writing.
      BM_RETURN_IF_ERROR(EndpointPort(endpoint, &e.port));
    }
    // Drawn for the whole network before writing starts, because a file needs the public keys of
    // peers whose own files may come later.
    Result<std::pair<NoisePrivateKey, NoisePublicKey>> kp = RandomKeyPair();
    if (!kp.ok()) return kp.status();
    e.PrivKey = kp->first.ToBase64();
    e.PubKey = kp->second.ToBase64();
    edges.emplace(id, std::move(e));
    max_id = std::max(max_id, id);
  }
  // This has to come before the link loop, where edges.at would throw for a node that has no
  // record.
  for (Vertex v : verts) {
    if (!cfg.EdgeNodes.count(v)) {
      return Status::Invalid(StrFormat("NodeID %u exists in DistanceMatrix but not in config", v));
    }
  }
  for (const PongMsg& l : links) {
    EdgeInfo& s = edges.at(l.Src_nodeID);
    EdgeInfo& d = edges.at(l.Dst_nodeID);
    if (s.Endpoint.empty() && d.Endpoint.empty()) {
      return Status::Invalid(
          StrFormat("there are an edge between node [%u , %u], but non of them have endpoint",
                    l.Src_nodeID, l.Dst_nodeID));
    }
    // Entering both ends makes the nodes peers of each other even if the matrix has the link one
    // way. The set absorbs the repeat when the reverse link follows.
    s.ConnectedEdge.insert(l.Dst_nodeID);
    d.ConnectedEdge.insert(l.Src_nodeID);
  }

  // Called once, after max_id is final, so the files share one prefix even when it is random.
  Result<std::string> mac = CheckOrMakeMacPrefix(cfg.EdgeNode.MacPrefix, max_id);
  if (!mac.ok()) return mac.status();
  cfg.EdgeNode.MacPrefix = *mac;

  FloydWarshallResult fw = g->FloydWarshall(false);
  if (!fw.status.ok()) *out += "Error: " + fw.status.message() + "\n";
  // Must precede the g->Path calls, which follow this next-hop table.
  g->SetNHTable(fw.next);

  if (!cfg.DistanceMatrix.empty()) {
    if (!enable_p2p) *out += NextHopTableYaml(fw.next) + "\n";
    for (Vertex u : verts) {
      for (Vertex v : verts) {
        if (u == v) continue;
        PathResult p = g->Path(u, v);
        if (!p.status.ok()) {
          return Status::Wrap(StrFormat("couldn't find path from %u to %u: ", u, v), p.status);
        }
        double d = Infinity;
        if (auto row = fw.dist.find(u); row != fw.dist.end()) {
          if (auto it = row->second.find(v); it != row->second.end()) d = it->second;
        }
        *out += StrFormat("%u -> %u\t%3f\t%s\n", u, v, d, PathText(p.path).c_str());
      }
    }
  }

  BM_RETURN_IF_ERROR(CheckNetworks(cfg.EdgeNode.IPv4Range, cfg.EdgeNode.IPv6Range,
                                   cfg.EdgeNode.IPv6LLRange, max_id));

  // Every check has passed; from here on files are written.
  const std::string template_path =
      cfg.EdgeConfigTemplate.empty() ? "" : ResolveAgainst(base, cfg.EdgeConfigTemplate).string();
  // Despite its name, used_builtin is a status that is OK when the template was read. The raised
  // AdditionalCost therefore applies to the built-in base alone, and a template keeps its own
  // value.
  auto [econf, used_builtin] = GetExampleEdgeConf(template_path, false);
  if (!used_builtin.ok() && enable_p2p) econf.DynamicRoute.AdditionalCost = 1000;
  econf.DynamicRoute.P2P.UseP2P = enable_p2p;
  econf.DynamicRoute.SuperNode.UseSuperNode = false;
  // Static nodes get the complete table, the same in each file; in P2P mode it is left empty.
  econf.NextHopTable = enable_p2p ? NextHopTable{} : fw.next;
  econf.DynamicRoute.NTPConfig.Servers.clear();
  econf.DynamicRoute.SuperNode.PSKey.clear();
  econf.DynamicRoute.SuperNode.EndpointV4.clear();
  econf.DynamicRoute.SuperNode.PubKeyV4.clear();
  econf.DynamicRoute.SuperNode.EndpointV6.clear();
  econf.DynamicRoute.SuperNode.PubKeyV6.clear();
  econf.DynamicRoute.SuperNode.EndpointEdgeAPIUrl.clear();

  // One instance serves the whole loop, so that the file of node 1 and the file of node 2 receive
  // the same key for their link.
  PSKDB pskdb;
  // With a largest ID of 12 the width is 2, and node 1 is named "01".
  const size_t width = std::to_string(max_id).size();
  std::vector<std::string> failed;
  for (const auto& [id, e] : edges) {
    const std::string padded = PadID(id, width);
    econf.Interface.MacAddrPrefix = cfg.EdgeNode.MacPrefix;
    econf.Interface.IPv4CIDR = cfg.EdgeNode.IPv4Range;
    econf.Interface.IPv6CIDR = cfg.EdgeNode.IPv6Range;
    econf.Interface.IPv6LLPrefix = cfg.EdgeNode.IPv6LLRange;
    econf.NodeID = id;
    econf.NodeName = cfg.NetworkName + padded;
    econf.PrivKey = e.PrivKey;
    econf.ListenPort = e.port;
    // econf is reused from node to node, so without this the peers of earlier nodes would pile up.
    // Other per-node fields are overwritten.
    econf.Peers.clear();
    for (Vertex peer : e.ConnectedEdge) {
      const EdgeInfo& pe = edges.at(peer);
      PeerInfo p;
      p.NodeID = peer;
      p.PubKey = pe.PubKey;
      p.PSKey = pskdb.GetPSK(id, peer).ToBase64();
      p.EndPoint = pe.Endpoint;
      // Depends on the node that owns the file, not on the peer: one without an endpoint cannot be
      // contacted first and has to keep its links open itself.
      p.PersistentKeepalive = e.Endpoint.empty() ? 30 : 0;
      p.Static = true;
      econf.Peers.push_back(std::move(p));
    }
    const std::string name = cfg.NetworkName + "_edge" + padded + ".yaml";
    Status st = WriteEdgeConfig((out_dir / name).string(), econf);
    if (!st.ok()) {
      failed.push_back(name + ": " + st.message());
      // One failed file does not stop the rest; it is left out of the printed list and named in
      // the final error.
      continue;
    }
    *out += DisplayJoin(cfg.ConfigOutputDir, name) + "\n";
  }
  return WriteFailures(failed);
}

}  // namespace bm
