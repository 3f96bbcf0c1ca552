/*
 * Tests how edge and super configurations are parsed, checked and written, largely through tables
 * that pair a text with its expected outcome. The earlier tests parse text directly, or load a
 * scratch file with a vector that collects the stricter problems, so that the basic load errors
 * can be seen by themselves. The strict tests start from a file that passes the checks, replace a
 * fragment of it and compare the reported line, key and message. Their expectations quote line
 * numbers, so a base file and its table have to change together.
 */
#include "common/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/base64.h"
#include "common/config_check.h"
#include "common/example_keys.h"

namespace bm {
namespace {

// A scratch directory removed with everything in it at the end of a test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X's in place, so the template must be a writable array; dir_ takes a
    // copy before this local goes away.
    char tmpl[] = "/tmp/bm_config_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the path is handed out. Opening truncates, which lets a table reuse one name for case after
    // case; a file that already exists keeps its mode.
    std::ofstream(path) << text;
    return path;
  }

 private:
  std::string dir_;
};

// Mixes block and flow style, quoted and plain scalars, nested maps and lists. The second peer has
// nothing but a NodeID, to show what missing fields become, and the last two keys match no field,
// to show that parsing passes over them.
const char kEdge[] = R"(Interface:
  IType: tap
  Name: bm1
  VPPIFaceID: 5
  MacAddrPrefix: "AA:BB:CC:DD"
  MTU: 1416
  L2HeaderMode: kbdbg
NodeID: 1
NodeName: "edge1"
DefaultTTL: 200
L2FIBTimeout: 3600.5
PrivKey: 6GyDagZKhbm5WNqMiRHhkf43RlbMJ34IieTlIuvfJ1M=
ListenPort: 3001
DisabledAf:
  IPv4: true
AfPrefer: 4
LogLevel:
  LogLevel: normal
  LogNTP: true
  LogInternal: true
DynamicRoute:
  SendPingInterval: 16
  DampingFilterRadius: 4
  SaveNewPeers: true
  SuperNode:
    UseSuperNode: false
    AdditionalLocalIP: [11.11.11.11:11111, "[fe80::1]:1"]
  P2P:
    UseP2P: false
    GraphRecalculateSetting:
      ManualLatency:
        1: {2: 0.5, 3: 1e3}
      JitterTolerance: 5
  NTPConfig:
    Servers: [time.google.com]
    MaxServerUse: -3
NextHopTable:
  1:
    2: 2
    3: 2
  2: {1: 1}
ResetEndPointInterval: 600
Peers:
- NodeID: 2
  PubKey: dHeWQtlTPQGy87WdbUARS4CtwVaR2y7IQ1qcX4GKSXk=
  EndPoint: 127.0.0.1:3002
  PersistentKeepalive: 30
  Static: true
- NodeID: 3
Unknown: 7
nodename: lower
)";

TEST(Config, DecodesEveryKindOfField) {
  EdgeConfig c;
  ASSERT_TRUE(ParseYaml(kEdge, &c).ok());
  EXPECT_EQ(c.Interface.IType, "tap");
  EXPECT_EQ(c.Interface.VPPIFaceID, 5u);
  EXPECT_EQ(c.Interface.MTU, 1416);
  EXPECT_EQ(c.Interface.MacAddrPrefix, "AA:BB:CC:DD");
  EXPECT_EQ(c.NodeID, 1);
  EXPECT_EQ(c.NodeName, "edge1");  // "nodename" differs in case: ignored
  EXPECT_EQ(c.DefaultTTL, 200);
  EXPECT_DOUBLE_EQ(c.L2FIBTimeout, 3600.5);
  // The key in the file is DisabledAf while the field is DisableAf, so the name in the file cannot
  // be derived from the field here.
  EXPECT_TRUE(c.DisableAf.IPv4);
  EXPECT_FALSE(c.DisableAf.IPv6);
  // The flags are inverted: IPv4 is disabled and IPv6 is not mentioned, which gives {false, true}.
  EXPECT_EQ(EnabledAfOf(c), (EnabledAf{false, true}));
  EXPECT_EQ(c.AfPrefer, 4);
  EXPECT_EQ(c.LogLevel.LogLevel, "normal");
  EXPECT_EQ(c.DynamicRoute.DampingFilterRadius, 4u);
  EXPECT_EQ(c.DynamicRoute.SuperNode.AdditionalLocalIP,
            (std::vector<std::string>{"11.11.11.11:11111", "[fe80::1]:1"}));
  // The file writes this latency as 1e3, so exponent notation has to be decoded as a number.
  EXPECT_DOUBLE_EQ(c.DynamicRoute.P2P.GraphRecalculateSetting.ManualLatency[1][3], 1000);
  EXPECT_EQ(c.DynamicRoute.NTPConfig.MaxServerUse, -3);
  // The first row is in block style and the second in flow style; both must end up in the same
  // kind of table.
  EXPECT_EQ(c.NextHopTable, (NextHopTable{{1, {{2, 2}, {3, 2}}}, {2, {{1, 1}}}}));
  ASSERT_EQ(c.Peers.size(), 2u);
  EXPECT_EQ(c.Peers[0].EndPoint, "127.0.0.1:3002");
  EXPECT_EQ(c.Peers[0].PersistentKeepalive, 30u);
  EXPECT_TRUE(c.Peers[0].Static);
  EXPECT_EQ(c.Peers[1].NodeID, 3);
  // A key left out of a list entry gives an empty string, not an error.
  EXPECT_EQ(c.Peers[1].PubKey, "");
}

