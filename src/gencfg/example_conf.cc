/*
 * Builds sample edge and super node configurations, from a YAML template or from values set in
 * code. The two Get functions try the template first and fall back to the built-in config, whose
 * demo flag adds peers, latencies and routes; the YAML and print functions use the built-in demo
 * directly. Both built-in configs draw on the same example keys and describe the same nodes 1 and
 * 2, so a shared key, port or API path must be changed in both.
 */
#include "gencfg/example_conf.h"

#include "common/example_keys.h"
#include "common/logger.h"
#include "common/random.h"
#include "routing/graph.h"

namespace bm {
namespace {

using namespace example_keys;

const char* const kNtpServers[] = {
    "0.pool.ntp.org",      "1.pool.ntp.org",     "2.pool.ntp.org",    "3.pool.ntp.org",
    "time.cloudflare.com", "time.google.com",    "time1.google.com",  "time2.google.com",
    "time3.google.com",    "time4.google.com",   "time.apple.com",    "time.windows.com",
    "time.nist.gov",       "time-a-g.nist.gov",  "time-b-g.nist.gov", "time.facebook.com",
    "time1.facebook.com",  "time2.facebook.com", "ntp.ubuntu.com",    "ptbtime1.ptb.de",
};

// Each pair is entered once per direction, and the two values may differ: 1 to 2 is 1.14, 2 to 1
// is 5.14. DemoNextHopTable does not use these figures; its routes come from its own links.
DistTable ExampleManualLatency() {
  return DistTable{
      {1, {{2, 1.14}}},
      {2, {{1, 5.14}}},
      {100, {{65535, 1.919}}},
      {65535, {{100, 8.1}}},
  };
}

// The demonstration table is computed, not stored: a private graph is fed
// the example links (0.5 s both ways) and solved once.
NextHopTable DemoNextHopTable() {
  auto g = IG::NewGraph(3, false, GraphRecalculateSetting{}, NTPInfo{}, LoggerInfo{});
  const std::pair<Vertex, Vertex> links[] = {{1, 2}, {2, 3}, {2, 4}, {3, 4}, {3, 5}, {4, 6}};
  // Six links give twelve updates, one per direction. Node 1 is linked only to 2, so its route to
  // 6 must start there; from 2 the way through 4 costs 1.0 s, against 1.5 s through 3 and 4.
  for (auto [a, b] : links) {
    for (auto [s, d] : {std::pair{a, b}, std::pair{b, a}}) {
      PongMsg p{};
      p.Src_nodeID = s;
      p.Dst_nodeID = d;
      p.Timediff = 0.5;
      p.TimeToAlive = 99999;
      g->UpdateLatencyMulti({p}, false, false);
    }
  }
  return g->FloydWarshall(false).next;
}

EdgeConfig BuiltinEdge(bool demo) {
  EdgeConfig c;
  c.Interface.IType = "tap";
  c.Interface.Name = "tap1";
  c.Interface.VPPIFaceID = 1;
  c.Interface.VPPBridgeID = 4242;
  c.Interface.MacAddrPrefix = "AA:BB:CC:DD";
  c.Interface.MTU = 1404;
  c.Interface.RecvAddr = "127.0.0.1:4001";
  c.Interface.SendAddr = "127.0.0.1:5001";
  c.Interface.L2HeaderMode = "nochg";
  c.NodeID = 1;
  c.NodeName = "Node01";
  c.DefaultTTL = 200;
  c.L2FIBTimeout = 3600;
  c.PrivKey = kNode1Priv;
  c.ListenPort = 0;
  c.AfPrefer = 4;
  c.LogLevel.LogLevel = "error";
  c.LogLevel.LogControl = true;
  c.LogLevel.LogInternal = true;
  c.LogLevel.LogNTP = true;

  DynamicRouteInfo& d = c.DynamicRoute;
  d.SendPingInterval = 16;
  d.PeerAliveTimeout = 70;
  d.TimeoutCheckInterval = 20;
  d.ConnNextTry = 5;
  d.DupCheckTimeout = 40;
  d.AdditionalCost = 10;
  d.DampingFilterRadius = 4;
  d.SaveNewPeers = true;

  d.SuperNode.UseSuperNode = true;
  // The same preshared key that BuiltinSuper lists for node 1; the two must stay equal.
  d.SuperNode.PSKey = kNode1PSK;
  d.SuperNode.PubKeyV4 = kSuperV4Pub;
  d.SuperNode.PubKeyV6 = kSuperV6Pub;
  // Port 3000 and the path /bm_api match ListenPort_EdgeAPI and API_Prefix in BuiltinSuper.
  d.SuperNode.EndpointEdgeAPIUrl = "http://127.0.0.1:3000/bm_api";
  d.SuperNode.SkipLocalIP = false;
  d.SuperNode.SuperNodeInfoTimeout = 50;

  d.P2P.UseP2P = false;
  d.P2P.SendPeerInterval = 20;
  d.P2P.GraphRecalculateSetting.StaticMode = false;
  d.P2P.GraphRecalculateSetting.JitterTolerance = 50;
  d.P2P.GraphRecalculateSetting.JitterToleranceMultiplier = 1.1;
  d.P2P.GraphRecalculateSetting.TimeoutCheckInterval = 5;
  d.P2P.GraphRecalculateSetting.RecalculateCoolDown = 5;

  d.NTPConfig.UseNTP = true;
  d.NTPConfig.MaxServerUse = 8;
  d.NTPConfig.SyncTimeInterval = 604800;
  d.NTPConfig.NTPTimeout = 3;
  // The length is taken from the array, so servers can be added or removed there without touching
  // a count.
  d.NTPConfig.Servers.assign(std::begin(kNtpServers), std::end(kNtpServers));

  c.ResetEndPointInterval = 600;

  // Without demo, the endpoints, manual latencies, next-hop table and peers keep the defaults of
  // EdgeConfig; the settings above apply either way.
  if (demo) {
    d.SuperNode.EndpointV4 = "127.0.0.1:3000";
    d.SuperNode.EndpointV6 = "[::1]:3000";
    d.SuperNode.AdditionalLocalIP = {"11.11.11.11:11111"};
    d.P2P.GraphRecalculateSetting.ManualLatency = ExampleManualLatency();
    c.NextHopTable = DemoNextHopTable();
    PeerInfo p;
    p.NodeID = 2;
    p.PubKey = kNode2Pub;
    p.PSKey = kNode2PSK;
    p.EndPoint = "127.0.0.1:3002";
    p.PersistentKeepalive = 30;
    p.Static = true;
    c.Peers.push_back(p);
  }
  return c;
}

// One random draw is the common prefix and the suffix tells the five passwords apart: a draw of
// abcdefgh gives abcdefgh_showstate, abcdefgh_addpeer and so on. Each call draws again, so the
// super config's YAML text changes from run to run.
Passwords FreshPasswords() {
  std::string r = RandomStr(8);
  Passwords p;
  p.ShowState = r + "_showstate";
  p.AddPeer = r + "_addpeer";
  p.DelPeer = r + "_delpeer";
  p.UpdatePeer = r + "_updatepeer";
  p.UpdateSuper = r + "_updatesuper";
  return p;
}

SuperConfig BuiltinSuper(bool demo) {
  SuperConfig c;
  c.NodeName = "NodeSuper";
  c.PrivKeyV4 = kSuperV4Priv;
  c.PrivKeyV6 = kSuperV6Priv;
  c.ListenPort = 3000;
  c.ListenPort_EdgeAPI = "3000";
  c.ListenPort_ManageAPI = "3000";
  c.API_Prefix = "/bm_api";
  c.RePushConfigInterval = 30;
  c.HttpPostInterval = 50;
  c.PeerAliveTimeout = 70;
  c.SendPingInterval = 15;
  c.DampingFilterRadius = 4;
  c.LogLevel.LogLevel = "normal";
  c.LogLevel.LogControl = true;
  c.LogLevel.LogInternal = true;
  c.LogLevel.LogNTP = true;
  c.Passwords = FreshPasswords();
  c.GraphRecalculateSetting.StaticMode = false;
  c.GraphRecalculateSetting.JitterTolerance = 30;
  c.GraphRecalculateSetting.JitterToleranceMultiplier = 1.01;
  c.GraphRecalculateSetting.TimeoutCheckInterval = 5;
  c.GraphRecalculateSetting.RecalculateCoolDown = 5;
  c.EdgeTemplate = "example_config/super_mode/n1.yaml";
  c.UsePSKForInterEdge = true;
  c.ResetEndPointInterval = 600;
  if (demo) {
    c.GraphRecalculateSetting.ManualLatency = ExampleManualLatency();
    // Two nodes that reach each other directly: from 1 to 2 the next hop is 2, from 2 to 1 it is
    // 1.
    c.NextHopTable = NextHopTable{{1, {{2, 2}}}, {2, {{1, 1}}}};
    SuperPeerInfo n1;
    n1.NodeID = 1;
    n1.Name = "Node_01";
    n1.PubKey = kNode1Pub;
    n1.PSKey = kNode1PSK;
    n1.AdditionalCost = 10;
    // Copied to inherit AdditionalCost; whatever must differ per node has to be overwritten below,
    // including fields added to n1 later.
    SuperPeerInfo n2 = n1;
    n2.NodeID = 2;
    n2.Name = "Node_02";
    n2.PubKey = kNode2Pub;
    n2.PSKey = kNode2PSK;
    c.Peers = {n1, n2};
  }
  return c;
}

}  // namespace

// NotFound still comes with a complete built-in config, so callers can use the result and need the
// status only to learn where it came from. An empty path and a template that fails to read end the
// same way. When the template loads, getDemo has no effect.
std::pair<EdgeConfig, Status> GetExampleEdgeConf(const std::string& templatePath, bool getDemo) {
  if (!templatePath.empty()) {
    EdgeConfig c;
    if (ReadYaml(templatePath, &c).ok()) return {std::move(c), Status::OK()};
  }
  return {BuiltinEdge(getDemo), Status::NotFound(kNoPathProvided)};
}

std::pair<SuperConfig, Status> GetExampleSuperConf(const std::string& templatePath, bool getDemo) {
  if (!templatePath.empty()) {
    SuperConfig c;
    // Read into a local of its own, so a template that fails halfway leaves nothing behind in the
    // built-in config returned instead.
    if (ReadYaml(templatePath, &c).ok()) return {std::move(c), Status::OK()};
  }
  return {BuiltinSuper(getDemo), Status::NotFound(kNoPathProvided)};
}

// Always the demo variant, with no template read, so the text shows the peers and route tables
// filled in.
std::string ExampleEdgeConfYaml() { return EdgeConfigToYaml(BuiltinEdge(true)); }
std::string ExampleSuperConfYaml() { return SuperConfigToYaml(BuiltinSuper(true)); }
void PrintExampleEdgeConf() { StdoutWrite(ExampleEdgeConfYaml()); }
void PrintExampleSuperConf() { StdoutWrite(ExampleSuperConfYaml()); }

}  // namespace bm
