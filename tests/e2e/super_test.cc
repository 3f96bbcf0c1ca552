// A super node and three edges in network namespaces, from files made by
// `-mode gencfg -cfgmode super`: registration, peer lists, handshakes
// between the edges, pings and TCP over the overlay, the management API
// (add, update, delete) and a restart of the super node that the edges
// survive.
//
//   edge1 (IPv4+IPv6) ---+
//   edge2 (IPv4+IPv6) ---+-- br0 in the hub namespace: super node
//   edge3 (IPv6 only) ---+       10.77.0.1/24, fd77::1/64
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/config.h"
#include "e2e_util.h"
#include "wire/api.h"

namespace bm::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPort = 23500;

std::string HubIP6() { return "fd77::1"; }
std::string EdgeIP4(int i) { return "10.77.0." + std::to_string(10 + i); }
std::string EdgeIP6(int i) { return "fd77::" + std::to_string(10 + i); }
// The overlay address node `id` gets from the generated 10.78.0.0/24.
std::string Overlay(int id) { return "10.78.0." + std::to_string(id); }

std::string UrlEncodeForTest(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char b[4];
      snprintf(b, sizeof(b), "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// The lines of `log` worth showing when something failed.
std::string Interesting(const std::string& log) {
  std::string out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find("Control:") != std::string::npos || line.find("ERROR") != std::string::npos) {
      out += line.substr(0, 300) + "\n";
    }
    start = end + 1;
  }
  return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
}