TEST(Config, AbsentMisspeltAndNullKeysLeaveZero) {
  EdgeConfig c;
  // DisableAf is the field's name and not the file's key, nodeid differs in case, and Peers and
  // LogLevel have null values. None of the four may change the record or fail the parse.
  ASSERT_TRUE(ParseYaml("DisableAf: {IPv4: true}\nnodeid: 5\nPeers:\nLogLevel:\n", &c).ok());
  EXPECT_EQ(c, EdgeConfig{});
  ASSERT_TRUE(ParseYaml("", &c).ok());
  EXPECT_EQ(c, EdgeConfig{});
  // With nothing disabled, both address families are on.
  EXPECT_EQ(EnabledAfOf(c), (EnabledAf{true, true}));
}

// The numeric cases sit just outside their types: 65536 is one above the uint16 maximum, 256 one
// above that of uint8, and -1 is below any unsigned range. The NextHopTable case shows that map
// keys are converted as strictly as values, and the SaveNewPeers case that the error names the
// line of the bad value.
TEST(Config, SyntaxAndTypeErrors) {
  struct Case {
    const char* text;
    const char* want;  // substring of the error
  } cases[] = {
      {"NodeID: [1, 2\n", "yaml: line"},
      {"NodeID: abc\n", "cannot unmarshal !!str `abc` into uint16"},
      {"NodeID: 65536\n", "into uint16"},
      {"DefaultTTL: 256\n", "into uint8"},
      {"DefaultTTL: -1\n", "into uint8"},
      {"L2FIBTimeout: soon\n", "into float64"},
      {"Interface: tap\n", "cannot unmarshal !!str `tap`"},
      {"Peers: {a: 1}\n", "!!map"},
      {"DynamicRoute:\n  SaveNewPeers: maybe\n",
       "line 2: cannot unmarshal !!str `maybe` into bool"},
      {"NextHopTable:\n  x: {1: 2}\n", "into uint16"},
      {"- 1\n- 2\n", "!!seq"},
  };
  for (const auto& tc : cases) {
    EdgeConfig c;
    Status s = ParseYaml(tc.text, &c);
    ASSERT_FALSE(s.ok()) << tc.text;
    // A substring is enough, so the table fixes the telling part of each message and leaves the
    // rest of the wording open.
    EXPECT_NE(s.message().find(tc.want), std::string::npos) << tc.text << " -> " << s.message();
  }
}

