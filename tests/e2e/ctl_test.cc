// brindlemarctl against real nodes and real generated files, and the debug
// listener of a running edge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_util.h"

namespace bm::e2e {
namespace {

// Single quotes keep spaces and shell characters literal; the text itself must hold no single
// quote.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Fills in the first "%s": "./out-%s" with "p2p" gives "./out-p2p", the directory Generate lists.
// The text must contain a "%s", since replace throws when find returns npos.
std::string WithOutDir(std::string text, const std::string& name) {
  return text.replace(text.find("%s"), 2, name);
}

// Runs brindlemarctl; standard error is dropped unless `with_stderr`.
int Ctl(const std::string& args, std::string* out, bool with_stderr = false) {
  // Sh merges standard error into the output, but this redirection sits inside its subshell and
  // takes effect first, so JSON and key output stays free of messages. Sh appends to `out`, which
  // is why the tests clear a string before using it again.
  return Sh(Quote(CtlBinary()) + " " + args + (with_stderr ? "" : " 2>/dev/null"), out);
}

// Pings from A to C pass through B, which gives B a handshake and traffic in both directions with
// each neighbour. The same node is then read in four ways: text, JSON, metrics and status.
TEST(CtlShow, RelayingNodeShowsBothPeersWithTraffic) {
  BM_E2E_REQUIRE_NETNS();
  LineNetwork net("ct");
  // B's debug listener on a bare port: loopback of B's namespace only.
  net.spec(1).extra_args = {"-pprof", ":9090"};
  ASSERT_TRUE(net.Start());
  ASSERT_TRUE(PingUntil(net.ns(0), OverlayIP(3), 20));
  // PingUntil only proves that the path works; these three pings add traffic for the counters
  // checked below.
  ASSERT_TRUE(net.ns(0).Exec("ping -c 3 -i 0.2 -W 2 " + OverlayIP(3)) == 0);

  // Edge puts its socket in a directory of its own, named after the node, while nodeB.yaml lies
  // one level up. Hence the separate --uapi-dir and --config-dir.
  const std::string uapi_dir = net.dir().File("uapi-nodeB");
  // The edge file is found through the node name in the directory given.
  std::string text;
  ASSERT_EQ(
      Ctl("--uapi-dir " + Quote(uapi_dir) + " show nodeB --config-dir " + Quote(net.dir().path()),
          &text, true),
      0)
      << text;
  EXPECT_NE(text.find("node nodeB (ID 2)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\npeer 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\npeer 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("endpoint: " + std::string(LineNetwork::kA) + ":3000"), std::string::npos)
      << text;
  EXPECT_NE(text.find("endpoint: " + std::string(LineNetwork::kC) + ":3000"), std::string::npos)
      << text;
  // Holds only because the pings above needed a completed handshake on both of B's links.
  EXPECT_EQ(text.find("latest handshake: never"), std::string::npos) << text;
  // The text form must not print the private key or even a label for it.
  EXPECT_EQ(text.find("private"), std::string::npos) << text;

  std::string js;
  ASSERT_EQ(Ctl("--uapi-dir " + Quote(uapi_dir) + " show --json --config " +
                    Quote(net.dir().File("nodeB.yaml")),
                &js),
            0)
      << js;
  // With exceptions turned off, bad JSON gives a discarded value that the next line can report
  // together with the raw text.
  auto j = nlohmann::json::parse(js, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << js;
  EXPECT_EQ(j["node"], "nodeB");
  EXPECT_EQ(j["id"], 2);
  EXPECT_EQ(j["listen_port"], 3000);
  // ASSERT, because the loop indexes both peers.
  ASSERT_EQ(j["peers"].size(), 2u) << js;
  // Peers are expected in order of ID: entry 0 is node 1, whose key is in spec 0, and entry 1 is
  // node 3, whose key is in spec 2.
  for (int i = 0; i < 2; ++i) {
    const auto& p = j["peers"][i];
    EXPECT_EQ(p["id"], i == 0 ? 1 : 3) << js;
    EXPECT_EQ(p["public_key"], net.spec(i == 0 ? 0 : 2).key.pub) << js;
    EXPECT_GT(p["tx_bytes"].get<uint64_t>(), 0u) << js;
    EXPECT_GT(p["rx_bytes"].get<uint64_t>(), 0u) << js;
    // Has to stop the test on null, since get<double> below throws on it.
    ASSERT_FALSE(p["last_handshake_age_seconds"].is_null()) << js;
    EXPECT_LT(p["last_handshake_age_seconds"].get<double>(), 120) << js;
  }

  // Every socket of the directory when no name is given: an array.
  js.clear();
  ASSERT_EQ(Ctl("--uapi-dir " + Quote(uapi_dir) + " show --json", &js), 0) << js;
  auto arr = nlohmann::json::parse(js, nullptr, false);
  ASSERT_TRUE(arr.is_array()) << js;
  // The directory belongs to B alone, so exactly one socket is found although three edges are
  // running.
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_TRUE(arr[0]["id"].is_null()) << "no edge file in the default directory";

  // Metrics and status from B's debug listener, on its loopback.
  EXPECT_TRUE(net.edge(1).proc().WaitForLog("127.0.0.1:9090 (loopback only", 5))
      << net.edge(1).proc().Log();
  std::string metrics;
  // curl has to run inside B's namespace, because each namespace has its own loopback. With -f an
  // HTTP error becomes a nonzero exit status.
  ASSERT_EQ(net.ns(1).Exec("curl -sf http://127.0.0.1:9090/metrics", &metrics), 0) << metrics;
  // Entries ending in " 1" pin the value. Those that stop after the labels or a space only require
  // the series to exist, as its value depends on timing.
  for (const char* want :
       {"brindlemar_up{node=\"nodeB\",id=\"2\"} 1",
        "brindlemar_peer_sent_bytes_total{node=\"nodeB\",id=\"2\",peer=\"1\"",
        "brindlemar_peer_received_bytes_total{node=\"nodeB\",id=\"2\",peer=\"3\"",
        "brindlemar_peer_sent_packets_total{node=\"nodeB\",id=\"2\",peer=\"1\"",
        "brindlemar_peer_received_packets_total{node=\"nodeB\",id=\"2\",peer=\"3\"",
        "brindlemar_relayed_packets_total{node=\"nodeB\",id=\"2\"} ",
        "brindlemar_peer_last_handshake_age_seconds{",
        "brindlemar_dropped_packets_total{node=\"nodeB\",id=\"2\",reason=\"decrypt_failed\"} ",
        "brindlemar_route_next_hop{node=\"nodeB\",id=\"2\",destination=\"3\","
        "next_hop=\"3\"} 1"}) {
    EXPECT_NE(metrics.find(want), std::string::npos) << want << "\n" << metrics;
  }
  std::string status;
  ASSERT_EQ(net.ns(1).Exec("curl -sf http://127.0.0.1:9090/status", &status), 0) << status;
  auto sj = nlohmann::json::parse(status, nullptr, false);
  ASSERT_FALSE(sj.is_discarded()) << status;
  EXPECT_EQ(sj["nodes"][0]["peers"].size(), 2u) << status;
  // B relays A's traffic to C: its relay counter and per-peer packets move.
  EXPECT_GT(sj["nodes"][0]["relayed"].get<uint64_t>(), 0u) << status;
  EXPECT_GT(sj["nodes"][0]["peers"][0]["rx_packets"].get<uint64_t>(), 0u) << status;
  std::string maps;
  // This path must not be served: -f turns the HTTP error into the nonzero status expected here.
  EXPECT_NE(net.ns(1).Exec("curl -sf http://127.0.0.1:9090/debug/pprof/maps", &maps), 0);
  // Not reachable from A over the underlay.
  std::string far;
  // kB1 is B's address on its link to A. The 2 second limit keeps the test from hanging if the
  // packets are dropped without an answer.
  EXPECT_NE(net.ns(0).Exec(
                "curl -sf -m 2 http://" + std::string(LineNetwork::kB1) + ":9090/metrics", &far),
            0)
      << far;
}

// Tells two kinds of failure apart by exit status: 1 when a valid command cannot do its work, 2
// when the command itself is unknown. The fresh directory guarantees that no socket exists.
TEST(CtlShow, ClearErrors) {
  TempDir dir;
  std::string out;
  EXPECT_EQ(Ctl("--uapi-dir " + Quote(dir.path()) + " show nosuch", &out, true), 1);
  EXPECT_NE(out.find("no control socket " + dir.File("nosuch.sock")), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(Ctl("--uapi-dir " + Quote(dir.path()) + " show", &out, true), 1);
  EXPECT_NE(out.find("no control sockets in"), std::string::npos) << out;
  out.clear();
  // A name holding path separators has to be refused as a name, before it is looked up as a
  // socket.
  EXPECT_EQ(Ctl("show ../etc/passwd", &out, true), 1);
  EXPECT_NE(out.find("not a node name"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(Ctl("frobnicate", &out, true), 2);
  EXPECT_NE(out.find("unknown command"), std::string::npos) << out;
}

TEST(CtlKeys, GenkeyPubkeyGenpsk) {
  TempDir dir;
  std::string key, pub, psk, again;
  ASSERT_EQ(Ctl("genkey", &key), 0);
  // 32 bytes make 44 characters of padded base64, and the newline is the 45th.
  ASSERT_EQ(key.size(), 45u) << key;
  // The file keeps the newline that genkey printed, so pubkey has to accept it.
  WriteFile(dir.File("k"), key);
  ASSERT_EQ(Ctl("pubkey < " + Quote(dir.File("k")), &pub), 0) << pub;
  ASSERT_EQ(pub.size(), 45u) << pub;
  ASSERT_EQ(Ctl("pubkey < " + Quote(dir.File("k")), &again), 0);
  EXPECT_EQ(pub, again);
  ASSERT_EQ(Ctl("genpsk", &psk), 0);
  EXPECT_EQ(psk.size(), 45u);
  std::string err;
  EXPECT_EQ(Ctl("pubkey < /dev/null", &err, true), 1);
  EXPECT_NE(err.find("no private key"), std::string::npos) << err;
}

// Runs the generator of `cfgmode` on `input` in `dir`; the files it wrote.
std::vector<std::string> Generate(const TempDir& dir, const std::string& cfgmode,
                                  const std::string& input) {
  // The full path is needed because the command below changes directory before it opens the file.
  const std::string in = dir.File(cfgmode + "-input.yaml");
  WriteFile(in, input);
  std::string out;
  // The inputs name a relative output directory such as ./out-super, so the generator has to run
  // inside `dir` for its files to land there.
  EXPECT_EQ(Sh("cd " + Quote(dir.path()) + " && " + Quote(Binary()) + " -mode gencfg -cfgmode " +
                   cfgmode + " -config " + Quote(in),
               &out),
            0)
      << out;
  std::string list;
  Sh("ls " + Quote(dir.File("out-" + cfgmode)), &list);
  std::vector<std::string> files;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t nl = list.find('\n', pos);
    // Covers a last name without a newline; without it pos would wrap round to 0 and the loop
    // would start again.
    if (nl == std::string::npos) nl = list.size();
    if (nl > pos) files.push_back(dir.File("out-" + cfgmode + "/" + list.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return files;
}

// Nodes 1 and 3 have no finite distance to each other, so the shortest path between them runs
// through node 2 at 0.5 + 0.5 = 1.
constexpr char kNMInput[] = R"(Config output dir: ./out-%s
ConfigTemplate for edge node: ""
Network name: demo
Edge Node:
  MacAddress prefix: ""
  IPv4 range: 10.144.0.0/24
  IPv6 range: ""
  IPv6 LL range: ""
Edge Nodes:
  1:
    Endpoint(optional): 192.0.2.1:3000
  2:
    Endpoint(optional): 192.0.2.2:3000
  3:
    Endpoint(optional): 192.0.2.3:3000
Distance matrix for all nodes: |-
  X 1 2 3
  1 0 0.5 Inf
  2 0.5 0 0.5
  3 Inf 0.5 0
)";

// "[1~3,5]" stands for nodes 1, 2, 3 and 5. Four edge files and one super node file make the 5
// that the test below expects.
constexpr char kSMInput[] = R"(Config output dir: ./out-super
ConfigTemplate for super node: ""
ConfigTemplate for edge node: ""
Network name: demo
Super Node:
  Listen port: 3000
  EdgeAPI prefix: /bm_api
  Endpoint(IPv4)(optional): 192.0.2.1
  Endpoint(IPv6)(optional): "[2001:db8::1]"
  Endpoint(EdgeAPI): http://192.0.2.1:3000/bm_api
Edge Node:
  Node IDs: "[1~3,5]"
  MacAddress prefix: ""
  IPv4 range: 10.0.0.0/24
  IPv6 range: ""
  IPv6 LL range: ""
)";

TEST(CtlCheck, EveryGeneratedFileIsClean) {
  TempDir dir;
  struct {
    const char* cfgmode;
    std::string input;
    size_t files;
  } cases[] = {
      {"static", WithOutDir(kNMInput, "static"), 3},
      {"p2p", WithOutDir(kNMInput, "p2p"), 3},
      {"super", kSMInput, 5},
  };
  for (const auto& c : cases) {
    std::vector<std::string> files = Generate(dir, c.cfgmode, c.input);
    EXPECT_EQ(files.size(), c.files) << c.cfgmode;
    for (const std::string& f : files) {
      std::string out;
      EXPECT_EQ(Ctl("check " + Quote(f), &out, true), 0) << f << "\n" << out;
      // Stricter than the exit status: warnings leave that at 0, but they would show up here.
      EXPECT_EQ(out, "") << f;
    }
  }
}

TEST(CtlCheck, ProblemsNameFileLineAndKey) {
  TempDir dir;
  const std::string bad = dir.File("bad.yaml");
  std::string base;
  Sh(Quote(Binary()) + " -mode edge -example", &base);
  // The example's own private key, and a misspelt key on line 1.
  WriteFile(bad, "ListenPrt: 3000\n" + base);
  Sh("chmod 600 " + Quote(bad));
  std::string out;
  // The status of 1 comes from the private key, not from the misspelt name: the second half swaps
  // only the key and gets 0.
  EXPECT_EQ(Ctl("check " + Quote(bad), &out, true), 1) << out;
  EXPECT_NE(out.find(bad + ":1: ListenPrt: warning:"), std::string::npos) << out;
  EXPECT_NE(out.find(": PrivKey: "), std::string::npos) << out;

  // Warnings alone do not fail the check.
  std::string key;
  ASSERT_EQ(Ctl("genkey", &key), 0);
  // Drops the newline, which would otherwise break the sed expression in two.
  key.pop_back();
  const std::string warn_only = dir.File("warn.yaml");
  WriteFile(warn_only, "ListenPrt: 3000\n" + base);
  // The bar serves as sed's delimiter because a base64 key may contain a slash.
  Sh("sed -i 's|^PrivKey: .*|PrivKey: " + key + "|' " + Quote(warn_only) + " && chmod 600 " +
     Quote(warn_only));
  out.clear();
  EXPECT_EQ(Ctl("check --edge " + Quote(warn_only), &out, true), 0) << out;
  EXPECT_NE(out.find("ListenPrt: warning:"), std::string::npos) << out;

  out.clear();
  EXPECT_EQ(Ctl("check " + Quote(dir.File("absent.yaml")), &out, true), 1);
  EXPECT_NE(out.find("absent.yaml"), std::string::npos) << out;
}

}  // namespace
}  // namespace bm::e2e