bool WaitUntil(double timeout_s, const std::function<bool()>& f) {
  auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Where the edges sit.
enum class Layout {
  // All on one bridge with the super node (edge 3 on IPv6 only).
  kBridge,
  // IPv4 only, on two bridges of the hub that it does not route between:
  // edges 1 and 2 on br0 (10.77.0.0/24), edges 2 and 3 on br1
  // (10.79.0.0/24).  Edges 1 and 3 reach each other only through a delay
  // relay in the hub (10.77.0.1:7001 <-> 10.79.0.1:7002), whose far side
  // each of them advertises as an additional local endpoint; edge 2
  // advertises its br1 address to edge 3.
  //
  //   edge1 --br0-- edge2 --br1-- edge3
  //     \____ relay (hub) _______/
  kTriangle,
};

class SuperNetwork {
 public:
  explicit SuperNetwork(Layout layout = Layout::kBridge) : layout_(layout), hub_("hub") {
    hub_.Exec("ip link add br0 type bridge && ip link set br0 up");
    hub_.Exec("ip addr add 10.77.0.1/24 dev br0 && ip addr add " + HubIP6() + "/64 dev br0 nodad");
    if (layout == Layout::kTriangle) {
      hub_.Exec("ip link add br1 type bridge && ip link set br1 up");
      hub_.Exec("ip addr add 10.79.0.1/24 dev br1");
      for (int i = 1; i <= 3; ++i) ns_[i] = std::make_unique<Netns>("st" + std::to_string(i));
      Attach(1, "br0", "eth0", "10.77.0.11");
      Attach(2, "br0", "eth0", "10.77.0.12");
      Attach(2, "br1", "eth1", "10.79.0.12");
      Attach(3, "br1", "eth0", "10.79.0.13");
      // Edges 1 and 3 reach the hub's other address (the relay's far side,
      // which they advertise), and their datagrams to each other's own
      // addresses die in the hub.
      hub_.Exec("sysctl -qw net.ipv4.ip_forward=0");
      ns_[1]->Exec("ip route add default via 10.77.0.1");
      ns_[3]->Exec("ip route add default via 10.79.0.1");
      return;
    }
    for (int i = 1; i <= 4; ++i) AddEdgeNamespace(i);
  }

  // A veth from edge i's interface `edge_if` with `addr`/24 to `bridge`.
  void Attach(int i, const std::string& bridge, const std::string& edge_if,
              const std::string& addr) {
    std::string hub_if = bridge.substr(2) + "e" + std::to_string(i);
    Sh("ip link add " + hub_if + " netns " + hub_.name() + " type veth peer name " + edge_if +
       " netns " + ns_[i]->name());
    hub_.Exec("ip link set " + hub_if + " master " + bridge + " && ip link set " + hub_if + " up");
    ns_[i]->Exec("ip addr add " + addr + "/24 dev " + edge_if + " && ip link set " + edge_if +
                 " up");
  }

  // Namespace of edge i, joined to the hub's bridge.  Edge 3 gets no IPv4.
  void AddEdgeNamespace(int i) {
    ns_[i] = std::make_unique<Netns>("se" + std::to_string(i));
    std::string hub_if = "h" + std::to_string(i), edge_if = "eth0";
    Sh("ip link add " + hub_if + " netns " + hub_.name() + " type veth peer name " + edge_if +
       " netns " + ns_[i]->name());
    hub_.Exec("ip link set " + hub_if + " master br0 && ip link set " + hub_if + " up");
    if (i != 3) ns_[i]->Exec("ip addr add " + EdgeIP4(i) + "/24 dev eth0");
    ns_[i]->Exec("ip addr add " + EdgeIP6(i) + "/64 dev eth0 nodad && ip link set eth0 up");
  }

  // A self-made certificate for the hub's addresses (and loopback, for the
  // test's own requests), written to `name`.pem and `name`.key.
  std::string MakeCertificate(const std::string& name) {
    std::string cert = dir_.File(name + ".pem"), key = dir_.File(name + ".key");
    std::string out;
    EXPECT_EQ(Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                     " -days 1 -subj /CN=bm-super -addext subjectAltName=IP:10.77.0.1,IP:" +
                     HubIP6() + ",IP:127.0.0.1 2>&1",
                 &out),
              0)
        << out;
    return cert;
  }

  // Generates the files for edges 1..3 and adapts them for the test.  With
  // `https` the super node serves both APIs over TLS with a certificate
  // made here, which the edges trust through EdgeAPICAFile.
  void Generate(bool https = false) {
    https_ = https;
    if (https) ca_ = MakeCertificate("super");
    WriteFile(dir_.File("in.yaml"),
              "Config output dir: out\n"
              "ConfigTemplate for super node: \"\"\n"
              "ConfigTemplate for edge node: \"\"\n"
              "Network name: e2e\n"
              "Super Node:\n"
              "  Listen port: " +
                  std::to_string(kPort) +
                  "\n"
                  "  EdgeAPI prefix: /bm_api\n"
                  "  Endpoint(IPv4)(optional): 10.77.0.1\n"
                  "  Endpoint(IPv6)(optional): \"[" +
                  HubIP6() +
                  "]\"\n"
                  "  Endpoint(EdgeAPI): " +
                  Scheme() + "://10.77.0.1:" + std::to_string(kPort) +
                  "/bm_api\n"
                  "Edge Node:\n"
                  "  Node IDs: \"[1~3]\"\n"
                  "  MacAddress prefix: \"\"\n"
                  "  IPv4 range: 10.78.0.0/24\n"
                  "  IPv6 range: \"\"\n"
                  "  IPv6 LL range: \"\"\n");
    std::string out;
    ASSERT_EQ(Sh(Binary() + " -mode gencfg -cfgmode super -config " + dir_.File("in.yaml"), &out),
              0)
        << out;
    // Quick timers, so the test does not wait for minutes.
    super_path_ = dir_.File("out/e2e_super.yaml");
    SuperConfig s;
    ASSERT_TRUE(ReadYaml(super_path_, &s).ok());
    s.LogLevel.LogLevel = "verbose";
    s.RePushConfigInterval = 5;
    s.HttpPostInterval = 2;
    s.PeerAliveTimeout = 10;
    s.SendPingInterval = 1;
    s.GraphRecalculateSetting.TimeoutCheckInterval = 1;
    s.GraphRecalculateSetting.RecalculateCoolDown = 1;
    // The routes of the triangle differ by one node's cost (10 ms): a
    // tolerance below that lets every measured change count.
    if (layout_ == Layout::kTriangle) s.GraphRecalculateSetting.JitterTolerance = 2;
    if (https) {
      s.HttpsCertFile = ca_;
      s.HttpsKeyFile = dir_.File("super.key");
    }
    ASSERT_TRUE(WriteSuperConfig(super_path_, s).ok());
    passwords_ = s.Passwords;
    for (int i = 1; i <= 3; ++i) {
      std::string p = dir_.File("out/e2e_edge" + std::to_string(i) + ".yaml");
      EdgeConfig e;
      ASSERT_TRUE(ReadYaml(p, &e).ok());
      AdaptEdge(&e, i);
      ASSERT_TRUE(WriteEdgeConfig(p, e).ok());
      edge_path_[i] = p;
    }
  }

  void AdaptEdge(EdgeConfig* e, int i) {
    e->Interface.Name = "bm" + std::to_string(i);
    e->LogLevel.LogLevel = "verbose";
    e->LogLevel.LogControl = true;
    e->DynamicRoute.NTPConfig.UseNTP = false;
    e->DynamicRoute.SuperNode.SuperNodeInfoTimeout = 30;
    if (https_) e->DynamicRoute.SuperNode.EdgeAPICAFile = ca_;
    if (layout_ == Layout::kTriangle) {
      SuperInfo& sn = e->DynamicRoute.SuperNode;
      e->DisableAf.IPv6 = true;
      e->ListenPort = 23600 + i;  // known to the relay (each in its own namespace)
      sn.EndpointV6 = "";
      const std::string hub = i == 3 ? "10.79.0.1" : "10.77.0.1";
      sn.EndpointV4 = hub + ":" + std::to_string(kPort);
      sn.EndpointEdgeAPIUrl = Scheme() + "://" + hub + ":" + std::to_string(kPort) + "/bm_api";
      // The relay side the other end of the relayed link can reach.
      if (i == 1) sn.AdditionalLocalIP = {"10.79.0.1:7002"};
      if (i == 2) sn.AdditionalLocalIP = {"10.79.0.12:" + std::to_string(e->ListenPort)};
      if (i == 3) sn.AdditionalLocalIP = {"10.77.0.1:7001"};
      return;
    }
    if (i == 3) {
      e->DisableAf.IPv4 = true;
      e->DynamicRoute.SuperNode.EndpointV4 = "";
      e->DynamicRoute.SuperNode.EndpointEdgeAPIUrl =
          Scheme() + "://[" + HubIP6() + "]:" + std::to_string(kPort) + "/bm_api";
    }
  }

  void StartSuper(const std::string& tag) {
    super_ = std::make_unique<Process>(
        hub_.name(),
        std::vector<std::string>{Binary(), "-mode", "super", "-config", super_path_, "-no-uapi"},
        std::map<std::string, std::string>{}, dir_.File("super-" + tag + ".log"));
  }
  void StartEdge(int i) {
    edge_[i] = std::make_unique<Process>(
        ns_[i]->name(),
        std::vector<std::string>{Binary(), "-mode", "edge", "-config", edge_path_[i], "-no-uapi"},
        std::map<std::string, std::string>{},
        dir_.File("edge" + std::to_string(i) + "-" + std::to_string(starts_[i]++) + ".log"));
  }

  // A request to the HTTP API from inside the hub; returns "status body".
  std::string Http(const std::string& path_query, const std::string& form = "") {
    // Netns::Exec quotes the command with single quotes.
    std::string cmd = "curl -s -m 5 -w \" %{http_code}\" ";
    if (https_) cmd += "--cacert " + ca_ + " ";
    if (!form.empty()) cmd += "--data \"" + form + "\" ";
    cmd +=
        "\"" + Scheme() + "://127.0.0.1:" + std::to_string(kPort) + "/bm_api" + path_query + "\"";
    std::string out;
    hub_.Exec(cmd, &out);
    size_t sp = out.rfind(' ');
    return sp == std::string::npos ? out : out.substr(sp + 1) + " " + out.substr(0, sp);
  }
  std::string State() { return Http("/manage/super/state?Password=" + passwords_.ShowState); }
  // Whether every listed edge has registered since the super node started.
  bool Registered(std::initializer_list<int> ids) {
    std::string s = State();
    for (int id : ids) {
      std::string key = "\"" + std::to_string(id) + "\":{\"LastSeen\":\"";
      size_t at = s.find(key);
      if (at == std::string::npos || s.compare(at + key.size(), 4, "0001") == 0) return false;
    }
    return true;
  }

  std::string Scheme() const { return https_ ? "https" : "http"; }

  // The listen port in edge i's file.
  int EdgePort(int i) {
    EdgeConfig e;
    EXPECT_TRUE(ReadYaml(edge_path_[i], &e).ok());
    return static_cast<int>(e.ListenPort);
  }

  // The next-hop table edge i downloaded last (empty when none yet).
  NextHopTable LastTable(int i) {
    const std::string mark = "Control: Download NhTable result :";
    std::string log = edge_[i]->Log();
    size_t at = log.rfind(mark);
    if (at == std::string::npos) return {};
    at += mark.size();
    auto t = ParseNextHopTable(log.substr(at, log.find('\n', at) - at));
    return t.ok() ? *t : NextHopTable{};
  }
  // Whether the last table edge i downloaded sends src's traffic for dst
  // to `hop`.
  bool Routes(int i, Vertex src, Vertex dst, Vertex hop) {
    NextHopTable t = LastTable(i);
    return t.count(src) && t[src].count(dst) && t[src][dst] == hop;
  }

  const Layout layout_;
  Netns hub_;
  TempDir dir_;
  bool https_ = false;
  std::string ca_;  // the super node's certificate (https)
  std::unique_ptr<Netns> ns_[5];
  std::string super_path_, edge_path_[5];
  Passwords passwords_;
  std::unique_ptr<Process> super_, edge_[5];
  int starts_[5] = {0, 0, 0, 0, 0};
};