// An empty expectation means that the step succeeds. The second case has a name that is too long,
// a bogus interface type and no TTL, yet only the name is reported, because the load itself
// refuses it. The third case loads, and its type and TTL errors come from the two separate checks.
// A TTL that is not given is 0 and fails the last one.
TEST(Config, EdgeLoadChecksInOrder) {
  TempDir dir;
  // Exactly 32 characters is the longest name accepted; the second case appends an x to make 33.
  std::string name32(32, 'n');
  struct Case {
    std::string text;
    std::string load_error;   // from LoadEdgeConfig
    std::string itype_error;  // from CheckInterfaceType
    std::string ttl_error;    // from CheckDefaultTTL
  } cases[] = {
      {"NodeName: " + name32 + "\nInterface: {IType: dummy}\nDefaultTTL: 1\n", "", "", ""},
      {"NodeName: " + name32 + "x\nInterface: {IType: bogus}\n",
       "Node name can't longer than 32 :" + name32 + "x", "", ""},
      {"Interface: {IType: bogus}\n", "", "Unknown interface type:bogus", "DefaultTTL must > 0"},
      {"Interface: {IType: vpp}\nDefaultTTL: 3\n", "", "", ""},
      {"Interface: {IType: stdio}\n", "", "", "DefaultTTL must > 0"},
  };
  for (const auto& tc : cases) {
    // The stricter checks (config_check_test.cc) are collected, not applied.
    std::vector<ConfigProblem> strict;
    Result<EdgeConfig> r = LoadEdgeConfig(dir.Write("edge.yaml", tc.text), &strict);
    EXPECT_EQ(r.ok() ? "" : r.status().message(), tc.load_error) << tc.text;
    // A refused load leaves no record to run the next two checks on.
    if (!r.ok()) continue;
    Status it = CheckInterfaceType(r->Interface);
    EXPECT_EQ(it.ok() ? "" : it.message(), tc.itype_error) << tc.text;
    Status ttl = CheckDefaultTTL(*r);
    EXPECT_EQ(ttl.ok() ? "" : ttl.message(), tc.ttl_error) << tc.text;
  }
  Result<EdgeConfig> missing = LoadEdgeConfig("/nonexistent/edge.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "open /nonexistent/edge.yaml: No such file or directory");
  // A directory can be opened for reading but not read, so the message begins with "read" where
  // the missing file's begins with "open".
  EXPECT_EQ(LoadEdgeConfig("/tmp").status().message(), "read /tmp: Is a directory");
}

// The text asks for LogNTP in each case, but the loaded record keeps it set only when P2P or super
// node mode is on. The loader therefore changes a value that was given, without failing the load.
TEST(Config, NtpLoggingNeedsP2POrSuperNode) {
  TempDir dir;
  struct Case {
    const char* dynamic;
    bool want_ntp_log;
  } cases[] = {
      {"{}", false},
      {"{P2P: {UseP2P: true}}", true},
      {"{SuperNode: {UseSuperNode: true}}", true},
  };
  for (const auto& tc : cases) {
    std::string text = std::string("LogLevel: {LogNTP: true}\nDynamicRoute: ") + tc.dynamic + "\n";
    std::vector<ConfigProblem> strict;
    Result<EdgeConfig> r = LoadEdgeConfig(dir.Write("e.yaml", text), &strict);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->LogLevel.LogNTP, tc.want_ntp_log) << tc.dynamic;
  }
}

// Some cases break two rules at once to fix the order: a 33-character name is reported ahead of a
// negative PeerAliveTimeout, and a missing PeerAliveTimeout ahead of the HttpPostInterval that
// exceeds it. The upper bound is inclusive, so 50 against 50 passes and 50.5 against 50 does not.
// NaN is caught by the lower bound, as it is not >= 0.
TEST(Config, SuperLoadChecksInOrder) {
  TempDir dir;
  // PeerAliveTimeout and HttpPostInterval are left out so that the cases can supply them; a key
  // given twice would keep its first value.
  const std::string good = "RePushConfigInterval: 30\nSendPingInterval: 15\n";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {good + "PeerAliveTimeout: 70\nHttpPostInterval: 50\n", ""},
      {good + "PeerAliveTimeout: 50\nHttpPostInterval: 50\n", ""},
      {good + "PeerAliveTimeout: 50\nHttpPostInterval: 50.5\n",
       "HttpPostInterval must <= PeerAliveTimeout : 50.5"},
      {good + "HttpPostInterval: 50\n", "PeerAliveTimeout must > 0 : 0"},
      {good + "PeerAliveTimeout: -1.5\nNodeName: " + std::string(33, 'x') + "\n",
       "Node name can't longer than 32 :" + std::string(33, 'x')},
      {good + "PeerAliveTimeout: 70\nHttpPostInterval: -2\n", "HttpPostInterval must >= 0 : -2"},
      {good + "PeerAliveTimeout: 70\nHttpPostInterval: .nan\n", "HttpPostInterval must >= 0 : NaN"},
      {"PeerAliveTimeout: 70\nRePushConfigInterval: 30\n", "SendPingInterval must > 0 : 0"},
      {"PeerAliveTimeout: 70\nSendPingInterval: 1\nRePushConfigInterval: -0.25\n",
       "RePushConfigInterval must > 0 : -0.25"},
  };
  for (const auto& tc : cases) {
    std::vector<ConfigProblem> strict;
    Result<SuperConfig> r = LoadSuperConfig(dir.Write("super.yaml", tc.text), &strict);
    EXPECT_EQ(r.ok() ? "" : r.status().message(), tc.want) << tc.text;
  }
}

