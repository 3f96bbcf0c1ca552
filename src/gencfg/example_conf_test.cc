/*
 * Checks the built-in example configurations through their getters and YAML texts. The edge and
 * super records must fit together as one network, the printed text must read back into the same
 * record, and the plain variant must come with its per-network lists empty. A last test shows when
 * a template file replaces the built-in example. The tests share no state: each fetches its own
 * records, and the template test works in a temporary directory that it deletes at its end.
 */
#include "gencfg/example_conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "noise/keys.h"

namespace bm {
namespace {

// Computes the public half, so a key pair is matched by derivation and not by a stored copy. A key
// that does not decode is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value.
std::string PublicOf(const std::string& priv) {
  Result<NoisePrivateKey> k = NoisePrivateKey::FromBase64(priv);
  EXPECT_TRUE(k.ok()) << priv;
  return k.ok() ? k->PublicKey().ToBase64() : "";
}

TEST(ExampleConf, KeysFormOneNetwork) {
  EdgeConfig e = GetExampleEdgeConf("", true).first;
  SuperConfig s = GetExampleSuperConf("", true).first;
  // The sizes are asserted because the lines below index the lists and would run past the end of a
  // shorter one.
  ASSERT_EQ(s.Peers.size(), 2u);
  ASSERT_EQ(e.Peers.size(), 1u);
  EXPECT_EQ(PublicOf(e.PrivKey), s.Peers[0].PubKey);
  EXPECT_EQ(PublicOf(s.PrivKeyV4), e.DynamicRoute.SuperNode.PubKeyV4);
  EXPECT_EQ(PublicOf(s.PrivKeyV6), e.DynamicRoute.SuperNode.PubKeyV6);
  EXPECT_NE(s.PrivKeyV4, s.PrivKeyV6);
  EXPECT_EQ(e.DynamicRoute.SuperNode.PSKey, s.Peers[0].PSKey);
  EXPECT_EQ(e.Peers[0].NodeID, s.Peers[1].NodeID);
  EXPECT_EQ(e.Peers[0].PubKey, s.Peers[1].PubKey);
  EXPECT_EQ(e.Peers[0].PSKey, s.Peers[1].PSKey);
  for (const std::string& k : {e.PrivKey, e.Peers[0].PSKey, s.PrivKeyV4, s.Peers[0].PubKey}) {
    // 32 key bytes in base64 take 44 characters: 30 bytes give 40, and the last 2 give 4 with
    // padding.
    EXPECT_EQ(k.size(), 44u);
    EXPECT_TRUE(IsExampleKey(k));
  }
  EXPECT_FALSE(IsExampleKey(""));
}

TEST(ExampleConf, DemoNextHopTableIsComputed) {
  // Outer key is the node deciding, inner pairs are destination and next hop. From 1 to 6 the
  // table leads 1 to 2, 2 to 4, and 4 to 6.
  NextHopTable want = {
      {1, {{2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}}}, {2, {{1, 1}, {3, 3}, {4, 4}, {5, 3}, {6, 4}}},
      {3, {{1, 2}, {2, 2}, {4, 4}, {5, 5}, {6, 4}}}, {4, {{1, 2}, {2, 2}, {3, 3}, {5, 3}, {6, 6}}},
      {5, {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {6, 3}}}, {6, {{1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}}},
  };
  EXPECT_EQ(GetExampleEdgeConf("", true).first.NextHopTable, want);
}

TEST(ExampleConf, PrintedTextsAndPasswords) {
  EXPECT_EQ(ExampleEdgeConfYaml(), ExampleEdgeConfYaml());
  // The printed text reads back into the same record.
  EdgeConfig back;
  ASSERT_TRUE(ParseYaml(ExampleEdgeConfYaml(), &back).ok());
  EXPECT_EQ(back, GetExampleEdgeConf("", true).first);

  SuperConfig a, b;
  ASSERT_TRUE(ParseYaml(ExampleSuperConfYaml(), &a).ok());
  ASSERT_TRUE(ParseYaml(ExampleSuperConfYaml(), &b).ok());
  EXPECT_NE(a.Passwords, b.Passwords);
  b.Passwords = a.Passwords;
  EXPECT_EQ(a, b);  // nothing else differs
  const Passwords& p = a.Passwords;
  // The five passwords share one eight-character start. Taking it from ShowState also fixes its
  // length, since the suffix must begin right after it.
  std::string r = p.ShowState.substr(0, 8);
  EXPECT_EQ(p.ShowState, r + "_showstate");
  EXPECT_EQ(p.AddPeer, r + "_addpeer");
  EXPECT_EQ(p.DelPeer, r + "_delpeer");
  EXPECT_EQ(p.UpdatePeer, r + "_updatepeer");
  EXPECT_EQ(p.UpdateSuper, r + "_updatesuper");
  EXPECT_EQ(a.LogLevel.LogLevel, "normal");
}

TEST(ExampleConf, PlainVariantEmptiesPerNetworkLists) {
  EdgeConfig e = GetExampleEdgeConf("", false).first;
  EXPECT_TRUE(e.DynamicRoute.SuperNode.EndpointV4.empty());
  EXPECT_TRUE(e.DynamicRoute.SuperNode.EndpointV6.empty());
  EXPECT_TRUE(e.DynamicRoute.SuperNode.AdditionalLocalIP.empty());
  EXPECT_TRUE(e.DynamicRoute.P2P.GraphRecalculateSetting.ManualLatency.empty());
  EXPECT_TRUE(e.NextHopTable.empty());
  EXPECT_TRUE(e.Peers.empty());
  // The super node's keys stay in the plain variant, so a generator for a network without a super
  // node has to clear them itself, as GenNMCfg does.
  EXPECT_FALSE(e.DynamicRoute.SuperNode.PubKeyV4.empty());
  EXPECT_FALSE(e.DynamicRoute.SuperNode.PubKeyV6.empty());
  EXPECT_FALSE(e.DynamicRoute.SuperNode.PSKey.empty());
  EXPECT_EQ(e.DynamicRoute.SuperNode.EndpointEdgeAPIUrl, "http://127.0.0.1:3000/bm_api");
  EXPECT_EQ(e.DynamicRoute.NTPConfig.Servers.size(), 20u);

  SuperConfig s = GetExampleSuperConf("", false).first;
  EXPECT_TRUE(s.Peers.empty());
  EXPECT_TRUE(s.NextHopTable.empty());
  EXPECT_TRUE(s.GraphRecalculateSetting.ManualLatency.empty());
  EXPECT_FALSE(s.Passwords.ShowState.empty());
}

TEST(ExampleConf, TemplateFileWinsWhenItReads) {
  // mkdtemp writes the final name into this buffer, so it must be a writable array.
  char dir[] = "/tmp/bm-example-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string good = std::string(dir) + "/edge.yaml";
  const std::string bad = std::string(dir) + "/bad.yaml";
  EdgeConfig tmpl;
  tmpl.NodeID = 77;
  tmpl.NodeName = "from-template";
  ASSERT_TRUE(WriteEdgeConfig(good, tmpl).ok());
  FILE* f = fopen(bad.c_str(), "w");
  fputs("NodeID: [not, a, number\n", f);
  fclose(f);

  for (bool demo : {true, false}) {
    auto [cfg, st] = GetExampleEdgeConf(good, demo);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(cfg, tmpl);
  }
  // A missing file, a malformed one and an empty path end in the same fallback with the same
  // status.
  for (const std::string& path : {std::string(dir) + "/missing.yaml", bad, std::string()}) {
    auto [cfg, st] = GetExampleEdgeConf(path, false);
    EXPECT_EQ(st.message(), " : no path provided") << path;
    EXPECT_EQ(cfg.NodeName, "Node01");
  }
  SuperConfig stmpl;
  stmpl.NodeName = "super-template";
  const std::string super_path = std::string(dir) + "/super.yaml";
  ASSERT_TRUE(WriteSuperConfig(super_path, stmpl).ok());
  auto [scfg, sst] = GetExampleSuperConf(super_path, true);
  EXPECT_TRUE(sst.ok());
  EXPECT_EQ(scfg, stmpl);
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
}  // namespace bm