TEST(SuperE2E, RegistrationTablesTrafficManagementAndRestart) {
  BM_E2E_REQUIRE_NETNS();
  SuperNetwork net;
  ASSERT_NO_FATAL_FAILURE(net.Generate());
  net.StartSuper("a");
  ASSERT_TRUE(WaitUntil(10, [&] { return net.State().rfind("200 ", 0) == 0; })) << net.State();
  for (int i = 1; i <= 3; ++i) net.StartEdge(i);

  // Registration and the three downloads.
  ASSERT_TRUE(WaitUntil(30,
                        [&] {
                          return net.Registered({1, 2, 3});
                        }))
      << net.State() << "\n"
      << net.super_->Log();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(net.edge_[i]->WaitForLog("Control: Download SuperParams result", 20))
        << Interesting(net.edge_[i]->Log());
    EXPECT_TRUE(net.edge_[i]->WaitForLog("Control: Download peerinfo result", 20));
  }

  ASSERT_FALSE(::testing::Test::HasFailure()) << "the edges did not get their data sets";

  // Traffic between every pair, the IPv6-only edge included.
  EXPECT_TRUE(PingUntil(*net.ns_[1], Overlay(2), 60)) << net.edge_[1]->Log();
  EXPECT_TRUE(PingUntil(*net.ns_[1], Overlay(3), 60)) << net.edge_[3]->Log();
  EXPECT_TRUE(PingUntil(*net.ns_[3], Overlay(2), 60));
  // Reports reached the super node and produced a table the edges took.
  EXPECT_TRUE(net.edge_[1]->WaitForLog("Control: Download NhTable result", 40))
      << net.State() << net.edge_[1]->Log();
  EXPECT_TRUE(net.edge_[1]->WaitForLog("Control: Post result OK", 20))
      << Interesting(net.edge_[1]->Log());
  // TCP across the overlay.
  net.ns_[2]->Exec("iperf3 -s -1 -D -B " + Overlay(2) + " -p 5201");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string iperf;
  EXPECT_EQ(net.ns_[1]->Exec("iperf3 -c " + Overlay(2) + " -p 5201 -t 1 -J", &iperf), 0) << iperf;

  // Management: add edge 4 and run it from the returned file.
  KeyPair k4 = NewKeyPair();
  std::string added = net.Http(
      "/manage/peer/add?Password=" + net.passwords_.AddPeer,
      "NodeID=4&Name=e2e4&AdditionalCost=0&SkipLocalIP=false&PubKey=" + UrlEncodeForTest(k4.pub));
  ASSERT_EQ(added.rfind("200 ", 0), 0u) << added;
  EdgeConfig e4;
  ASSERT_TRUE(ParseYaml(added.substr(4), &e4).ok()) << added;
  EdgeConfig e1;
  ASSERT_TRUE(ReadYaml(net.edge_path_[1], &e1).ok());
  e4.PrivKey = k4.priv;
  e4.DynamicRoute.SuperNode = e1.DynamicRoute.SuperNode;
  e4.DynamicRoute.SuperNode.PSKey = "";
  e4.Interface = e1.Interface;
  e4.Interface.Name = "bm4";
  net.AdaptEdge(&e4, 4);
  net.edge_path_[4] = net.dir_.File("edge4.yaml");
  ASSERT_TRUE(WriteEdgeConfig(net.edge_path_[4], e4).ok());
  net.StartEdge(4);
  EXPECT_TRUE(PingUntil(*net.ns_[4], Overlay(1), 60)) << net.edge_[4]->Log();

  // Update: a new ping interval reaches the edges.
  std::string upd =
      net.Http("/manage/super/update?Password=" + net.passwords_.UpdateSuper, "SendPingInterval=2");
  EXPECT_EQ(upd, "200 Supernode: updated following values:\nSendPingInterval = 2\n");
  EXPECT_TRUE(WaitUntil(20, [&] {
    return net.edge_[2]->Log().find("\"SendPingInterval\":2.0") != std::string::npos;
  })) << net.edge_[2]->Log();
  std::string pu =
      net.Http("/manage/peer/update?Password=" + net.passwords_.UpdatePeer + "&NodeID=2",
               "AdditionalCost=5");
  EXPECT_EQ(pu.rfind("200 NodeID: 2 updated", 0), 0u) << pu;

  // Delete edge 4: it stops with status 0 and says why.
  std::string del = net.Http("/manage/peer/del?Password=" + net.passwords_.DelPeer + "&NodeID=4");
  EXPECT_EQ(del, "200 NodeID: 4 deleted.");
  EXPECT_EQ(net.edge_[4]->Wait(20), 0) << Interesting(net.edge_[4]->Log());
  EXPECT_NE(net.edge_[4]->Log().find("Shutdown: You've been removed from supernode."),
            std::string::npos);
  SuperConfig back;
  ASSERT_TRUE(ReadYaml(net.super_path_, &back).ok());
  EXPECT_EQ(back.Peers.size(), 3u);
  EXPECT_EQ(back.SendPingInterval, 2);

  // Restart of the super node: the edges register again and keep talking.
  net.super_->Signal(SIGTERM);
  EXPECT_EQ(net.super_->Wait(20), 0) << net.super_->Log();
  net.StartSuper("b");
  ASSERT_TRUE(WaitUntil(40, [&] { return net.Registered({1, 2, 3}); })) << net.State();
  EXPECT_TRUE(WaitUntil(40, [&] {
    return net.edge_[1]->Log().rfind("Control: Download peerinfo result") != std::string::npos;
  }));
  EXPECT_TRUE(PingUntil(*net.ns_[1], Overlay(3), 60));
  EXPECT_TRUE(PingUntil(*net.ns_[2], Overlay(1), 60));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(net.edge_[i]->Running()) << i;
}

