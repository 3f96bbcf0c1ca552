/*
 * Runs the generator end to end on small inputs and inspects what it leaves on disk and what it
 * reports. The fixture gives a test its own temporary directory; Run writes the input there and
 * calls GenNMCfg, and Load and OutFiles look at the "out" directory beside it. The cases cover
 * static and P2P mode, with and without a matrix or template, plus a table of inputs that must
 * fail. Since the generator refuses a directory that has entries, a test that runs it again for a
 * fresh result must remove "out" in between.
 */
#include "gencfg/gen_nm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/config.h"
#include "gencfg/example_conf.h"
#include "noise/keys.h"

namespace bm {
namespace {

namespace fs = std::filesystem;

class GenNM : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bm-gennm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the input file (output dir "out" beside it) and runs the generator.
  Status Run(const std::string& body, bool p2p, std::string* out = nullptr,
             const std::string& name = "net") {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the generator opens it. Giving it a name would leave the text in a buffer.
    std::ofstream(dir_ + "/in.yaml") << "Config output dir: out\nNetwork name: " << name << "\n"
                                     << body;
    std::string text;
    Status st = GenNMCfg(dir_ + "/in.yaml", p2p, false, &text);
    // Copied on failure as well, so a caller can see what was reported before the error.
    if (out) *out = text;
    return st;
  }

  EdgeConfig Load(const std::string& file) {
    Result<EdgeConfig> c = LoadEdgeConfig(dir_ + "/out/" + file);
    // A file that does not load is recorded as a failure and replaced by a default record, which
    // lets the remaining checks run.
    EXPECT_TRUE(c.ok()) << file << ": " << c.status().message();
    return c.ok() ? *c : EdgeConfig{};
  }