TEST(Config, WrittenFilesLoadBackEqual) {
  TempDir dir;
  EdgeConfig edge;
  ASSERT_TRUE(ParseYaml(kEdge, &edge).ok());
  // A colon followed by a space, a # after a space and double quotes all have a meaning in YAML,
  // so the writer must quote or escape this name for it to survive.
  edge.NodeName = "with: colon # and \"quotes\"";
  edge.PostScript = "true";  // a string that looks like a bool
  edge.Interface.RecvAddr = "";
  // As a double the sum is 0.30000000000000004; written as 0.3 it would read back as a different
  // value and the records would not be equal.
  edge.L2FIBTimeout = 0.1 + 0.2;  // needs all digits to read back equal
  // 18446744073709551615 exceeds a signed 64-bit integer and has no exact double, so it must stay
  // an unsigned integer in both directions.
  edge.DynamicRoute.DampingFilterRadius = UINT64_MAX;
  std::string path = dir.Write("edge.yaml", "old");
  unlink(path.c_str());  // first write creates the file
  ASSERT_TRUE(WriteEdgeConfig(path, edge).ok());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // A newly created file is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);  // as an operator might have left it
  ASSERT_TRUE(WriteEdgeConfig(path, edge).ok());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Rewriting 0644 gives 0640: the access of other users is taken away, while the owner's and the
  // group's bits stay as the operator set them.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EdgeConfig back;
  ASSERT_TRUE(ReadYaml(path, &back).ok()) << EdgeConfigToYaml(edge);
  // Whole records are compared, so a field that is written but not read, or the reverse, shows up
  // here once it has a value other than its default.
  EXPECT_EQ(back, edge) << EdgeConfigToYaml(edge);

  SuperConfig super;
  super.NodeName = "super";
  super.ListenPort_EdgeAPI = "3000";
  super.PeerAliveTimeout = 70;
  super.Passwords.AddPeer = "pw_addpeer";
  super.GraphRecalculateSetting.ManualLatency[1][2] = 99999;
  super.NextHopTable[1][2] = 3;
  super.Peers.push_back({1, "edge1", "pub", "psk", 2.5, true, "", "1.2.3.4"});
  // Unlike the edge file above, this one exists and is empty when the writer is called.
  std::string spath = dir.Write("super.yaml", "");
  ASSERT_TRUE(WriteSuperConfig(spath, super).ok());
  SuperConfig sback;
  ASSERT_TRUE(ReadYaml(spath, &sback).ok());
  EXPECT_EQ(sback, super) << SuperConfigToYaml(super);
}

TEST(Config, KeysAreWrittenInRecordOrder) {
  EdgeConfig edge;
  // The record is a default one, so the test also shows that keys are written when their values
  // are zero or empty.
  std::string text = EdgeConfigToYaml(edge);
  const char* order[] = {"Interface:",    "IType:",      "L2HeaderMode:", "NodeID:",
                         "NodeName:",     "DefaultTTL:", "DisabledAf:",   "LogLevel:",
                         "DynamicRoute:", "NTPConfig:",  "NextHopTable:", "ResetEndPointInterval:",
                         "Peers:"};
  size_t pos = 0;
  for (const char* key : order) {
    // The search resumes at the previous match, so a key that occurs only before that point is not
    // found and the test fails. Starting from 0 would test presence but not order.
    size_t at = text.find(key, pos);
    ASSERT_NE(at, std::string::npos) << key << " in\n" << text;
    pos = at;
  }
}

// ---------------------------------------------------------------- strict checks