// Latencies measured through a delay relay decide the routes: edges 1 and
// 3 first talk directly (through the relay, without delay); once the relay
// delays that link, the super node computes a table that sends their
// traffic through edge 2, the edges download and install it and the
// traffic leaves the slow link; when the delay goes, the direct route
// comes back.
TEST(SuperE2E, LatencyChangeMovesRoutes) {
  BM_E2E_REQUIRE_NETNS();
  SuperNetwork net(Layout::kTriangle);
  ASSERT_NO_FATAL_FAILURE(net.Generate());
  ImpairRelay relay(net.hub_, net.dir_, "relay13", "10.77.0.1:7001",
                    "10.77.0.11:" + std::to_string(net.EdgePort(1)), "10.79.0.1:7002",
                    "10.79.0.13:" + std::to_string(net.EdgePort(3)));
  ASSERT_TRUE(relay.ready()) << relay.proc().Log();
  net.StartSuper("a");
  ASSERT_TRUE(WaitUntil(10, [&] { return net.State().rfind("200 ", 0) == 0; })) << net.State();
  for (int i = 1; i <= 3; ++i) net.StartEdge(i);
  auto logs = [&] {
    std::string out = net.State() + "\nrelay: " + relay.Control("stats") + "\n";
    for (int i = 1; i <= 3; ++i)
      out += "edge" + std::to_string(i) + ":\n" + Interesting(net.edge_[i]->Log());
    return out;
  };
  ASSERT_TRUE(WaitUntil(30, [&] { return net.Registered({1, 2, 3}); })) << logs();
  ASSERT_TRUE(PingUntil(*net.ns_[1], Overlay(3), 60)) << logs();
  ASSERT_TRUE(PingUntil(*net.ns_[3], Overlay(2), 60)) << logs();

  // Frames of a burst of pings from 1 to 3 that crossed the relay.
  auto relayed_burst = [&] {
    long long before = relay.Counter("a2b_out");
    net.ns_[1]->Exec("ping -q -c 40 -i 0.05 -W 2 " + Overlay(3));
    return relay.Counter("a2b_out") - before;
  };

  // Without delay the direct link is the shortest.
  EXPECT_TRUE(WaitUntil(60, [&] { return net.Routes(1, 1, 3, 3) && net.Routes(3, 3, 1, 1); }))
      << logs();
  EXPECT_GE(relayed_burst(), 40) << logs();

  // A slow link: the route goes through edge 2 on both ends.
  ASSERT_EQ(relay.Control("delay-ms=150").rfind("stats", 0), 0u);
  EXPECT_TRUE(WaitUntil(90, [&] { return net.Routes(1, 1, 3, 2) && net.Routes(3, 3, 1, 2); }))
      << logs();
  EXPECT_LT(relayed_burst(), 20) << logs();  // the probes still cross it, the pings do not
  EXPECT_EQ(net.ns_[1]->Exec("ping -c 3 -i 0.2 -W 2 " + Overlay(3)), 0) << logs();

  // The delay goes: back to the direct link.
  ASSERT_EQ(relay.Control("delay-ms=0").rfind("stats", 0), 0u);
  EXPECT_TRUE(WaitUntil(90, [&] { return net.Routes(1, 1, 3, 3) && net.Routes(3, 3, 1, 1); }))
      << logs();
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(net.edge_[i]->Running()) << i;
}

