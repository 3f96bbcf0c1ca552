// P2P networks made by the program's own generator (-cfgmode p2p), run in
// namespaces: latency-driven routes that follow delay changes, peers learnt
// through discovery and saved to the file, a peer found again after it
// moved, and a static peer whose host name is resolved again.
//
// Underlay addressing: node k is reachable as 10.99.0.k everywhere.  Either
// each node owns 10.99.0.k on its loopback and reaches its neighbours over
// direct veth links (DirectLink), or a link runs through an impairment
// relay in its own namespace whose two sides carry the two nodes' public
// addresses (RelayLink), so the same generated files work in both layouts.

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "gtest/gtest.h"

namespace bm::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string PubAddr(int k) { return "10.99.0." + std::to_string(k); }
int Port(int k) { return 4000 + k; }
std::string PubEndpoint(int k) { return PubAddr(k) + ":" + std::to_string(Port(k)); }
// Node `node`'s own address on its link toward `other` (relay layout).
std::string NodeSide(int node, int other) {
  return "10.98." + std::to_string(node) + "." + std::to_string(other);
}

// Settings that make a test network converge in seconds.  Each test may
// change more before generating.
void FastSettings(YAML::Node& c) {
  c["Interface"]["IType"] = "tap";
  c["Interface"]["Name"] = "bm0";
  c["LogLevel"]["LogLevel"] = "error";
  c["LogLevel"]["LogControl"] = false;
  c["LogLevel"]["LogInternal"] = true;
  c["LogLevel"]["LogNTP"] = false;
  YAML::Node d = c["DynamicRoute"];
  d["SendPingInterval"] = 1;
  d["PeerAliveTimeout"] = 6;
  d["TimeoutCheckInterval"] = 2;
  d["ConnNextTry"] = 1;
  // Shorter than SendPeerInterval, so that repeated announcements pass
  // the duplicate filter.
  d["DupCheckTimeout"] = 2;
  d["AdditionalCost"] = 0;
  d["DampingFilterRadius"] = 1;
  d["SaveNewPeers"] = true;
  d["SuperNode"]["AdditionalLocalIP"] = YAML::Node(YAML::NodeType::Sequence);
  d["P2P"]["SendPeerInterval"] = 3;
  YAML::Node g = d["P2P"]["GraphRecalculateSetting"];
  g["TimeoutCheckInterval"] = 1;
  g["RecalculateCoolDown"] = 1;
  g["ManualLatency"] = YAML::Node(YAML::NodeType::Map);
  d["NTPConfig"]["UseNTP"] = false;
  c["ResetEndPointInterval"] = 1;
}

class Net {
 public:
  // Nodes 1..n, each in its own namespace.
  Net(const std::string& tag, int n) : tag_(tag) {
    for (int k = 1; k <= n; k++) {
      ns_[k] = std::make_unique<Netns>(tag + std::to_string(k));
      ns_[k]->Exec("ip addr add " + PubAddr(k) + "/32 dev lo");
    }
  }
  ~Net() {
    for (auto& [k, p] : procs_) p.reset();
  }

  Netns& ns(int k) { return *ns_[k]; }
  const TempDir& dir() const { return dir_; }
  std::string ConfigPath(int k) const {
    return dir_.File("out/" + tag_ + "_edge" + std::to_string(k) + ".yaml");
  }

  // A veth between nodes a and b; each routes the other's public address
  // over it.
  void DirectLink(int a, int b) {
    std::string ia = "l" + std::to_string(b), ib = "l" + std::to_string(a);
    std::string out;
    EXPECT_EQ(Sh("ip link add " + ia + " netns " + ns(a).name() + " type veth peer name " + ib +
                     " netns " + ns(b).name(),
                 &out),
              0)
        << out;
    EXPECT_EQ(ns(a).Exec("ip link set " + ia + " up && ip route add " + PubAddr(b) + "/32 dev " +
                         ia + " src " + PubAddr(a)),
              0);
    EXPECT_EQ(ns(b).Exec("ip link set " + ib + " up && ip route add " + PubAddr(a) + "/32 dev " +
                         ib + " src " + PubAddr(b)),
              0);
  }