// Distinct well-formed keys (any 32 bytes pass the file checks).
std::string Key(char fill) { return Base64Encode(std::string(32, fill)); }

// A complete edge file that passes every check; cases edit one line.
std::string GoodEdge() {
  return "Interface:\n"          // 1
         "  IType: dummy\n"      // 2
         "  Name: bm1\n"         // 3
         "NodeID: 1\n"           // 4
         "NodeName: edge1\n"     // 5
         "DefaultTTL: 200\n"     // 6
         "L2FIBTimeout: 3600\n"  // 7
         "PrivKey: " +
         Key('a') +
         "\n"                         // 8
         "ListenPort: 3001\n"         // 9
         "AfPrefer: 4\n"              // 10
         "DynamicRoute:\n"            // 11
         "  DupCheckTimeout: 40\n"    // 12
         "  PeerAliveTimeout: 70\n"   // 13
         "  SuperNode:\n"             // 14
         "    UseSuperNode: false\n"  // 15
         "Peers:\n"                   // 16
         "  - NodeID: 2\n"            // 17
         "    PubKey: " +
         Key('b') +
         "\n"  // 18
         "    PSKey: " +
         Key('c') +
         "\n"                              // 19
         "    EndPoint: 127.0.0.1:3002\n"  // 20
         "  - NodeID: 3\n"                 // 21
         "    PubKey: " +
         Key('d') +
         "\n"                             // 22
         "    EndPoint: '[::1]:3003'\n";  // 23
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  // EXPECT is used because an ASSERT cannot return from a function with a result. The text then
  // comes back unchanged, and the recorded failure shows that the fragment no longer matches the
  // base file. Only the first occurrence is replaced, so a fragment must be long enough to pick
  // out its line.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ConfigCheck, GoodFilesHaveNoProblems) {
  TempDir dir;
  std::string path = dir.Write("edge.yaml", GoodEdge());
  // The mode is set explicitly because a file holding a private key draws a warning when every
  // user can read it, and the mode of a new file depends on the umask.
  chmod(path.c_str(), 0600);
  EXPECT_TRUE(CheckConfigFile(path).empty());
  std::vector<ConfigProblem> strict;
  // Both forms of the load are tried: with a vector, which must stay empty, and without one, where
  // a strict error would refuse the file.
  Result<EdgeConfig> r = LoadEdgeConfig(path, &strict);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(strict.empty());
  EXPECT_TRUE(LoadEdgeConfig(path).ok());
}