// The edges talk to the super node over HTTPS, trusting its certificate
// through EdgeAPICAFile; an edge given another certificate as its CA
// refuses the super node and says why.
TEST(SuperE2E, EdgesUseTheEdgeAPIOverHttps) {
  BM_E2E_REQUIRE_NETNS();
  SuperNetwork net;
  ASSERT_NO_FATAL_FAILURE(net.Generate(/*https=*/true));
  std::string other = net.MakeCertificate("other");
  EdgeConfig e3;
  ASSERT_TRUE(ReadYaml(net.edge_path_[3], &e3).ok());
  ASSERT_EQ(e3.DynamicRoute.SuperNode.EndpointEdgeAPIUrl.rfind("https://[", 0), 0u);
  e3.DynamicRoute.SuperNode.EdgeAPICAFile = other;
  ASSERT_TRUE(WriteEdgeConfig(net.edge_path_[3], e3).ok());

  net.StartSuper("a");
  ASSERT_TRUE(WaitUntil(10, [&] { return net.State().rfind("200 ", 0) == 0; }))
      << net.State() << net.super_->Log();
  // Plain HTTP is not served on the TLS port.
  std::string plain;
  net.hub_.Exec("curl -s -m 5 -o /dev/null -w %{http_code} http://127.0.0.1:" +
                    std::to_string(kPort) + "/bm_api/manage/super/state",
                &plain);
  EXPECT_NE(plain, "200");
  for (int i = 1; i <= 3; ++i) net.StartEdge(i);

  // Downloads and posts over TLS; traffic follows.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_TRUE(net.edge_[i]->WaitForLog("Control: Download peerinfo result", 30))
        << Interesting(net.edge_[i]->Log());
    EXPECT_TRUE(net.edge_[i]->WaitForLog("Control: Post result OK", 30))
        << Interesting(net.edge_[i]->Log());
  }
  EXPECT_TRUE(PingUntil(*net.ns_[1], Overlay(2), 60)) << net.edge_[1]->Log();
  EXPECT_TRUE(net.edge_[1]->WaitForLog("Control: Download NhTable result", 40))
      << Interesting(net.edge_[1]->Log());

  // The edge that trusts another certificate registers (over the tunnel)
  // but refuses every HTTPS answer, naming the file it checked against (it
  // never learns a post interval, so it does not post).
  EXPECT_TRUE(net.edge_[3]->WaitForLog(
      "Control: Download PeerInfo: the server's certificate is not trusted by the CA file " + other,
      30))
      << Interesting(net.edge_[3]->Log());
  EXPECT_EQ(net.edge_[3]->Log().find("Control: Download peerinfo result"), std::string::npos);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(net.edge_[i]->Running()) << i;
}

}  // namespace
}  // namespace bm::e2e