  std::vector<std::string> OutFiles() {
    std::vector<std::string> names;
    // A run can fail before it creates the directory; that counts as no files, where iterating
    // would throw.
    if (!fs::exists(dir_ + "/out")) return names;
    for (const auto& e : fs::directory_iterator(dir_ + "/out")) {
      names.push_back(e.path().filename());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// The result points into c.Peers and is valid as long as that list is neither changed nor
// destroyed. It is null when no peer has the ID.
const PeerInfo* FindPeer(const EdgeConfig& c, Vertex id) {
  for (const auto& p : c.Peers) {
    if (p.NodeID == id) return &p;
  }
  return nullptr;
}

// Node 1 alone has an endpoint, so the links are 1-2 and 1-3, and traffic between 2 and 3 has to
// pass through 1. Nodes 2 and 3 show two ways to leave an endpoint out: an empty mapping and an
// empty text.
TEST_F(GenNM, StaticWithoutMatrixLinksThroughTheReachableNode) {
  std::string out;
  Status st =
      Run("Edge Node:\n  MacAddress prefix: \"\"\n  IPv4 range: 10.9.0.0/24\n"
          "Edge Nodes:\n  1:\n    Endpoint(optional): 127.0.0.1:3456\n  2: {}\n"
          "  3:\n    Endpoint(optional): \"\"\n",
          false, &out);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(OutFiles(),
            (std::vector<std::string>{"net_edge1.yaml", "net_edge2.yaml", "net_edge3.yaml"}));
  // Without a matrix neither the table nor the paths are printed, just the written files.
  EXPECT_EQ(out, "out/net_edge1.yaml\nout/net_edge2.yaml\nout/net_edge3.yaml\n");

  EdgeConfig e1 = Load("net_edge1.yaml"), e2 = Load("net_edge2.yaml"), e3 = Load("net_edge3.yaml");
  EXPECT_EQ(e1.NodeID, 1);
  EXPECT_EQ(e1.NodeName, "net1");
  EXPECT_EQ(e1.ListenPort, 3456);
  EXPECT_EQ(e2.ListenPort, 0);
  ASSERT_EQ(e1.Peers.size(), 2u);
  ASSERT_EQ(e2.Peers.size(), 1u);
  ASSERT_EQ(e3.Peers.size(), 1u);
  const PeerInfo* p12 = FindPeer(e1, 2);
  const PeerInfo* p21 = FindPeer(e2, 1);
  // Asserted because the pointers are dereferenced below, and a missing peer would crash the test
  // program.
  ASSERT_TRUE(p12 && p21 && FindPeer(e1, 3) && FindPeer(e3, 1));
  EXPECT_EQ(p21->EndPoint, "127.0.0.1:3456");
  EXPECT_EQ(p21->PersistentKeepalive, 30u);  // 2 has no endpoint of its own
  EXPECT_EQ(p12->PersistentKeepalive, 0u);
  EXPECT_EQ(p12->EndPoint, "");
  EXPECT_TRUE(p12->Static);
  // Both ends of a link share one preshared key; different links differ.
  EXPECT_EQ(p12->PSKey, p21->PSKey);
  EXPECT_NE(p12->PSKey, FindPeer(e1, 3)->PSKey);
  EXPECT_EQ(p12->PSKey.size(), 44u);
  // A peer's public key matches that peer's own private key.
  EXPECT_EQ(NoisePrivateKey::FromBase64(e2.PrivKey)->PublicKey().ToBase64(), p12->PubKey);
  EXPECT_EQ(NoisePrivateKey::FromBase64(e1.PrivKey)->PublicKey().ToBase64(), p21->PubKey);

  // Static mode: the computed table, no P2P, no super node, no NTP servers.
  EXPECT_FALSE(e1.DynamicRoute.P2P.UseP2P);
  EXPECT_FALSE(e1.DynamicRoute.SuperNode.UseSuperNode);
  // Node 2's file holds the rows of other nodes too. Its own row sends traffic for 3 to node 1,
  // and row 1 delivers it to 3 directly.
  EXPECT_EQ(e2.NextHopTable.at(2).at(3), 1);
  EXPECT_EQ(e2.NextHopTable.at(1).at(3), 3);
  EXPECT_TRUE(e1.DynamicRoute.NTPConfig.Servers.empty());
  EXPECT_TRUE(e1.DynamicRoute.SuperNode.PubKeyV4.empty());
  EXPECT_TRUE(e1.DynamicRoute.SuperNode.EndpointEdgeAPIUrl.empty());
  // The built-in value stays, because the raise to 1000 is tied to P2P mode.
  EXPECT_EQ(e1.DynamicRoute.AdditionalCost, 10);
  EXPECT_EQ(e1.Interface.IPv4CIDR, "10.9.0.0/24");
  // A random unicast, locally administered prefix shared by all files.
  EXPECT_EQ(e1.Interface.MacAddrPrefix.size(), 11u);
  EXPECT_EQ(e1.Interface.MacAddrPrefix, e3.Interface.MacAddrPrefix);
  int first = std::stoi(e1.Interface.MacAddrPrefix.substr(0, 2), nullptr, 16);
  // Of the two lowest bits, bit 0 marks multicast and must be clear, and bit 1 marks a local
  // address and must be set. A first byte of 0x36 gives 2.
  EXPECT_EQ(first & 3, 2);

  struct stat sb;
  ASSERT_EQ(stat((dir_ + "/out/net_edge1.yaml").c_str(), &sb), 0);
  // The file holds a private key, so its owner alone may read or write it.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// The IDs 1 and 12 differ in length, so names are padded to two digits and sort in numeric order.
// The short prefix "02:00" shows that a given prefix is passed on unchanged.
TEST_F(GenNM, P2PWithMatrixAndPaddedNames) {
  std::string out;
  Status st =
      Run("Edge Node:\n  MacAddress prefix: \"02:00\"\n"
          "Edge Nodes:\n  1:\n    Endpoint(optional): 127.0.0.1:4000\n  12: {}\n"
          "Distance matrix for all nodes: |\n  X 1 12\n  1 0 0.5\n  12 0.5 0\n",
          true, &out);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(OutFiles(), (std::vector<std::string>{"net_edge01.yaml", "net_edge12.yaml"}));
  // P2P: no table printed, but the paths are.
  EXPECT_EQ(out,
            "1 -> 12\t0.500000\t[1 12]\n12 -> 1\t0.500000\t[12 1]\n"
            "out/net_edge01.yaml\nout/net_edge12.yaml\n");
  EdgeConfig e = Load("net_edge01.yaml");
  EXPECT_EQ(e.NodeName, "net01");
  EXPECT_TRUE(e.DynamicRoute.P2P.UseP2P);
  EXPECT_EQ(e.DynamicRoute.AdditionalCost, 1000);  // built-in base in P2P mode
  EXPECT_TRUE(e.NextHopTable.empty());
  EXPECT_EQ(e.Interface.MacAddrPrefix, "02:00");
}

TEST_F(GenNM, StaticWithMatrixPrintsTableAndTemplateIsKept) {
  // Starts from the plain example and changes two fields to values the built-in base does not use.
  // Finding them in the output proves that the template was the base.
  EdgeConfig tmpl = GetExampleEdgeConf("", false).first;
  tmpl.DynamicRoute.AdditionalCost = 7;
  tmpl.Interface.Name = "tmplif";
  ASSERT_TRUE(WriteEdgeConfig(dir_ + "/tmpl.yaml", tmpl).ok());
  std::string out;
  Status st =
      Run("ConfigTemplate for edge node: tmpl.yaml\n"
          "Edge Nodes:\n  1:\n    Endpoint(optional): 127.0.0.1:4000\n  2: {}\n"
          "Distance matrix for all nodes: \"X 1 2\\n1 0 1\\n2 1 0\"\n",
          false, &out);
  ASSERT_TRUE(st.ok()) << st.message();
  // rfind with position 0 tests for a prefix, because the file names follow. The empty line comes
  // from the newline the generator adds after the table's own.
  EXPECT_EQ(out.rfind("1:\n  2: 2\n2:\n  1: 1\n\n1 -> 2\t1.000000\t[1 2]\n", 0), 0u) << out;
  EdgeConfig e = Load("net_edge2.yaml");
  EXPECT_EQ(e.DynamicRoute.AdditionalCost, 7);  // from the template, P2P off anyway
  EXPECT_EQ(e.Interface.Name, "tmplif");
  EXPECT_EQ(e.NodeName, "net2");
}

// Each case breaks one rule and expects the message of the check that catches it. The order of the
// checks matters here: an input that broke two rules would show just the earlier one.
TEST_F(GenNM, FailuresComeBeforeAnyFileIsWritten) {
  struct Case {
    const char* name;
    std::string body;
    std::string network;
    std::string err;  // expected message (prefix)
  };
  // A valid two-node base. Cases append a bad setting to it, so the failure comes from that
  // addition.
  const std::string two = "Edge Nodes:\n  1:\n    Endpoint(optional): 127.0.0.1:4000\n  2: {}\n";
  // With no endpoint at all no link is formed, so the first node looked up is already missing from
  // the graph. In the unreachable pair, 1 reaches 2 but the entry from 2 to 1 is Inf, so the path
  // listing is what fails. The /30 range has 4 addresses, 2 of them for nodes, which is too few
  // for node 5.
  const Case cases[] = {
      {"no endpoint at all", "Edge Nodes:\n  1: {}\n  2: {}\n", "net",
       "not found in DistanceMatrix: NodeID "},
      {"link without endpoints",
       "Edge Nodes:\n  1: {}\n  2: {}\nDistance matrix for all nodes: \"X 1 2\\n1 0 1\\n2 1 0\"\n",
       "net", "there are an edge between node [1 , 2], but non of them have endpoint"},
      {"matrix names unknown node",
       two + "Distance matrix for all nodes: \"X 1 2 7\\n1 0 1 1\\n2 1 0 Inf\\n7 1 Inf 0\"\n",
       "net", "NodeID 7 exists in DistanceMatrix but not in config"},
      {"configured node missing from matrix",
       two + "  3:\n    Endpoint(optional): 127.0.0.1:4001\n"
             "Distance matrix for all nodes: \"X 1 2\\n1 0 1\\n2 1 0\"\n",
       "net", "not found in DistanceMatrix: NodeID 3"},
      {"unreachable pair", two + "Distance matrix for all nodes: \"X 1 2\\n1 0 1\\n2 Inf 0\"\n",
       "net", "couldn't find path from 2 to 1: nhTable[2][1] not exist"},
      {"bad matrix row", two + "Distance matrix for all nodes: \"X 1 2\\n1 0\\n\"\n", "net",
       "parse error at line 0: element number mismatch to node id number"},
      {"name too long", two, "abcdefghijk", "name too long"},
      {"name with blank", two, "\"a b\"",
       "name can only contain "
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-"},
      {"IPv4 range too small",
       "Edge Nodes:\n  1:\n    Endpoint(optional): 127.0.0.1:4000\n  5: {}\n"
       "Edge Node:\n  IPv4 range: 10.0.0.0/30\n",
       "net", "The CIDR 10.0.0.0/30 can only contain 2 IPs. But your NodeID 5 exceed it."},
      {"IPv6 range of the wrong family", two + "Edge Node:\n  IPv6 range: 10.0.0.0/8\n", "net",
       "Not a valid IPv6 CIDR: 10.0.0.0/8"},
      {"bad MAC prefix", two + "Edge Node:\n  MacAddress prefix: \"03:00\"\n", "net",
       "ERROR: MAC address can only set to unicast address"},
      {"endpoint port not a number",
       "Edge Nodes:\n  1:\n    Endpoint(optional): 127.0.0.1:ntp\n  2: {}\n", "net", ""},
      {"node ID not a number", "Edge Nodes:\n  x: {}\n", "net",
       "\"Edge Nodes\": x is not a node ID"},
      {"reserved node ID", "Edge Nodes:\n  65535: {}\n", "net",
       "\"Edge Nodes\": 65535 is not a node ID"},
      {"malformed YAML", "Edge Nodes: [1, 2\n", "net", ""},
      {"no nodes", "Edge Nodes: {}\n", "net", "\"Edge Nodes\" lists no node"},
      {"missing template", two + "ConfigTemplate for edge node: nothere.yaml\n", "net", ""},
  };
  for (const Case& c : cases) {
    // Gives each case a clean start, so that a leftover from the one before cannot cause the
    // failure.
    fs::remove_all(dir_ + "/out");
    std::string out;
    Status st = Run(c.body, false, &out, c.network);
    EXPECT_FALSE(st.ok()) << c.name;
    // Compares the beginning of the message, so an expected text may stop before details such as
    // the node ID.
    EXPECT_EQ(st.message().rfind(c.err, 0), 0u) << c.name << ": " << st.message();
    // Checks for files and not for the directory, which may exist by then: the generator creates
    // it before most of its checks.
    EXPECT_TRUE(OutFiles().empty()) << c.name;
  }

  // A non-empty output directory is refused, so a second run fails.
  fs::remove_all(dir_ + "/out");
  ASSERT_TRUE(Run(two, false).ok());
  // The first run filled "out" and nothing removed it, so the same valid input is now refused.
  Status again = Run(two, false);
  EXPECT_EQ(again.message(), "out not empty");
}

TEST_F(GenNM, EveryRunDrawsNewKeys) {
  const std::string body = "Edge Nodes:\n  1:\n    Endpoint(optional): 127.0.0.1:4000\n  2: {}\n";
  ASSERT_TRUE(Run(body, false).ok());
  EdgeConfig first = Load("net_edge1.yaml");
  // Needed for the second run to start at all.
  fs::remove_all(dir_ + "/out");
  ASSERT_TRUE(Run(body, false).ok());
  EdgeConfig second = Load("net_edge1.yaml");
  // The input is unchanged, so differences can come only from the random draws: node 1's own key,
  // the key shared on the link, and node 2's key pair.
  EXPECT_NE(first.PrivKey, second.PrivKey);
  EXPECT_NE(first.Peers[0].PSKey, second.Peers[0].PSKey);
  EXPECT_NE(first.Peers[0].PubKey, second.Peers[0].PubKey);
}

TEST(GenNMExample, PrintsExampleInputThatParses) {
  std::string out;
  // The empty path does no harm, because printing the example returns before any file is read.
  ASSERT_TRUE(GenNMCfg("", false, true, &out).ok());
  EXPECT_EQ(out, ExampleNMCfgYaml());
  Result<NMCfg> c = ParseNMCfg(out);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->EdgeNodes.size(), 2u);
  // Cutting at the last colon compares the port and leaves the host name open.
  EXPECT_EQ(c->EdgeNodes.at(1).substr(c->EdgeNodes.at(1).rfind(':')), ":3456");
  EXPECT_EQ(c->EdgeNodes.at(2).substr(c->EdgeNodes.at(2).rfind(':')), ":4567");
  // The "|-" block in the example drops the final newline, so the matrix ends with its last digit.
  EXPECT_EQ(c->DistanceMatrix, "X 1 2\n1 0 1\n2 1 0");
  EXPECT_TRUE(c->ConfigOutputDir.empty());
}

}  // namespace
}  // namespace bm