TEST(ConfigCheck, BadEdgeFilesNameLineAndKey) {
  TempDir dir;
  const std::string good = GoodEdge();
  struct Case {
    std::string text;
    std::string want;  // the whole problem after "<file>:"
    // True unless stated, so just the warning cases have to give a third value.
    bool error = true;
  } cases[] = {
      {Replace(good, "PrivKey: " + Key('a'), "PrivKey: AAAA"),
       "8: PrivKey: a key is 32 bytes (44 Base64 characters); this one is 3 bytes"},
      {Replace(good, "PrivKey: " + Key('a'), "PrivKey: " + Base64Encode(std::string(33, 'a'))),
       "8: PrivKey: a key is 32 bytes (44 Base64 characters); this one is 33 bytes"},
      {Replace(good, "PrivKey: " + Key('a'), "PrivKey: \"\""),
       "8: PrivKey: empty private key string"},
      {Replace(good, "PrivKey: " + Key('a'), "PrivKey: not*base64"),
       "8: PrivKey: not a Base64 key: illegal base64 data at input byte 3"},
      {Replace(good, "PrivKey: " + Key('a'), std::string("PrivKey: ") + example_keys::kNode1Priv),
       "8: PrivKey: this is the example's private key, which everyone knows; make a key of your "
       "own with `brindlemarctl genkey` (its public key: `brindlemarctl pubkey`)"},
      {Replace(good, "PubKey: " + Key('b'), "PubKey: " + Key('b').substr(0, 40)),
       "18: Peers[0].PubKey: a key is 32 bytes (44 Base64 characters); this one is 30 bytes"},
      {Replace(good, "PSKey: " + Key('c'), "PSKey: " + Base64Encode("short")),
       "19: Peers[0].PSKey: a key is 32 bytes (44 Base64 characters); this one is 5 bytes"},
      {Replace(good, "  - NodeID: 3", "  - NodeID: 2"),
       "21: Peers[1].NodeID: node 2 is already listed (line 17)"},
      {Replace(good, "PubKey: " + Key('d'), "PubKey: " + Key('b')),
       "22: Peers[1].PubKey: the same public key is already listed (line 18)"},
      {Replace(good, "  - NodeID: 3", "  - NodeID: 1"),
       "21: Peers[1].NodeID: 1 is this node's own NodeID"},
      {Replace(good, "  - NodeID: 3", "  - NodeID: 65535"),
       "21: Peers[1].NodeID: 65535 is a reserved node ID (65532 to 65535 are reserved)"},
      {Replace(good, "NodeName: edge1", "NodeName: ../evil"),
       "5: NodeName: must be a plain file name without \"/\": \"../evil\""},
      {Replace(good, "NodeName: edge1", "NodeName: .."),
       "5: NodeName: must be a plain file name, not \"..\""},
      {Replace(good, "ListenPort: 3001", "ListenPort: 99999"),
       "9: ListenPort: port 99999 out of range (0 to 65535; 0 lets the system choose)"},
      {Replace(good, "ListenPort: 3001", "ListenPort: -1"),
       "9: ListenPort: port -1 out of range (0 to 65535; 0 lets the system choose)"},
      {Replace(good, "127.0.0.1:3002", "127.0.0.1:70000"),
       "20: Peers[0].EndPoint: port 70000 out of range (1 to 65535)"},
      {Replace(good, "AfPrefer: 4", "AfPrefer: 5"),
       "10: AfPrefer: must be 0 (no preference), 4 or 6, not 5"},
      {Replace(good, "  Name: bm1", "  Mtu: 1400"),
       "3: Interface.Mtu: warning: unknown key, ignored (misspelt?)", false},
      {Replace(good, "ListenPort: 3001", "ListenPrt: 3001"),
       "9: ListenPrt: warning: unknown key, ignored (misspelt?)", false},
      {Replace(good, "AfPrefer: 4", "AfPrefer: 4\nNodeID: 7"),
       "11: NodeID: warning: given again (first at line 4); the first value is used", false},
      {Replace(good, "PSKey: " + Key('c'), std::string("PSKey: ") + example_keys::kNode2PSK),
       "19: Peers[0].PSKey: warning: this is a key of the example network, which everyone knows",
       false},
      {Replace(good, "  PeerAliveTimeout: 70", "  PeerAliveTimeout: .inf"),
       "13: DynamicRoute.PeerAliveTimeout: must be a finite number, not +Inf"},
      {Replace(good, "  PeerAliveTimeout: 70", "  PeerAliveTimeout: -3"),
       "13: DynamicRoute.PeerAliveTimeout: must not be negative: -3"},
      {Replace(good, "    UseSuperNode: false",
               "    UseSuperNode: true\n    EndpointV4: 127.0.0.1:3000"),
       "14: DynamicRoute.SuperNode.PubKeyV4: empty public key string"},
  };
  for (const auto& tc : cases) {
    std::string path = dir.Write("edge.yaml", tc.text);
    chmod(path.c_str(), 0600);
    std::vector<ConfigProblem> got = CheckConfigFile(path);
    // Exactly one problem is required, which also shows that one mistake does not set off further
    // messages. It must be an ASSERT because got[0] is read next.
    ASSERT_EQ(got.size(), 1u) << tc.text << (got.empty() ? "" : got[0].ToString());
    // The table cannot hold the file's path, since the scratch directory is made at run time; it
    // is put in front here.
    EXPECT_EQ(got[0].ToString(), path + ":" + tc.want);
    EXPECT_EQ(got[0].is_error(), tc.error);
    // Start-up refuses exactly the errors, naming them the same way.
    Result<EdgeConfig> r = LoadEdgeConfig(path);
    // A file whose one problem is a warning must still load.
    EXPECT_EQ(r.ok(), !tc.error) << tc.want;
    if (!r.ok()) {
      EXPECT_EQ(r.status().message(), path + ":" + tc.want);
    }
  }
}

