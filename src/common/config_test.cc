#include "common/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace bm {
namespace {

// A scratch directory removed with everything in it at the end of a test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/bm_config_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

 private:
  std::string dir_;
};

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
  EXPECT_TRUE(c.DisableAf.IPv4);
  EXPECT_FALSE(c.DisableAf.IPv6);
  EXPECT_EQ(EnabledAfOf(c), (EnabledAf{false, true}));
  EXPECT_EQ(c.AfPrefer, 4);
  EXPECT_EQ(c.LogLevel.LogLevel, "normal");
  EXPECT_EQ(c.DynamicRoute.DampingFilterRadius, 4u);
  EXPECT_EQ(c.DynamicRoute.SuperNode.AdditionalLocalIP,
            (std::vector<std::string>{"11.11.11.11:11111", "[fe80::1]:1"}));
  EXPECT_DOUBLE_EQ(c.DynamicRoute.P2P.GraphRecalculateSetting.ManualLatency[1][3], 1000);
  EXPECT_EQ(c.DynamicRoute.NTPConfig.MaxServerUse, -3);
  EXPECT_EQ(c.NextHopTable, (NextHopTable{{1, {{2, 2}, {3, 2}}}, {2, {{1, 1}}}}));
  ASSERT_EQ(c.Peers.size(), 2u);
  EXPECT_EQ(c.Peers[0].EndPoint, "127.0.0.1:3002");
  EXPECT_EQ(c.Peers[0].PersistentKeepalive, 30u);
  EXPECT_TRUE(c.Peers[0].Static);
  EXPECT_EQ(c.Peers[1].NodeID, 3);
  EXPECT_EQ(c.Peers[1].PubKey, "");
}

TEST(Config, AbsentMisspeltAndNullKeysLeaveZero) {
  EdgeConfig c;
  ASSERT_TRUE(ParseYaml("DisableAf: {IPv4: true}\nnodeid: 5\nPeers:\nLogLevel:\n", &c).ok());
  EXPECT_EQ(c, EdgeConfig{});
  ASSERT_TRUE(ParseYaml("", &c).ok());
  EXPECT_EQ(c, EdgeConfig{});
  EXPECT_EQ(EnabledAfOf(c), (EnabledAf{true, true}));
}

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
    EXPECT_NE(s.message().find(tc.want), std::string::npos) << tc.text << " -> " << s.message();
  }
}

TEST(Config, EdgeLoadChecksInOrder) {
  TempDir dir;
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
    Result<EdgeConfig> r = LoadEdgeConfig(dir.Write("edge.yaml", tc.text));
    EXPECT_EQ(r.ok() ? "" : r.status().message(), tc.load_error) << tc.text;
    if (!r.ok()) continue;
    Status it = CheckInterfaceType(r->Interface);
    EXPECT_EQ(it.ok() ? "" : it.message(), tc.itype_error) << tc.text;
    Status ttl = CheckDefaultTTL(*r);
    EXPECT_EQ(ttl.ok() ? "" : ttl.message(), tc.ttl_error) << tc.text;
  }
  Result<EdgeConfig> missing = LoadEdgeConfig("/nonexistent/edge.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "open /nonexistent/edge.yaml: No such file or directory");
  EXPECT_EQ(LoadEdgeConfig("/tmp").status().message(), "read /tmp: Is a directory");
}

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
    Result<EdgeConfig> r = LoadEdgeConfig(dir.Write("e.yaml", text));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->LogLevel.LogNTP, tc.want_ntp_log) << tc.dynamic;
  }
}

TEST(Config, SuperLoadChecksInOrder) {
  TempDir dir;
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
    Result<SuperConfig> r = LoadSuperConfig(dir.Write("super.yaml", tc.text));
    EXPECT_EQ(r.ok() ? "" : r.status().message(), tc.want) << tc.text;
  }
}

TEST(Config, WrittenFilesLoadBackEqual) {
  TempDir dir;
  EdgeConfig edge;
  ASSERT_TRUE(ParseYaml(kEdge, &edge).ok());
  edge.NodeName = "with: colon # and \"quotes\"";
  edge.PostScript = "true";  // a string that looks like a bool
  edge.Interface.RecvAddr = "";
  edge.L2FIBTimeout = 0.1 + 0.2;  // needs all digits to read back equal
  edge.DynamicRoute.DampingFilterRadius = UINT64_MAX;
  std::string path = dir.Write("edge.yaml", "old");
  unlink(path.c_str());  // first write creates the file
  ASSERT_TRUE(WriteEdgeConfig(path, edge).ok());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);  // as an operator might have left it
  ASSERT_TRUE(WriteEdgeConfig(path, edge).ok());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EdgeConfig back;
  ASSERT_TRUE(ReadYaml(path, &back).ok()) << EdgeConfigToYaml(edge);
  EXPECT_EQ(back, edge) << EdgeConfigToYaml(edge);

  SuperConfig super;
  super.NodeName = "super";
  super.ListenPort_EdgeAPI = "3000";
  super.PeerAliveTimeout = 70;
  super.Passwords.AddPeer = "pw_addpeer";
  super.GraphRecalculateSetting.ManualLatency[1][2] = 99999;
  super.NextHopTable[1][2] = 3;
  super.Peers.push_back({1, "edge1", "pub", "psk", 2.5, true, "", "1.2.3.4"});
  std::string spath = dir.Write("super.yaml", "");
  ASSERT_TRUE(WriteSuperConfig(spath, super).ok());
  SuperConfig sback;
  ASSERT_TRUE(ReadYaml(spath, &sback).ok());
  EXPECT_EQ(sback, super) << SuperConfigToYaml(super);
}

TEST(Config, KeysAreWrittenInRecordOrder) {
  EdgeConfig edge;
  std::string text = EdgeConfigToYaml(edge);
  const char* order[] = {"Interface:",    "IType:",      "L2HeaderMode:", "NodeID:",
                         "NodeName:",     "DefaultTTL:", "DisabledAf:",   "LogLevel:",
                         "DynamicRoute:", "NTPConfig:",  "NextHopTable:", "ResetEndPointInterval:",
                         "Peers:"};
  size_t pos = 0;
  for (const char* key : order) {
    size_t at = text.find(key, pos);
    ASSERT_NE(at, std::string::npos) << key << " in\n" << text;
    pos = at;
  }
}

}  // namespace
}  // namespace bm
