/*
 * Tests the node list parser on its own and the generator end to end. The fixture writes an input
 * file into a temporary directory, runs GenSuperCfg on it, and the tests then load the generated
 * files back or inspect the returned status. Keys are random, so they are checked by their
 * relations between files and not against fixed values.
 */
#include "gencfg/gen_sm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/config.h"
#include "noise/keys.h"

namespace bm {
namespace {

namespace fs = std::filesystem;

// Error texts are compared in full, so rewording a message in ParseIDs or ParseInt16 breaks this
// test.
TEST(ParseIDs, ListsAndErrors) {
  struct Case {
    std::string in;
    std::vector<int> ids;
    int min, max;
    // Empty for a list that must parse. Otherwise it is the whole expected message, and the other
    // expected values are not looked at.
    std::string err;
  };
  const Case cases[] = {
      {"[1~3,5]", {1, 2, 3, 5}, 1, 5, ""},
      {"[1,10]", {1, 10}, 1, 10, ""},
      {"[01]", {1}, 1, 1, ""},
      {"[2,4~6,32767]", {2, 4, 5, 6, 32767}, 2, 32767, ""},
      {"[1]", {}, 0, 0, "Parse Error: [1]"},
      {"1,2,3", {}, 0, 0, "Parse Error: 1,2,3"},
      {"[0,1]", {}, 0, 0, "duplicate id in the 0th element"},
      {"[3,2]", {}, 0, 0, "List out of order at the 1th element!"},
      {"[1~3,3~5]", {}, 0, 0, "duplicate id in the 1th element: 3~5"},
      {"[4~6,2~3]", {}, 0, 0, "list out of order at the 1th element: 2~3"},
      {"[5~5]", {}, 0, 0, "end 5 must > start 5"},
      {"[-3~-1]", {}, 0, 0, "node ID < 0 at element 0"},
      {"[1,x]", {}, 0, 0, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"[1,40000]", {}, 0, 0, "strconv.ParseInt: parsing \"40000\": value out of range"},
      {"[1,,2]", {}, 0, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Result<ParsedIDs> r = ParseIDs(c.in);
    if (!c.err.empty()) {
      EXPECT_EQ(r.status().message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
    EXPECT_EQ(r->ids, c.ids) << c.in;
    EXPECT_EQ(r->min, c.min) << c.in;
    EXPECT_EQ(r->max, c.max) << c.in;
  }
}

// Each test gets its own directory, removed afterwards, so output left by one cannot trip the
// empty-directory check in another.
class GenSM : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/bm-gensm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // super_extra lands directly after the "Super Node" keys. Lines indented by two spaces extend
  // that mapping, while an unindented line closes it and becomes a top-level key, which is how the
  // template case below gets in.
  Status Run(const std::string& name, const std::string& ids, const std::string& super_extra,
             std::string* out = nullptr) {
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before GenSuperCfg reads it.
    std::ofstream(dir_ + "/in.yaml")
        << "Config output dir: out\nNetwork name: " << name << "\n"
        << "Super Node:\n  Listen port: 3456\n  EdgeAPI prefix: /api\n"
        << "  Endpoint(EdgeAPI): http://127.0.0.1:3456/api\n"
        << super_extra << "Edge Node:\n  Node IDs: \"" << ids << "\"\n";
    std::string text;
    Status st = GenSuperCfg(dir_ + "/in.yaml", false, &text);
    if (out) *out = text;
    return st;
  }
  // A directory that was never created counts as zero files, so callers need not know how far a
  // failed run got.
  size_t OutCount() {
    if (!fs::exists(dir_ + "/out")) return 0;
    return std::distance(fs::directory_iterator(dir_ + "/out"), fs::directory_iterator());
  }
  std::string dir_;
};

// Derives the public key from a stored private key, which lets a test match the two halves held in
// different files. The text must be a valid key, since the result is dereferenced unchecked.
std::string PublicOf(const std::string& priv) {
  return NoisePrivateKey::FromBase64(priv)->PublicKey().ToBase64();
}

// The list "[1~3,10]" covers a range, a gap and zero padding in one run: the largest ID has two
// digits, so 1 appears as "01".
TEST_F(GenSM, WritesConsistentFiles) {
  std::string out;
  Status st = Run("sm", "[1~3,10]", "  Endpoint(IPv4)(optional): 127.0.0.1\n", &out);
  ASSERT_TRUE(st.ok()) << st.message();
  // Pins the order too: edges in ID order, then the super file.
  EXPECT_EQ(out,
            "out/sm_edge01.yaml\nout/sm_edge02.yaml\nout/sm_edge03.yaml\nout/sm_edge10.yaml\n"
            "out/sm_super.yaml\n");
  Result<SuperConfig> s = LoadSuperConfig(dir_ + "/out/sm_super.yaml");
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->NodeName, "smSP");
  EXPECT_EQ(s->ListenPort, 3456);
  EXPECT_EQ(s->ListenPort_EdgeAPI, "3456");
  EXPECT_EQ(s->API_Prefix, "/api");
  ASSERT_EQ(s->Peers.size(), 4u);
  for (const SuperPeerInfo& p : s->Peers) {
    // Rebuilds the padded file name by hand, which works because the IDs here have at most two
    // digits.
    Result<EdgeConfig> e = LoadEdgeConfig(dir_ + "/out/sm_edge" + (p.NodeID < 10 ? "0" : "") +
                                          std::to_string(p.NodeID) + ".yaml");
    ASSERT_TRUE(e.ok()) << e.status().message();
    EXPECT_EQ(e->NodeID, p.NodeID);
    EXPECT_EQ(e->NodeName, p.Name);
    EXPECT_EQ(e->Interface.Name, p.Name);
    EXPECT_EQ(e->DynamicRoute.SuperNode.PSKey, p.PSKey);
    // The edge file holds the private key and the super file the public one, so deriving one from
    // the other proves they form a pair.
    EXPECT_EQ(PublicOf(e->PrivKey), p.PubKey);
    EXPECT_EQ(e->DynamicRoute.SuperNode.PubKeyV4, PublicOf(s->PrivKeyV4));
    EXPECT_EQ(e->DynamicRoute.SuperNode.PubKeyV6, PublicOf(s->PrivKeyV6));
    EXPECT_EQ(e->DynamicRoute.SuperNode.EndpointV4, "127.0.0.1:3456");
    EXPECT_EQ(e->DynamicRoute.SuperNode.EndpointV6, "");
    EXPECT_EQ(e->DynamicRoute.SuperNode.EndpointEdgeAPIUrl, "http://127.0.0.1:3456/api");
    EXPECT_EQ(p.AdditionalCost, e->DynamicRoute.AdditionalCost);
  }
  EXPECT_EQ(s->Peers[0].Name, "sm01");
  // Preshared keys are made per edge, so two peers must differ.
  EXPECT_NE(s->Peers[0].PSKey, s->Peers[1].PSKey);
}

// Each case breaks one input and expects an error with no files in the output directory. An
// existing but empty directory is acceptable.
TEST_F(GenSM, FailuresComeBeforeAnyFileIsWritten) {
  const std::string v4 = "  Endpoint(IPv4)(optional): 127.0.0.1\n";
  struct Case {
    std::string name, ids, extra, err;
  };
  const Case cases[] = {
      {"abcdefghijk", "[1,2]", v4, "Name too long"},
      {"\"a b\"", "[1,2]", v4,
       "Name can only contain 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-"},
      {"n", "[1,2]", "  Endpoint(IPv6)(optional): \"::1\"\n",
       "Invalid IPv6 format, please use [::1] instead"},
      {"n", "[1,2]", "", "Muse provide at lease v4 v6 address"},
      {"n", "[3,2]", v4, "List out of order at the 1th element!"},
      {"n", "[1,2]", v4 + "ConfigTemplate for edge node: missing.yaml\n", ""},
  };
  for (const Case& c : cases) {
    // Clears what the previous case may have left, so each failure comes from its own input.
    fs::remove_all(dir_ + "/out");
    Status st = Run(c.name, c.ids, c.extra);
    EXPECT_FALSE(st.ok()) << c.err;
    // rfind with position 0 tests for a prefix. The missing-template case has an empty
    // expectation, which matches any message, so there only the failure itself is checked.
    EXPECT_EQ(st.message().rfind(c.err, 0), 0u) << st.message();
    EXPECT_EQ(OutCount(), 0u) << c.err;
  }
  fs::remove_all(dir_ + "/out");
  // The first run fills the directory, and the identical second run must then refuse to write into
  // it.
  ASSERT_TRUE(Run("n", "[1,2]", v4).ok());
  EXPECT_EQ(Run("n", "[1,2]", v4).message(), "out not empty");
}

// Guards the agreement between the example text and the parser's types: empty strings and port 0
// must load without error.
TEST(GenSMExample, PrintsEmptyInputThatParses) {
  std::string out;
  ASSERT_TRUE(GenSuperCfg("", true, &out).ok());
  Result<SMCfg> c = ParseSMCfg(out);
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_TRUE(c->EdgeNode.NodeIDs.empty());
  EXPECT_EQ(c->Supernode.ListenPort, 0);
}

}  // namespace
}  // namespace bm