// The two timeouts share an upper limit of 86400, which is itself accepted, but differ at the
// lower end: 0.01 is fine for DupCheckTimeout and refused for L2FIBTimeout, which must be above
// it. Zero is refused for both, each with its own reason. NaN and infinity are reported as not
// finite, not as out of range.
TEST(ConfigCheck, CacheTimeoutsAreRangeChecked) {
  TempDir dir;
  struct Case {
    const char* value;
    const char* dup_want;  // empty: accepted
    const char* fib_want;
  } cases[] = {
      {"40", "", ""},
      {"86400", "", ""},
      {"0.5", "", ""},
      {"0.01", "",
       "must be above 0.01 seconds (0.01 or less would keep learnt addresses for ever): 0.01"},
      {"0", "must be above 0 seconds (0 would turn duplicate suppression off): 0",
       "must be above 0.01 seconds (0.01 or less would keep learnt addresses for ever): 0"},
      {"-5", "must not be negative: -5", "must not be negative: -5"},
      {".nan", "must be a finite number, not NaN", "must be a finite number, not NaN"},
      {".inf", "must be a finite number, not +Inf", "must be a finite number, not +Inf"},
      {"1e10", "must be at most 86400 seconds (one day): 1e+10",
       "must be at most 86400 seconds (one day): 1e+10"},
  };
  for (const auto& tc : cases) {
    // Each value is tried in one key at a time, while the other keeps its good value, so a problem
    // can be laid to the key under test.
    for (bool dup : {true, false}) {
      std::string text =
          dup ? Replace(GoodEdge(), "DupCheckTimeout: 40",
                        std::string("DupCheckTimeout: ") + tc.value)
              : Replace(GoodEdge(), "L2FIBTimeout: 3600", std::string("L2FIBTimeout: ") + tc.value);
      std::string path = dir.Write("edge.yaml", text);
      chmod(path.c_str(), 0600);
      std::string want = dup ? tc.dup_want : tc.fib_want;
      std::vector<ConfigProblem> got = CheckConfigFile(path);
      if (want.empty()) {
        // The streamed part is evaluated only when the expectation fails, so got[0] is not touched
        // while the list is empty.
        EXPECT_TRUE(got.empty()) << tc.value << ": " << got[0].ToString();
        continue;
      }
      ASSERT_FALSE(got.empty()) << tc.value;
      EXPECT_EQ(got[0].key, dup ? "DynamicRoute.DupCheckTimeout" : "L2FIBTimeout");
      // These are the lines the two keys have in GoodEdge(); the replacement stays on one line and
      // so does not move them.
      EXPECT_EQ(got[0].line, dup ? 12 : 7);
      EXPECT_EQ(got[0].message, want) << tc.value;
    }
  }
}

// Five problems are planted in one file and the complete list is compared, so both their number
// and their order count. The interface type and TTL errors, which belong to the load checks, come
// first, then the port and the unknown key, and last the file's mode, which has neither line nor
// key.
TEST(ConfigCheck, LoadChecksComeFirstAndEverythingIsListed) {
  TempDir dir;
  std::string text = Replace(Replace(GoodEdge(), "DefaultTTL: 200", "DefaultTTL: 0"),
                             "IType: dummy", "IType: bogus");
  text = Replace(text, "ListenPort: 3001", "ListenPort: 65536\nMtu: 3");
  std::string path = dir.Write("edge.yaml", text);
  // Read permission for other users is what brings out the last warning.
  chmod(path.c_str(), 0644);
  std::vector<ConfigProblem> got = CheckConfigFile(path);
  std::vector<std::string> want = {
      path + ":2: Interface.IType: Unknown interface type:bogus",
      path + ":6: DefaultTTL: DefaultTTL must > 0",
      path + ":9: ListenPort: port 65536 out of range (0 to 65535; 0 lets the system choose)",
      path + ":10: Mtu: warning: unknown key, ignored (misspelt?)",
      path +
          ": warning: readable by every user of this machine although it holds a private "
          "key; make it readable by its owner only (chmod 600)",
  };
  std::vector<std::string> shown;
  for (const auto& p : got) shown.push_back(p.ToString());
  EXPECT_EQ(shown, want);
  EXPECT_TRUE(HasConfigErrors(got));

  // Write() creates x, and the suffix then names a neighbour that does not exist.
  std::vector<ConfigProblem> missing = CheckConfigFile(dir.Write("x", "") + ".none");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].message.find("No such file or directory"), std::string::npos);
  std::vector<ConfigProblem> syntax = CheckConfigFile(dir.Write("y.yaml", "NodeID: 1\nPeers: [\n"));
  ASSERT_EQ(syntax.size(), 1u);
  // Any real line will do; which one the parser blames for the open bracket is left open.
  EXPECT_GT(syntax[0].line, 0);
}