  // Link a-b through a relay namespace that delays each datagram by
  // `delay_ms`.  Side A faces node a and listens on b's public endpoint;
  // side B faces node b and listens on a's.
  ImpairRelay& RelayLink(int a, int b, int delay_ms) {
    std::string key = std::to_string(a) + std::to_string(b);
    auto m = std::make_unique<Netns>(tag_ + "m" + key);
    std::string out;
    // Node side: its own address 10.98.<node>.<other> on the veth, the
    // other node's public address routed through the relay.
    auto side = [&](int node, int other, const std::string& relay_if) {
      std::string nif = "l" + std::to_string(other);
      EXPECT_EQ(Sh("ip link add " + nif + " netns " + ns(node).name() + " type veth peer name " +
                       relay_if + " netns " + m->name(),
                   &out),
                0)
          << out;
      std::string naddr = NodeSide(node, other);
      EXPECT_EQ(ns(node).Exec("ip addr add " + naddr + "/32 dev " + nif + " && ip link set " + nif +
                              " up && ip route add " + PubAddr(other) + "/32 dev " + nif + " src " +
                              naddr),
                0);
      EXPECT_EQ(
          m->Exec("ip addr add " + PubAddr(other) + "/32 dev " + relay_if + " && ip link set " +
                  relay_if + " up && ip route add " + naddr + "/32 dev " + relay_if),
          0);
    };
    side(a, b, "ra");
    side(b, a, "rb");
    auto r = std::make_unique<ImpairRelay>(
        *m, dir_, "relay" + key, PubEndpoint(b), NodeSide(a, b) + ":" + std::to_string(Port(a)),
        PubEndpoint(a), NodeSide(b, a) + ":" + std::to_string(Port(b)),
        std::vector<std::string>{"--delay-ms", std::to_string(delay_ms)});
    EXPECT_TRUE(r->ready()) << r->proc().Log();
    relay_ns_.push_back(std::move(m));
    relays_[key] = std::move(r);
    return *relays_[key];
  }
  ImpairRelay& relay(int a, int b) { return *relays_[std::to_string(a) + std::to_string(b)]; }

  // Writes the generator input and runs `-mode gencfg -cfgmode <mode>`
  // with a template made from the example edge file and `tweak`.  `links`
  // is the distance matrix (empty: every pair).  `endpoint(k)` is node k's
  // public endpoint ("" for none).  `wrap` runs the generator command
  // (e.g. under its own /etc/hosts).
  bool Generate(const std::string& mode, int n, const std::vector<std::pair<int, int>>& links,
                const std::function<void(YAML::Node&)>& tweak,
                const std::function<std::string(int)>& endpoint = PubEndpoint,
                const std::function<std::string(const std::string&)>& wrap = nullptr) {
    std::string example;
    if (Sh(Binary() + " -mode edge -example", &example) != 0) return false;
    YAML::Node c = YAML::Load(example);
    FastSettings(c);
    if (tweak) tweak(c);
    YAML::Emitter e;
    e << c;
    WriteFile(dir_.File("template.yaml"), e.c_str());
    std::string in = "Config output dir: out\nConfigTemplate for edge node: template.yaml\n";
    in += "Network name: " + tag_ + "\nEdge Node:\n  MacAddress prefix: \"\"\n";
    in += "  IPv4 range: 10.144.0.0/24\n  IPv6 range: \"\"\n  IPv6 LL range: \"\"\nEdge Nodes:\n";
    for (int k = 1; k <= n; k++) {
      in += "  " + std::to_string(k) + ":\n    Endpoint(optional): \"" + endpoint(k) + "\"\n";
    }
    if (!links.empty()) {
      in += "Distance matrix for all nodes: |-\n  X";
      for (int k = 1; k <= n; k++) in += " " + std::to_string(k);
      for (int a = 1; a <= n; a++) {
        in += "\n  " + std::to_string(a);
        for (int b = 1; b <= n; b++) {
          bool linked = false;
          for (auto [x, y] : links) linked |= (x == a && y == b) || (x == b && y == a);
          in += a == b ? " 0" : linked ? " 1" : " Inf";
        }
      }
      in += "\n";
    }
    WriteFile(dir_.File("gen.yaml"), in);
    // The generator resolves the endpoints; give it a namespace where the
    // public addresses have a route.
    Netns gen(tag_ + "g");
    gen.Exec("ip route add 10.99.0.0/24 dev lo");
    std::string cmd =
        Binary() + " -mode gencfg -cfgmode " + mode + " -config " + dir_.File("gen.yaml");
    if (wrap) cmd = wrap(cmd);
    std::string out;
    int rc = gen.Exec(cmd, &out);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
  }

  // Starts node k from its generated file (or `config`), optionally
  // wrapped, and waits until it runs.
  bool Start(int k, const std::function<std::string(const std::string&)>& wrap = nullptr) {
    procs_[k].reset();
    std::string cmd = Binary() + " -mode edge -config " + ConfigPath(k);
    std::vector<std::string> argv = {"sh", "-c", wrap ? wrap(cmd) : "exec " + cmd};
    logs_[k] = dir_.File("node" + std::to_string(k) + "-" + std::to_string(++starts_) + ".log");
    procs_[k] = std::make_unique<Process>(
        ns(k).name(), argv, std::map<std::string, std::string>{{"BM_UAPI_DIR", dir_.File("uapi")}},
        logs_[k]);
    bool ok = procs_[k]->WaitForLog("Internal: initialized", 15);
    EXPECT_TRUE(ok) << procs_[k]->Log();
    return ok;
  }
  void Stop(int k) {
    if (procs_[k]) {
      procs_[k]->Signal(SIGTERM);
      procs_[k]->Wait(10);
      procs_[k].reset();
    }
  }
  Process& proc(int k) { return *procs_[k]; }
  std::string Uapi(int k) {
    return UapiRequest(dir_.File("uapi") + "/" + tag_ + std::to_string(k) + ".sock", "get=1\n\n");
  }
  std::string Logs() {
    std::string all;
    for (auto& [k, p] : procs_)
      if (p) all += "--- node " + std::to_string(k) + "\n" + p->Log();
    return all;
  }

 private:
  std::string tag_;
  TempDir dir_;
  std::map<int, std::unique_ptr<Netns>> ns_;
  std::vector<std::unique_ptr<Netns>> relay_ns_;
  std::map<std::string, std::unique_ptr<ImpairRelay>> relays_;
  std::map<int, std::unique_ptr<Process>> procs_;
  std::map<int, std::string> logs_;
  int starts_ = 0;
};

long long Carried(ImpairRelay& r) { return r.Counter("a2b_out") + r.Counter("b2a_out"); }

// Square 1-2-3-4 with the diagonal 1-3.  Traffic between 1 and 3 takes the
// two-hop path whose links are fastest, and moves when delays change.
TEST(P2PNetwork, RoutesFollowMeasuredLatency) {
  BM_E2E_REQUIRE_NETNS();
  Net net("sq", 4);
  const std::vector<std::pair<int, int>> links = {{1, 2}, {2, 3}, {3, 4}, {4, 1}, {1, 3}};
  ASSERT_TRUE(net.Generate("p2p", 4, links, nullptr));
  std::map<std::pair<int, int>, int> delay = {
      {{1, 2}, 20}, {{2, 3}, 20}, {{3, 4}, 20}, {{4, 1}, 150}, {{1, 3}, 150}};
  for (auto& [l, d] : delay) net.RelayLink(l.first, l.second, d);
  for (int k = 1; k <= 4; k++) ASSERT_TRUE(net.Start(k));
  ASSERT_TRUE(PingUntil(net.ns(1), OverlayIP(3), 30)) << net.Logs();

  // Which way 1 -> 3 traffic goes: a burst of pings, then the relays that
  // carried it.  Control traffic adds a few datagrams per link.
  auto via = [&]() -> int {
    std::map<std::pair<int, int>, long long> before;
    for (auto& [l, d] : delay) before[l] = Carried(net.relay(l.first, l.second));
    net.ns(1).Exec("ping -q -c 100 -i 0.01 -W 1 " + OverlayIP(3) + " >/dev/null");
    std::map<std::pair<int, int>, long long> d;
    for (auto& [l, x] : delay) d[l] = Carried(net.relay(l.first, l.second)) - before[l];
    if (d[{1, 2}] >= 100 && d[{2, 3}] >= 100 && d[{1, 3}] < 50) return 2;
    if (d[{4, 1}] >= 100 && d[{3, 4}] >= 100 && d[{1, 3}] < 50) return 4;
    if (d[{1, 3}] >= 100) return 3;
    return 0;
  };
  auto wait_via = [&](int want, double timeout_s) -> double {
    auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < timeout_s) {
      if (via() == want) return std::chrono::duration<double>(Clock::now() - start).count();
    }
    return -1;
  };
  // 1-2-3 costs 40 ms against 150 ms direct and 170 ms through 4.
  double t0 = wait_via(2, 30);
  ASSERT_GE(t0, 0) << "1 -> 3 never went through 2\n" << net.Logs();

  // Now 1-2 is slow and 4-1 fast: 1-4-3 costs 40 ms.  The route must
  // follow within (DampingFilterRadius + 1) probe intervals plus the
  // check interval and cool-down (about 4 s here); we allow 30 s.
  net.relay(1, 2).Control("delay-ms=300");
  net.relay(4, 1).Control("delay-ms=20");
  double t1 = wait_via(4, 30);
  ASSERT_GE(t1, 0) << "1 -> 3 did not move to 4\n" << net.Logs();
  std::printf("route moved to the new fastest path %.1f s after the delay change\n", t1);
}