TEST(ConfigCheck, SuperFiles) {
  TempDir dir;
  // As in GoodEdge(), the numbers are line numbers that the cases below quote.
  const std::string good =
      "NodeName: super\n"  // 1
      "PrivKeyV4: " +
      Key('s') +
      "\n"                                // 2
      "ListenPort: 3000\n"                // 3
      "ListenPort_EdgeAPI: \"3000\"\n"    // 4
      "ListenPort_ManageAPI: \"3000\"\n"  // 5
      "RePushConfigInterval: 30\n"        // 6
      "HttpPostInterval: 50\n"            // 7
      "PeerAliveTimeout: 70\n"            // 8
      "SendPingInterval: 15\n"            // 9
      "GraphRecalculateSetting:\n"        // 10
      "  TimeoutCheckInterval: 5\n"       // 11
      "Peers:\n"                          // 12
      "  - NodeID: 1\n"                   // 13
      "    PubKey: " +
      Key('1') +
      "\n"               // 14
      "  - NodeID: 2\n"  // 15
      "    PubKey: " +
      Key('2') + "\n";  // 16
  // SendPingInterval at 0 breaks a load rule and TimeoutCheckInterval at 0 a strict one, yet both
  // are reported with line and key. The API port is a quoted string and is still range checked,
  // from 1 upwards. In the last case the misspelt key is added above the correct one, so the
  // interval stays valid and the warning stands alone.
  struct Case {
    std::string text;
    std::string want;  // empty: no problem
  } cases[] = {
      {good, ""},
      {Replace(good, "TimeoutCheckInterval: 5", "TimeoutCheckInterval: 0"),
       "11: GraphRecalculateSetting.TimeoutCheckInterval: must be above 0 (0 makes the timeout "
       "check spin): 0"},
      {Replace(good, "SendPingInterval: 15", "SendPingInterval: 0"),
       "9: SendPingInterval: SendPingInterval must > 0 : 0"},
      {Replace(good, "  - NodeID: 2", "  - NodeID: 1"),
       "15: Peers[1].NodeID: node 1 is already listed (line 13)"},
      {Replace(good, "PrivKeyV4: " + Key('s'),
               std::string("PrivKeyV4: ") + example_keys::kSuperV4Priv),
       "2: PrivKeyV4: this is the example's private key, which everyone knows; make a key of your "
       "own with `brindlemarctl genkey` (its public key: `brindlemarctl pubkey`)"},
      {Replace(good, "ListenPort_ManageAPI: \"3000\"", "ListenPort_ManageAPI: \"80000\""),
       "5: ListenPort_ManageAPI: port 80000 out of range (1 to 65535)"},
      {Replace(good, "  TimeoutCheckInterval: 5",
               "  TimeoutChekInterval: 5\n  TimeoutCheckInterval: 5"),
       "11: GraphRecalculateSetting.TimeoutChekInterval: warning: unknown key, ignored "
       "(misspelt?)"},
  };
  for (const auto& tc : cases) {
    std::string path = dir.Write("super.yaml", tc.text);
    chmod(path.c_str(), 0600);
    std::vector<ConfigProblem> got = CheckConfigFile(path);
    if (tc.want.empty()) {
      EXPECT_TRUE(got.empty()) << got[0].ToString();
    } else {
      ASSERT_EQ(got.size(), 1u) << tc.text;
      EXPECT_EQ(got[0].ToString(), path + ":" + tc.want);
    }
    // Naming the kind must find as many problems as leaving it out, so the file is recognised as a
    // super node's without help.
    EXPECT_EQ(CheckConfigFile(path, ConfigKind::kSuper).size(), got.size());
    // Loading succeeds exactly when the list holds no error, so the misspelt key does not stop it.
    EXPECT_EQ(LoadSuperConfig(path).ok(), !HasConfigErrors(got)) << tc.want;
  }
}

}  // namespace
}  // namespace bm