// Node 1 is configured with node 2 only; it learns node 3 from node 2's
// announcements, reaches it directly, and keeps it in its file.
TEST(P2PNetwork, DiscoveredPeerIsReachedAndSaved) {
  BM_E2E_REQUIRE_NETNS();
  Net net("dy", 3);
  ASSERT_TRUE(net.Generate("p2p", 3, {{1, 2}, {2, 3}}, nullptr));
  net.DirectLink(1, 2);
  net.DirectLink(2, 3);
  net.DirectLink(1, 3);  // the underlay connects them; the files do not
  std::string before = ReadFile(net.ConfigPath(1));
  ASSERT_EQ(YAML::Load(before)["Peers"].size(), 1u);
  for (int k = 1; k <= 3; k++) ASSERT_TRUE(net.Start(k));

  ASSERT_TRUE(net.proc(1).WaitForLog("Add trylist(p2p) " + PubEndpoint(3), 40)) << net.Logs();
  // Reached directly: node 1's peer 3 has node 3's own endpoint.
  bool direct = false;
  for (int i = 0; i < 40 && !direct; i++) {
    direct = net.Uapi(1).find("endpoint=" + PubEndpoint(3)) != std::string::npos;
    if (!direct) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(direct) << net.Uapi(1) << net.Logs();
  ASSERT_TRUE(PingUntil(net.ns(1), OverlayIP(3), 20));

  // Saved with SaveNewPeers, and loaded again after a restart.
  bool saved = false;
  for (int i = 0; i < 40 && !saved; i++) {
    YAML::Node c = YAML::LoadFile(net.ConfigPath(1));
    for (const auto& p : c["Peers"])
      saved |= p["NodeID"].as<int>() == 3 && p["EndPoint"].as<std::string>() == PubEndpoint(3);
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(saved) << ReadFile(net.ConfigPath(1));
  net.Stop(1);
  ASSERT_TRUE(net.Start(1));
  EXPECT_NE(net.proc(1).Log().find("Internal: Create peer with ID : 3 "), std::string::npos)
      << net.proc(1).Log();
  EXPECT_TRUE(PingUntil(net.ns(1), OverlayIP(3), 20)) << net.Logs();
}

// Node 3 restarts on another port and only tells node 2.  Node 1 finds it
// through node 2's announcements and endpoint selection, without a restart.
// The generated peers are static and the endpoint reset runs every second
// here: a trial of an announced endpoint must not be undone by it.  The
// links are equally fast, so the first samples of the new 1-3 link (taken
// during the hole-punching burst) may make node 3 route to node 1 through
// node 2 while node 2 believes node 3 reaches node 1 directly; then node 2
// does not relay node 3's broadcasts (its ARP requests) to node 1 until the
// tables are computed again from settled samples.
TEST(P2PNetwork, MovedPeerIsFoundAgain) {
  BM_E2E_REQUIRE_NETNS();
  Net net("mv", 3);
  ASSERT_TRUE(net.Generate("p2p", 3, {}, nullptr));
  net.DirectLink(1, 2);
  net.DirectLink(2, 3);
  net.DirectLink(1, 3);
  for (int k = 1; k <= 3; k++) ASSERT_TRUE(net.Start(k));
  ASSERT_TRUE(PingUntil(net.ns(1), OverlayIP(3), 30)) << net.Logs();
  auto ep_of_3 = [&] {
    std::string d = net.Uapi(1);
    return d.find("endpoint=" + PubAddr(3) + ":5003") != std::string::npos;
  };
  ASSERT_FALSE(ep_of_3());

  net.Stop(3);
  YAML::Node c = YAML::LoadFile(net.ConfigPath(3));
  c["ListenPort"] = 5003;
  for (auto p : c["Peers"])
    if (p["NodeID"].as<int>() == 1) p["EndPoint"] = "";
  YAML::Emitter e;
  e << c;
  WriteFile(net.ConfigPath(3), e.c_str());
  ASSERT_TRUE(net.Start(3));

  bool found = false;
  for (int i = 0; i < 120 && !found; i++) {
    found = ep_of_3();
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(found) << net.Uapi(1) << net.Logs();
  // Through endpoint selection on one side or the other: node 1 tries the
  // endpoint node 2 announces for node 3, or node 3 the one it announces
  // for node 1 (and node 1 then learns node 3's address from its packets).
  std::string l1 = net.proc(1).Log(), l3 = net.proc(3).Log();
  EXPECT_TRUE(l1.find("Peer 3 : Add trylist(p2p) " + PubAddr(3) + ":5003") != std::string::npos ||
              l3.find("Peer 1 : Add trylist(p2p) " + PubEndpoint(1)) != std::string::npos)
      << net.Logs();
  EXPECT_TRUE(PingUntil(net.ns(1), OverlayIP(3), 45)) << net.Uapi(1) << net.Logs();
}

// A static network: node 1 knows node 2 by host name only (its own
// /etc/hosts in a private mount namespace).  When the name moves to
// another address, the endpoint reset resolves it again.
TEST(StaticNetwork, ResetEndpointResolvesTheNameAgain) {
  BM_E2E_REQUIRE_NETNS();
  Net net("rs", 2);
  std::string hosts = net.dir().File("hosts");
  WriteFile(hosts, "127.0.0.1 localhost\n10.99.0.2 nodeb\n");
  // Runs a command with `hosts` as its /etc/hosts, in a private mount
  // namespace (the machine's own file is never touched).
  std::string script = net.dir().File("with-hosts.sh");
  WriteFile(script, "mount --bind " + hosts + " /etc/hosts && exec \"$@\"\n");
  auto with_hosts = [&](const std::string& cmd) { return "unshare -m sh " + script + " " + cmd; };
  // Node 1 has no public endpoint, so node 2 never calls it: only node 1's
  // own resolution can find node 2 again.
  auto endpoint = [](int k) { return k == 2 ? std::string("nodeb:4002") : std::string(); };
  ASSERT_TRUE(net.Generate("static", 2, {}, nullptr, endpoint, with_hosts));
  net.DirectLink(1, 2);
  // Node 2's second address, 10.99.0.12.
  net.ns(2).Exec("ip addr add 10.99.0.12/32 dev lo");
  net.ns(1).Exec("ip route add 10.99.0.12/32 dev l2 src 10.99.0.1");
  ASSERT_TRUE(net.Start(1, with_hosts));
  ASSERT_TRUE(net.Start(2));
  ASSERT_TRUE(PingUntil(net.ns(1), OverlayIP(2), 30)) << net.Logs();
  EXPECT_NE(net.Uapi(1).find("endpoint=10.99.0.2:4002"), std::string::npos);

  // The old address goes away; the name now points at the new one.
  // (Removing the address also drops the route that used it as source.)
  net.ns(2).Exec("ip addr del " + PubAddr(2) + "/32 dev lo && ip route replace " + PubAddr(1) +
                 "/32 dev l1 src 10.99.0.12");
  WriteFile(hosts, "127.0.0.1 localhost\n10.99.0.12 nodeb\n");
  bool moved = false;
  for (int i = 0; i < 60 && !moved; i++) {
    moved = net.Uapi(1).find("endpoint=10.99.0.12:4002") != std::string::npos;
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(moved) << net.Uapi(1) << net.Logs();
  EXPECT_TRUE(PingUntil(net.ns(1), OverlayIP(2), 20)) << net.Logs();
}

}  // namespace
}  // namespace bm::e2e
