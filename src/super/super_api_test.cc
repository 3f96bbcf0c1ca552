// Every status code and text of the edge and management HTTP APIs, asked of
// a running HttpServer over HTTP and over HTTPS (with a certificate the test
// makes), plus the core's membership and push rules.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/config.h"
#include "common/gzip.h"
#include "common/url_query.h"
#include "control/download.h"
#include "noise/keys.h"
#include "routing/graph.h"
#include "super/check_nhtable.h"
#include "super/http_server.h"
#include "super/memory_engines.h"
#include "super/super_core.h"
#include "wire/messages.h"
#include "wire/post_token.h"

namespace bm {
namespace {

// Both halves are kept as base64 text, the form in which the config file, the queries and the
// forms carry them.
struct Key {
  std::string priv, pub;
};
Key NewKey() {
  auto kp = RandomKeyPair();
  return {kp->first.ToBase64(), kp->second.ToBase64()};
}

// Makes a fresh directory for one fixture. mkdtemp overwrites the X characters in place, so the
// template must be a writable array and not a pointer to a literal. Returns an empty string on
// failure.
std::string TempDirPath() {
  char tmpl[] = "/tmp/bm_super_test_XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "";
}

// A super node core with edges 1, 2, 3 over in-memory engines.
class SuperFixture {
 public:
  // Builds the parts in the order they depend on each other: directory and keys, configuration,
  // its file, the graph, then the core over graph and engines, and last the configured peers. With
  // static_mode the routes come from a fixed table instead of from reports.
  explicit SuperFixture(bool static_mode = false) {
    dir = TempDirPath();
    path = dir + "/super.yaml";
    for (int i = 0; i < 3; ++i) keys[i] = NewKey();
    cfg.NodeName = "TestSuper";
    cfg.RePushConfigInterval = 30;
    cfg.HttpPostInterval = 10;
    cfg.PeerAliveTimeout = 70;
    cfg.SendPingInterval = 15;
    cfg.DampingFilterRadius = 4;
    // Each kind of operation has its own password, so the tests can show that one doesn't open
    // another: upd_pw, for example, is refused by the super update.
    cfg.Passwords = {"show_pw", "add_pw", "del_pw", "upd_pw", "sup_pw"};
    cfg.GraphRecalculateSetting.TimeoutCheckInterval = 5;
    cfg.GraphRecalculateSetting.JitterTolerance = 5;
    cfg.GraphRecalculateSetting.JitterToleranceMultiplier = 1.01;
    cfg.GraphRecalculateSetting.StaticMode = static_mode;
    cfg.UsePSKForInterEdge = true;
    for (int i = 0; i < 3; ++i) {
      SuperPeerInfo p;
      p.NodeID = static_cast<Vertex>(i + 1);
      p.Name = "Node_0" + std::to_string(i + 1);
      p.PubKey = keys[i].pub;
      // Here i counts from 0, so edges 1 and 2 get a cost of 10 and edge 3 gets -1. The params
      // case expects the 10 for edge 1, and the weight test expects it as 0.010 s for edge 2.
      p.AdditionalCost = i == 2 ? -1 : 10;
      cfg.Peers.push_back(p);
      engines.endpoint[kSuperV4][p.NodeID] = "192.0.2." + std::to_string(i + 1) + ":3000";
    }
    // The table maps source, then destination, to the next hop: {1, {{2, 2}, {3, 2}}} sends
    // traffic from 1 to 3 by way of 2. Edge 2 is therefore needed by both others, which the static
    // delete test relies on.
    if (static_mode) {
      // 1 <-> 3 through 2.
      cfg.NextHopTable = {{1, {{2, 2}, {3, 2}}}, {2, {{1, 1}, {3, 3}}}, {3, {{1, 2}, {2, 2}}}};
    }
    // Tests read this file back to see that management changes were saved, so the core is given
    // the same path.
    EXPECT_TRUE(WriteSuperConfig(path, cfg).ok());
    graph = IG::NewGraph(4, true, cfg.GraphRecalculateSetting, NTPInfo{}, LoggerInfo{});
    // Outside static mode this table is empty, and routes appear only after reports and a table
    // pass.
    graph->SetNHTable(cfg.NextHopTable);
    // The core gets plain pointers to the graph and the engines, so both must outlive it. The last
    // argument is the version that registrations are compared with.
    core = std::make_unique<SuperCore>(cfg, path, EdgeConfig{}, graph.get(), &engines, Logger(),
                                       "v1.2.3-4-gabc");
    // At 5 ms, the ten removal notices of a deleted edge take about 50 ms, which keeps the tests
    // short.
    core->SetNoticeInterval(std::chrono::milliseconds(5));
    EXPECT_TRUE(core->AddConfiguredPeers().ok());
  }
  ~SuperFixture() {
    // The core goes before its directory, since it holds the config path and may still be busy
    // with removal notices.
    core.reset();
    std::system(("rm -rf " + dir).c_str());
  }

  // A registration of edge i (0-based) with secret byte `s` and counter.
  void Register(int i, uint8_t s, uint64_t count = 0) {
    // Goes straight to HandleRegisterEvent and not through server_process_RegisterMsg, whose ID
    // and version checks have a test of their own. The filled JWTSecret is what Secret(s) rebuilds
    // when a test signs a post.
    RegisterMsg m;
    m.Node_id = static_cast<Vertex>(i + 1);
    m.Version = "v1.2.3";
    m.JWTSecret.fill(s);
    m.HttpPostCount = count;
    core->HandleRegisterEvent(m);
  }

  // Every edge registers (secret byte i + 1) and reports the links of a
  // line 1 - 2 - 3 (10 ms each way).
  void RegisterAllAndReportALine() {
    for (int i = 0; i < 3; ++i) Register(i, static_cast<uint8_t>(i + 1));
    PongMsg p;
    p.Timediff = 0.01;
    p.TimeToAlive = 70;
    // Both directions are reported because each is a link of its own. No pair joins 1 and 3, so
    // traffic between them has to pass through 2.
    for (auto [s, d] : {std::pair<Vertex, Vertex>{1, 2}, {2, 1}, {2, 3}, {3, 2}}) {
      p.Src_nodeID = s;
      p.Dst_nodeID = d;
      core->HandleReportEvent(p);
    }
  }

  // The order of these members matters: core comes last and so is destroyed first, before the
  // graph and engines it points to.
  std::string dir, path;
  Key keys[3];
  SuperConfig cfg;
  MemoryEngines engines;
  std::unique_ptr<IG> graph;
  std::unique_ptr<SuperCore> core;
};

// Must equal byte for byte the JWTSecret that Register(i, s) stores, or no signature made with it
// will verify.
std::string Secret(uint8_t s) { return std::string(32, static_cast<char>(s)); }

// A signed report post body and token.
struct Post {
  std::string body, token;
};
// Builds what an edge would send: the encoded report is compressed, the compressed bytes are
// hashed, and the token signs that hash together with the post counter. Changing the body
// afterwards breaks the hash but leaves the signature valid.
Post MakePost(const API_report_peerinfo& r, uint64_t count, uint8_t s) {
  Post p;
  p.body = Gzip(GetByte(r));
  API_report_peerinfo_jwt_claims c;
  c.PostCount = count;
  // The hash covers the bytes as sent, not the record inside, so it can be checked before anything
  // is unpacked.
  c.BodyHash = PostBodyHash(p.body);
  p.token = *SignPostToken(c, Secret(s));
  return p;
}

// The report comes from dst and tells how long packets from src took. ReportTo(1, 2, 0.01) is node
// 1 saying that the link 2 -> 1 takes 10 ms, so node 1 must post it.
API_report_peerinfo ReportTo(Vertex dst, Vertex src, double seconds) {
  API_report_peerinfo r;
  PongMsg p;
  p.Src_nodeID = src;
  p.Dst_nodeID = dst;
  p.Timediff = seconds;
  p.TimeToAlive = 70;
  r.Pongs.push_back(p);
  r.LocalV4s = std::map<std::string, double>{{"10.0.0.1:3000", 100}};
  return r;
}

// ------------------------------------------------------------ HTTP table

struct Case {
  std::string name;
  std::string path;  // after the prefix
  std::map<std::string, std::string> query;
  std::string body;  // POSTed as is when not empty, or as a form when `form`
  // Also makes a case a POST when its body is empty.
  bool form = false;
  int status;
  std::string want;  // exact body, or prefix when `prefix`
  // Set where the end of the answer varies, such as a decoder's error text or a list holding
  // freshly made keys.
  bool prefix = false;
};

// The parameter chooses the transport: false for HTTP, true for HTTPS. The same table of cases
// runs over both.
class HttpTableTest : public ::testing::TestWithParam<bool> {};

TEST_P(HttpTableTest, EveryStatusAndText) {
  const bool tls = GetParam();
  SuperFixture f;
  HttpServerOptions opt;
  opt.edge_listen = "127.0.0.1:0";
  opt.manage_listen = "127.0.0.1:0";
  opt.prefix = "api";
  // Kept in the fixture's directory, so they vanish with it.
  std::string cert = f.dir + "/cert.pem", key = f.dir + "/key.pem";
  if (tls) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                      " -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 "
                      ">/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    opt.cert_file = cert;
    opt.key_file = key;
  }
  auto srv = HttpServer::Start(f.core.get(), opt, nullptr);
  ASSERT_TRUE(srv.ok()) << srv.status().message();
  const int port = (*srv)->EdgePort();
  ASSERT_EQ(port, (*srv)->ManagePort());  // "127.0.0.1:0" twice: one shared server

  auto client = [&]() -> std::unique_ptr<httplib::Client> {
    std::string base = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
    auto c = std::make_unique<httplib::Client>(base);
    if (tls) {
      // The certificate is self-signed, so it serves as its own authority for the client.
      c->set_ca_cert_path(cert.c_str());
      c->enable_server_certificate_verification(true);
    }
    c->set_connection_timeout(5);
    c->set_read_timeout(5);
    return c;
  };

  const std::string k1 = f.keys[0].pub, k2 = f.keys[1].pub;
  // The answer expected for this state still shows HttpPostInterval 10, so the download cases must
  // stay above the super update that sets it to 8.
  const std::string params = f.core->StateOf(k1)->SuperParamState.Load();
  f.Register(0, 7);  // edge 1 now has a key; its post counter floor is 0
  // Read after the registration and before the cases that add or delete peers, so the download
  // cases echo a current hash.
  const std::string peers = f.core->PeerInfoHash();
  // The post counters are chosen to reach one check at a time. Count 0 is accepted and raises the
  // floor to 1, so sending it again fails as too small, while count 1 passes and raises the floor
  // to 2. The later posts use 5 to 8, above the floor, so their refusals must come from another
  // check.
  Post ok0 = MakePost(ReportTo(1, 2, 0.01), 0, 7);
  Post ok1 = MakePost(ReportTo(1, 2, 0.01), 1, 7);
  // Signed with secret byte 9, while edge 1 registered with 7.
  Post wrong_key = MakePost(ReportTo(1, 2, 0.01), 5, 9);
  Post bad_hash = MakePost(ReportTo(1, 2, 0.01), 6, 7);
  // Swapped after signing: the token still verifies, but its hash belongs to the first body. The
  // expected answer names the hash from the token.
  bad_hash.body = Gzip("other");
  API_report_peerinfo_jwt_claims c;
  c.PostCount = 7;
  // The hash matches the plain text on purpose, so the post passes the hash check and fails only
  // at unzipping.
  c.BodyHash = PostBodyHash("not gzip");
  std::string not_gzip_token = *SignPostToken(c, Secret(7));
  c.PostCount = 8;
  // This body unzips and its hash matches, leaving the decoding of the report as the one step that
  // can fail. The case compresses the same text again, so Gzip must give equal bytes for equal
  // input.
  c.BodyHash = PostBodyHash(Gzip("garbage that is no record"));
  std::string garbage_token = *SignPostToken(c, Secret(7));
  // A key no edge holds yet. The refused add cases use it before the good one does, so a refusal
  // there must not leave the key taken.
  Key stranger = NewKey();

  using Q = std::map<std::string, std::string>;
  // The cases run from top to bottom against one core, and many depend on those before them. The
  // replayed post needs the accepted one first, node 4 must be added before it can be deleted, and
  // the interval limits assume PeerAliveTimeout is still 70. Put a new case where the state it
  // expects holds, and check the effects tested after the loop if it changes peers, costs or the
  // post counter.
  const std::vector<Case> cases = {
      // ---- downloads: parameter readers
      {"missing PubKey", "/edge/superparams", Q{{"State", params}, {"NodeID", "1"}}, "", false, 400,
       "Paramater PubKey: Missing paramater."},
      {"missing State", "/edge/superparams", Q{{"PubKey", k1}, {"NodeID", "1"}}, "", false, 400,
       "Paramater State: Missing paramater."},
      {"missing NodeID", "/edge/peerinfo", Q{{"PubKey", k1}, {"State", peers}}, "", false, 400,
       "Paramater NodeID: Missing paramater."},
      {"NodeID too large", "/edge/nhtable", Q{{"PubKey", k1}, {"State", ""}, {"NodeID", "70000"}},
       "", false, 400, "Paramater NodeID: Can't convert to type uint16"},
      {"NodeID not a number", "/edge/nhtable", Q{{"PubKey", k1}, {"State", ""}, {"NodeID", "-1"}},
       "", false, 400, "Paramater NodeID: Can't convert to type uint16"},
      {"special NodeID", "/edge/superparams",
       Q{{"PubKey", k1}, {"State", params}, {"NodeID", "65533"}}, "", false, 400,
       "Paramater NodeID: Can't use special nodeID."},
      // ---- downloads: identity and state
      {"other key", "/edge/superparams", Q{{"PubKey", k2}, {"State", params}, {"NodeID", "1"}}, "",
       false, 404, "Paramater PubKey: NodeID and PubKey are not match"},
      {"unknown node", "/edge/peerinfo", Q{{"PubKey", k1}, {"State", peers}, {"NodeID", "9"}}, "",
       false, 404, "Paramater PubKey: NodeID and PubKey are not match"},
      {"stale params", "/edge/superparams", Q{{"PubKey", k1}, {"State", "old"}, {"NodeID", "1"}},
       "", false, 404, "Paramater State: State not correct"},
      {"stale peers", "/edge/peerinfo", Q{{"PubKey", k1}, {"State", "old"}, {"NodeID", "1"}}, "",
       false, 404, "Paramater State: State not correct"},
      {"stale table", "/edge/nhtable", Q{{"PubKey", k1}, {"State", "old"}, {"NodeID", "1"}}, "",
       false, 404, "Paramater State: State not correct"},
      {"params", "/edge/superparams", Q{{"PubKey", k1}, {"State", params}, {"NodeID", "1"}}, "",
       false, 200,
       "{\"AdditionalCost\":10.0,\"DampingFilterRadius\":4,\"HttpPostInterval\":10.0,"
       "\"PeerAliveTimeout\":70.0,\"SendPingInterval\":15.0}"},
      {"peers", "/edge/peerinfo", Q{{"PubKey", k1}, {"State", peers}, {"NodeID", "1"}}, "", false,
       200, "{", true},
      {"empty table before any report", "/edge/nhtable",
       Q{{"PubKey", k1}, {"State", ""}, {"NodeID", "1"}}, "", false, 200, ""},
      // ---- report posts
      {"post missing NodeID", "/edge/post/nodeinfo", Q{{"PubKey", k1}, {"JWTSig", ok0.token}},
       ok0.body, false, 400, "Paramater NodeID: Missing paramater."},
      {"post missing PubKey", "/edge/post/nodeinfo", Q{{"NodeID", "1"}, {"JWTSig", ok0.token}},
       ok0.body, false, 400, "Paramater PubKey: Missing paramater."},
      {"post special NodeID", "/edge/post/nodeinfo",
       Q{{"NodeID", "65535"}, {"PubKey", k1}, {"JWTSig", ok0.token}}, ok0.body, false, 400,
       "Paramater NodeID: Can't use special nodeID."},
      {"post missing JWTSig", "/edge/post/nodeinfo", Q{{"NodeID", "1"}, {"PubKey", k1}}, ok0.body,
       false, 400, "Paramater JWTSig: Missing paramater."},
      {"post other key", "/edge/post/nodeinfo",
       Q{{"NodeID", "1"}, {"PubKey", k2}, {"JWTSig", ok0.token}}, ok0.body, false, 404,
       "NodeID and PunKey are not match"},
      {"post without registration", "/edge/post/nodeinfo",
       Q{{"NodeID", "2"}, {"PubKey", k2}, {"JWTSig", ok0.token}}, ok0.body, false, 400,
       "Paramater JWTSig: Signature verification failed: ", true},
      {"post wrong signing key", "/edge/post/nodeinfo",
       Q{{"NodeID", "1"}, {"PubKey", k1}, {"JWTSig", wrong_key.token}}, wrong_key.body, false, 400,
       "Paramater JWTSig: Signature verification failed: ", true},
      {"post garbage token", "/edge/post/nodeinfo",
       Q{{"NodeID", "1"}, {"PubKey", k1}, {"JWTSig", "a.b"}}, ok0.body, false, 400,
       "Paramater JWTSig: Signature verification failed: ", true},
      {"post ok", "/edge/post/nodeinfo", Q{{"NodeID", "1"}, {"PubKey", k1}, {"JWTSig", ok0.token}},
       ok0.body, false, 200, "OK"},
      {"post replayed", "/edge/post/nodeinfo",
       Q{{"NodeID", "1"}, {"PubKey", k1}, {"JWTSig", ok0.token}}, ok0.body, false, 400,
       "Request body: postcount too small: {1}"},
      {"post next count", "/edge/post/nodeinfo",
       Q{{"NodeID", "1"}, {"PubKey", k1}, {"JWTSig", ok1.token}}, ok1.body, false, 200, "OK"},
      {"post bad hash", "/edge/post/nodeinfo",
       Q{{"NodeID", "1"}, {"PubKey", k1}, {"JWTSig", bad_hash.token}}, bad_hash.body, false, 400,
       "Request body: hash not match: " + PostBodyHash(Gzip(GetByte(ReportTo(1, 2, 0.01))))},
      {"post not gzip", "/edge/post/nodeinfo",
       Q{{"NodeID", "1"}, {"PubKey", k1}, {"JWTSig", not_gzip_token}}, "not gzip", false, 400,
       "Request body: gzip unzip failed"},
      {"post undecodable report", "/edge/post/nodeinfo",
       Q{{"NodeID", "1"}, {"PubKey", k1}, {"JWTSig", garbage_token}},
       Gzip("garbage that is no record"), false, 400,
       "Request body: Error parsing request body: ", true},
      // ---- management: passwords
      {"state wrong password", "/manage/super/state", Q{{"Password", "show_pX"}}, "", false, 401,
       "Paramater Password: Wrong password"},
      {"state password prefix", "/manage/super/state", Q{{"Password", "show_p"}}, "", false, 401,
       "Paramater Password: Wrong password"},
      {"state missing password", "/manage/super/state", Q{}, "", false, 400,
       "Paramater Password: Missing paramater."},
      {"state", "/manage/super/state", Q{{"Password", "show_pw"}}, "", false, 200,
       "{\"Dist\":", true},
      // ---- management: add
      {"add wrong password", "/manage/peer/add", Q{{"Password", "x"}}, "", false, 401,
       "Paramater Password: Wrong password"},
      {"add missing Name", "/manage/peer/add", Q{{"Password", "add_pw"}},
       "NodeID=4&AdditionalCost=0&PubKey=" + QueryEscape(stranger.pub) + "&SkipLocalIP=false", true,
       400, "Paramater Name: Missing paramater."},
      {"add bad cost", "/manage/peer/add", Q{{"Password", "add_pw"}},
       "NodeID=4&Name=n4&AdditionalCost=abc&PubKey=x&SkipLocalIP=false", true, 400,
       "Paramater AdditionalCost: Can't convert to type float64"},
      {"add duplicate node", "/manage/peer/add", Q{{"Password", "add_pw"}},
       "NodeID=2&Name=Node_02&AdditionalCost=0&PubKey=" + QueryEscape(stranger.pub) +
           "&SkipLocalIP=false",
       true, 409, "Paramater NodeID: NodeID exists"},
      {"add duplicate name", "/manage/peer/add", Q{{"Password", "add_pw"}},
       "NodeID=4&Name=Node_02&AdditionalCost=0&PubKey=" + QueryEscape(stranger.pub) +
           "&SkipLocalIP=false",
       true, 409, "Paramater Name: Node name exists"},
      {"add duplicate key", "/manage/peer/add", Q{{"Password", "add_pw"}},
       "NodeID=4&Name=n4&AdditionalCost=0&PubKey=" + QueryEscape(k2) + "&SkipLocalIP=false", true,
       409, "Paramater PubKey: PubKey exists"},
      {"add reserved id", "/manage/peer/add", Q{{"Password", "add_pw"}},
       "NodeID=65535&Name=n4&AdditionalCost=0&PubKey=" + QueryEscape(stranger.pub) +
           "&SkipLocalIP=false",
       true, 417, "Error creating peer: ", true},
      {"add bad key", "/manage/peer/add", Q{{"Password", "add_pw"}},
       "NodeID=4&Name=n4&AdditionalCost=0&PubKey=abc&SkipLocalIP=false", true, 417,
       "Error creating peer: error decode base64 :", true},
      {"add", "/manage/peer/add", Q{{"Password", "add_pw"}},
       "NodeID=4&Name=n4&AdditionalCost=3&PubKey=" + QueryEscape(stranger.pub) +
           "&SkipLocalIP=TRUE",
       true, 200, "Interface:", true},
      // ---- management: update
      {"update wrong password", "/manage/peer/update", Q{{"Password", "x"}, {"NodeID", "2"}}, "",
       false, 401, "Paramater Password: Wrong password"},
      {"update unknown", "/manage/peer/update", Q{{"Password", "upd_pw"}, {"NodeID", "77"}}, "",
       false, 404, "Paramater NodeID: \"77\" not found"},
      {"update nothing", "/manage/peer/update", Q{{"Password", "upd_pw"}, {"NodeID", "2"}},
       "AdditionalCost=abc", true, 200, "NodeID: 2 , no any paramater updated.\n"},
      {"update cost", "/manage/peer/update", Q{{"Password", "upd_pw"}, {"NodeID", "2"}},
       "AdditionalCost=12.5", true, 200,
       "NodeID: 2 updated following values:\nAdditionalCost = 12.5\n"},
      // ---- management: super update
      {"super wrong password", "/manage/super/update", Q{{"Password", "upd_pw"}}, "", false, 401,
       "Paramater Password: Wrong password"},
      {"super nothing", "/manage/super/update", Q{{"Password", "sup_pw"}}, "", false, 200,
       "SuperNode: no any paramater updated.\n"},
      {"super alive 0", "/manage/super/update", Q{{"Password", "sup_pw"}}, "PeerAliveTimeout=0",
       true, 400, "Paramater PeerAliveTimeout 0: Must > 0.\n"},
      {"super ping = alive", "/manage/super/update", Q{{"Password", "sup_pw"}},
       "SendPingInterval=70", true, 400,
       "Paramater SendPingInterval: Must > 0 and < 70(PeerAliveTimeout).\n"},
      {"super post too long", "/manage/super/update", Q{{"Password", "sup_pw"}},
       "HttpPostInterval=80", true, 400,
       "Paramater HttpPostInterval: Must > 0 and < 70(PeerAliveTimeout).\n"},
      {"super post", "/manage/super/update", Q{{"Password", "sup_pw"}}, "HttpPostInterval=8", true,
       200, "Supernode: updated following values:\nHttpPostInterval = 8\n"},
      // ---- management: delete
      {"del wrong password", "/manage/peer/del", Q{{"Password", "x"}, {"NodeID", "3"}}, "", false,
       401, "Paramater Password: Wrong password"},
      {"del unknown", "/manage/peer/del", Q{{"Password", "del_pw"}, {"NodeID", "77"}}, "", false,
       404, "Paramater NodeID: \"77\" not found"},
      {"del without password or key", "/manage/peer/del", Q{}, "", false, 400,
       "Paramater PrivKey: Missing paramater."},
      {"del undecodable key", "/manage/peer/del", Q{{"PrivKey", "%%%"}}, "", false, 500,
       "Paramater PrivKey: ", true},
      {"del key of nobody", "/manage/peer/del", Q{{"PrivKey", NewKey().priv}}, "", false, 404,
       "Paramater PrivKey: \"", true},
      {"del by own key", "/manage/peer/del", Q{{"PrivKey", f.keys[2].priv}}, "", false, 200,
       "NodeID: 3 deleted."},
      {"del", "/manage/peer/del", Q{{"Password", "del_pw"}, {"NodeID", "4"}}, "", false, 200,
       "NodeID: 4 deleted."},
      // ---- the server's own answer
      {"unknown path", "/edge/other", Q{}, "", false, 404, "404 page not found\n"},
      {"path without prefix", "/../edge/peerinfo", Q{}, "", false, 404, "", true},
  };

  auto cli = client();
  for (const Case& tc : cases) {
    std::string target = "/api" + tc.path;
    // Base64 keys can hold "+", "/" and "=", so the values have to be escaped to arrive unchanged.
    if (!tc.query.empty()) target += "?" + EncodeQuery(tc.query);
    // A case with neither body nor form flag is a GET. Every POST is labelled gzip, even the forms
    // and the "not gzip" body. The handler must still see the bytes as sent, because the report
    // hash is taken over the compressed body; a server that unpacked them first would fail "post
    // ok".
    httplib::Result res =
        tc.body.empty() && !tc.form
            ? cli->Get(target.c_str())
            : cli->Post(target.c_str(), httplib::Headers{{"Content-Encoding", "gzip"}}, tc.body,
                        tc.form ? "application/x-www-form-urlencoded" : "application/octet-stream");
    // A failed transfer has no response to look at, so the test stops here rather than read one.
    ASSERT_TRUE(res) << tc.name << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, tc.status) << tc.name << ": " << res->body;
    if (tc.prefix) {
      // Searching backwards from position 0 can match only at the start, which makes this a
      // "starts with" test. An empty want matches any body.
      EXPECT_EQ(res->body.rfind(tc.want, 0), 0u) << tc.name << ": " << res->body;
    } else {
      EXPECT_EQ(res->body, tc.want) << tc.name;
    }
  }

  // Effects: the accepted posts set the floor to 2, and the changes are in
  // the file.
  EXPECT_EQ(f.core->StateOf(k1)->httpPostCount.load(), 2u);
  SuperConfig back;
  // Reading the file, not the core's memory, shows that the changes were saved.
  ASSERT_TRUE(ReadYaml(f.path, &back).ok());
  EXPECT_EQ(back.HttpPostInterval, 8);
  // Of edges 1 to 4, 3 and 4 were deleted, so index 1 is node 2 with the cost set by "update
  // cost".
  ASSERT_EQ(back.Peers.size(), 2u);
  EXPECT_EQ(back.Peers[1].AdditionalCost, 12.5);
}

INSTANTIATE_TEST_SUITE_P(Transport, HttpTableTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HTTPS" : "HTTP"; });

TEST(HttpEncodingTest, AcceptsGzip) {
  // Coding names are compared without regard to case and as whole words, so "gzipped" doesn't
  // count. A quality of zero refuses the coding, however it is written. "*" stands for gzip only
  // when gzip isn't named itself: "gzip;q=0, *" is still a refusal.
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"br , gzip ; q=1.0", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"deflate, br", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"identity", false},
      {"gzipped", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(AcceptsGzip(header), want) << header;
}

// The table is compressed once when published and sent as it is to every
// client that asks for gzip; other clients, and every other answer, get
// the plain text (the server never compresses on its own).
TEST(HttpEncodingTest, TableIsServedGzipToClientsThatAskForIt) {
  SuperFixture f;
  f.RegisterAllAndReportALine();
  // Reports alone publish nothing; this pass makes the table and its hash.
  f.core->RecalculateOnce();
  const std::string hash = f.core->NhTableHash();
  ASSERT_NE(hash, "");
  // The expected text comes from the graph's own table, so the plain and the unzipped answers are
  // compared with the same source.
  const std::string text = NextHopTableToJson(f.graph->Table()->nh());

  HttpServerOptions opt;
  opt.edge_listen = "127.0.0.1:0";
  auto srv = HttpServer::Start(f.core.get(), opt, nullptr);
  ASSERT_TRUE(srv.ok()) << srv.status().message();
  const std::string base = "http://127.0.0.1:" + std::to_string((*srv)->EdgePort());
  httplib::Client cli(base);
  cli.set_decompress(false);  // the bytes as sent
  cli.set_connection_timeout(5);
  cli.set_read_timeout(5);
  // With an empty path the result is just "?" and the query, which the last request here uses by
  // cutting off the "?".
  auto target = [&](const char* path, const std::string& state) {
    return std::string(path) + "?" +
           EncodeQuery({{"NodeID", "1"}, {"PubKey", f.keys[0].pub}, {"State", state}});
  };
  const httplib::Headers gzip{{"Accept-Encoding", "gzip, deflate, br"}};

  auto zipped = cli.Get(target("/edge/nhtable", hash).c_str(), gzip);
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->status, 200);
  EXPECT_EQ(zipped->get_header_value("Content-Encoding"), "gzip");
  // Tells caches that the answer depends on the request header, so they keep the gzip and the
  // plain form apart.
  EXPECT_EQ(zipped->get_header_value("Vary"), "Accept-Encoding");
  EXPECT_EQ(zipped->get_header_value("Content-Type"), "application/json");
  auto unzipped = GUzip(zipped->body);
  ASSERT_TRUE(unzipped.ok());
  EXPECT_EQ(*unzipped, text);

  // Sending no header and refusing gzip outright must both lead to the plain text.
  for (const httplib::Headers& h :
       {httplib::Headers{}, httplib::Headers{{"Accept-Encoding", "gzip;q=0"}}}) {
    auto plain = cli.Get(target("/edge/nhtable", hash).c_str(), h);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    EXPECT_EQ(plain->body, text);
  }

  // A small answer that the library would otherwise compress by itself.
  auto peers = cli.Get(target("/edge/peerinfo", f.core->PeerInfoHash()).c_str(), gzip);
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->status, 200);
  EXPECT_FALSE(peers->has_header("Content-Encoding"));
  // The body parses as it arrived, with decompression switched off in the client, so it can't have
  // been compressed.
  EXPECT_TRUE(ParseAPI_Peers(peers->body).ok()) << peers->body;
  // A stale state gives an error text, which stays plain even though this client offers gzip.
  auto refused = cli.Get(target("/edge/nhtable", "stale").c_str(), gzip);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  EXPECT_FALSE(refused->has_header("Content-Encoding"));
  EXPECT_EQ(refused->body, "Paramater State: State not correct");

  // The edge's client asks for gzip and hands on the decoded text.
  auto edge = HttpGet(base, "/edge/nhtable", target("", hash).substr(1), HttpClientOptions{});
  ASSERT_TRUE(edge.ok()) << edge.status().message();
  EXPECT_EQ(edge->status, 200);
  EXPECT_EQ(edge->body, text);
}

}  // namespace
}  // namespace bm

namespace bm {
namespace {

TEST(SuperCoreTest, PeerAddRollsBackTheIPv4PeerWhenIPv6Fails) {
  SuperFixture f;
  // Only IPv6 refuses ID 9. The add succeeds in IPv4 first, so there is something to take back.
  f.engines.FailAdd(kSuperV6, 9);
  HttpRequest r;
  r.query = {{"Password", "add_pw"}};
  Key k = NewKey();
  r.form = {{"NodeID", "9"},
            {"Name", "n9"},
            {"AdditionalCost", "0"},
            {"PubKey", k.pub},
            {"SkipLocalIP", "false"}};
  HttpAnswer a = f.core->manage_peeradd(r);
  EXPECT_EQ(a.status, 417);
  // A peer left here would hold ID 9 and its key in the IPv4 engine, and a later add of the same
  // ID with another key would be refused.
  EXPECT_FALSE(f.engines.Has(kSuperV4, 9));
  EXPECT_FALSE(f.core->Knows(9));
}

TEST(SuperCoreTest, QuickDeleteAndReAddLeavesTheEdgePresent) {
  SuperFixture f;
  // Ten notices at 50 ms take about half a second, so the add below arrives while they are still
  // going out.
  f.core->SetNoticeInterval(std::chrono::milliseconds(50));
  HttpRequest del;
  del.query = {{"Password", "del_pw"}, {"NodeID", "2"}};
  ASSERT_EQ(f.core->manage_peerdel(del).status, 200);
  HttpRequest add;
  add.query = {{"Password", "add_pw"}};
  add.form = {{"NodeID", "2"},
              {"Name", "Node_02"},
              {"AdditionalCost", "0"},
              {"PubKey", f.keys[1].pub},
              {"SkipLocalIP", "false"}};
  // Same ID and same key as before the delete. If the engines still hold the old peer,
  // MemoryEngines answers OK instead of reporting a duplicate.
  HttpAnswer a = f.core->manage_peeradd(add);
  ASSERT_EQ(a.status, 200) << a.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(900));  // past the notices
  // If the pending removal still ran to its end, it would take away the peer that was just added
  // again.
  EXPECT_TRUE(f.engines.Has(kSuperV4, 2));
  EXPECT_TRUE(f.engines.Has(kSuperV6, 2));
  EXPECT_TRUE(f.core->Knows(2));
  // The removal notices stopped once the edge was back.
  int shutdowns = 0;
  for (const auto& s : f.engines.TakeSent()) shutdowns += s.msg.Action == ServerCommand_Shutdown;
  // A full removal sends 20, ten in each engine, so a smaller number shows it was cut short.
  EXPECT_LT(shutdowns, 20);
}

TEST(SuperCoreTest, DeletedEdgeGetsTenNoticesThenLeavesTheEngines) {
  SuperFixture f;
  HttpRequest del;
  del.query = {{"Password", "del_pw"}, {"NodeID", "2"}};
  ASSERT_EQ(f.core->manage_peerdel(del).status, 200);
  // The core forgets the edge at once, while the engines keep the peer a little longer, since a
  // notice can only be sent to a peer they still hold.
  EXPECT_FALSE(f.core->Knows(2));
  // Waits up to 200 x 10 ms = 2 s but leaves as soon as the peer is gone, so a slow machine has
  // time and a fast one loses none.
  for (int i = 0; i < 200 && f.engines.Has(kSuperV4, 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(f.engines.Has(kSuperV4, 2));
  int n = 0;
  for (const auto& s : f.engines.TakeSent()) {
    // Other control messages may be in the list too and don't count as notices.
    if (s.msg.Action != ServerCommand_Shutdown) continue;
    ++n;
    EXPECT_EQ(s.msg.Code, 2);
    EXPECT_EQ(s.msg.Params, "You've been removed from supernode.");
    EXPECT_EQ(s.dst, 2);
  }
  EXPECT_EQ(n, 20);  // ten per engine
}

TEST(SuperCoreTest, RegistrationNeverLowersThePostFloorForTheSameKey) {
  SuperFixture f;
  f.Register(0, 7, 5);
  // Later registrations are seen through this same state object, so it is fetched only once.
  auto st = f.core->StateOf(f.keys[0].pub);
  EXPECT_EQ(st->httpPostCount.load(), 5u);
  st->httpPostCount = 9;  // as after accepted posts
  // Delayed or repeated registrations carry an old counter. Taking over the 5 would let posts 5 to
  // 8, already used, be accepted a second time.
  f.Register(0, 7, 5);    // a registration sent before those posts
  EXPECT_EQ(st->httpPostCount.load(), 9u);
  // With a new secret the floor may start from 0 again, because tokens signed under the old one no
  // longer verify.
  f.Register(0, 8, 0);  // the edge restarted with a new key
  EXPECT_EQ(st->httpPostCount.load(), 0u);
}

TEST(SuperCoreTest, RegistrationChecksNodeIDAndVersion) {
  SuperFixture f;
  NoisePublicKey pk = *NoisePublicKey::FromBase64(f.keys[0].pub);
  RegisterMsg m;
  // The sender is known as node 1 from the arguments of the call, but its message claims to be 7.
  m.Node_id = 7;
  m.Version = "v1.2.3";
  // The call still succeeds: the mismatch is told to the edge in a control message, not through
  // the returned status.
  ASSERT_TRUE(f.core->server_process_RegisterMsg(kSuperV4, 1, pk, m).ok());
  // Now the ID is right and only the version differs, so the second answer must come from the
  // version check.
  m.Node_id = 1;
  m.Version = "v1.3.0";
  ASSERT_TRUE(f.core->server_process_RegisterMsg(kSuperV4, 1, pk, m).ok());
  auto sent = f.engines.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].msg.Action, ServerCommand_ThrowError);
  EXPECT_EQ(sent[0].msg.Code, 1);
  EXPECT_EQ(sent[0].msg.Params, "Your nodeID: 7 is not match with registered nodeID: 1");
  EXPECT_EQ(sent[1].msg.Code, 38);
  EXPECT_EQ(sent[1].msg.Params,
            "Your version: \"v1.3.0\" is not compatible with our version: \"v1.2.3-4-gabc\"");
  // Neither attempt may count as a sign of life for edge 1.
  EXPECT_FALSE(f.core->StateOf(f.keys[0].pub)->LastSeen.Load().valid);
  // Text after the three numbers doesn't matter, so "-4-gabc" is compatible, but a different last
  // number is not.
  EXPECT_TRUE(SuperCore::compareVersion("v1.2.3", "v1.2.3-4-gabc"));
  EXPECT_FALSE(SuperCore::compareVersion("v1.2.3", "v1.2.4"));
}

TEST(SuperCoreTest, ReportsUseTheConfiguredCostAndPublishANewTable) {
  SuperFixture f;
  f.Register(0, 1);
  f.Register(1, 2);
  // The hash stays empty until a table has been published.
  EXPECT_EQ(f.core->NhTableHash(), "");
  PongMsg p;
  p.Src_nodeID = 1;
  p.Dst_nodeID = 2;
  p.Timediff = 0.01;
  p.TimeToAlive = 70;
  f.core->HandleReportEvent(p);
  // Turns the same report into the one for the opposite direction, 2 -> 1.
  std::swap(p.Src_nodeID, p.Dst_nodeID);
  f.core->HandleReportEvent(p);
  // Reports only mark the table stale; the next table pass publishes it.
  EXPECT_EQ(f.core->NhTableHash(), "");
  f.core->RecalculateOnce();
  EXPECT_NE(f.core->NhTableHash(), "");
  EXPECT_EQ(f.graph->Next(1, 2), 2);
  // Node 2's configured cost (10 ms) replaced the reporter's.
  EXPECT_NEAR(f.graph->Weight(1, 2, true), 0.01 + 0.010, 1e-9);
  // Both alive edges got the table push.
  int pushes = 0;
  for (const auto& s : f.engines.TakeSent()) pushes += s.msg.Action == ServerCommand_UpdateNhTable;
  // A lower bound, since an edge may be told through more than one engine.
  EXPECT_GE(pushes, 2);
}

// Posts from many edges cost one recomputation per pass, and a pass with
// nothing new computes and pushes nothing.
TEST(SuperCoreTest, PostsAreRecomputedOncePerPass) {
  SuperFixture f;
  // The secret byte i + 1 has to match the one the post helper below signs with.
  for (int i = 0; i < 3; ++i) f.Register(i, static_cast<uint8_t>(i + 1));
  // Posts as edge i, counted from 0, about its link from src. It calls the handler directly,
  // without a server. Each edge has its own counter, so count must rise from call to call for the
  // same i.
  auto post = [&](int i, Vertex src, double seconds, uint64_t count) {
    Post p = MakePost(ReportTo(static_cast<Vertex>(i + 1), src, seconds), count,
                      static_cast<uint8_t>(i + 1));
    HttpRequest r;
    r.body = p.body;
    r.query = {{"NodeID", std::to_string(i + 1)}, {"PubKey", f.keys[i].pub}, {"JWTSig", p.token}};
    EXPECT_EQ(f.core->edge_post_nodeinfo(r).status, 200);
  };
  // A line 1 - 2 - 3: 1 reaches 3 through 2.
  post(0, 2, 0.01, 0);
  post(1, 1, 0.01, 0);
  // The second post of edge 2, hence count 1; a repeated 0 would be refused.
  post(1, 3, 0.01, 1);
  post(2, 2, 0.01, 0);
  (void)f.engines.TakeSent();
  f.core->RecalculateOnce();
  std::string first = f.core->NhTableHash();
  EXPECT_NE(first, "");
  EXPECT_EQ(f.graph->Next(1, 3), 2);
  int pushes = 0;
  for (const auto& s : f.engines.TakeSent()) {
    // One engine is enough to count edges; adding the IPv6 notices as well would count an edge
    // twice.
    pushes += s.fam == kSuperV4 && s.msg.Action == ServerCommand_UpdateNhTable;
  }
  EXPECT_EQ(pushes, 3);  // one notice per edge for the whole batch
  // The table is served under the published hash only.
  HttpRequest get;
  get.query = {{"PubKey", f.keys[0].pub}, {"State", first}, {"NodeID", "1"}};
  HttpAnswer a = f.core->edge_get_nhtable(get);
  ASSERT_EQ(a.status, 200) << a.Body();
  // Row 1, column 3 holds the next hop from 1 to 3, which must agree with the graph.
  EXPECT_EQ((*ParseNextHopTable(a.Body()))[1][3], 2);
  f.core->RecalculateOnce();  // nothing marked
  EXPECT_EQ(f.core->NhTableHash(), first);
  EXPECT_TRUE(f.engines.TakeSent().empty());
  // A direct link 1 <-> 3 appears: the next pass moves the route.
  post(0, 3, 0.001, 1);
  // Measured times are now 1 ms directly against 10 + 10 ms through node 2, so the shorter way
  // wins.
  post(2, 1, 0.001, 1);
  // The posts themselves must not change the published table; the hash moves only after the pass
  // below.
  EXPECT_EQ(f.core->NhTableHash(), first);
  f.core->RecalculateOnce();
  EXPECT_NE(f.core->NhTableHash(), first);
  EXPECT_EQ(f.graph->Next(1, 3), 3);
}

// A removed edge leaves the published table at the next pass.
TEST(SuperCoreTest, RemovalRepublishesTheTable) {
  SuperFixture f;
  f.RegisterAllAndReportALine();
  // Fetches the table as edge 1 would, under the given hash. Text that doesn't parse gives an
  // empty table, so the checks on the result still run.
  auto table = [&](const std::string& hash) {
    HttpRequest r;
    r.query = {{"PubKey", f.keys[0].pub}, {"State", hash}, {"NodeID", "1"}};
    HttpAnswer a = f.core->edge_get_nhtable(r);
    EXPECT_EQ(a.status, 200) << a.Body();
    auto t = ParseNextHopTable(a.Body());
    return t.ok() ? *t : NextHopTable{};
  };
  f.core->RecalculateOnce();
  std::string before = f.core->NhTableHash();
  // Establishes that node 3 was routed before the delete; otherwise its absence later would prove
  // nothing.
  ASSERT_TRUE(table(before)[1].count(3));
  HttpRequest del;
  del.query = {{"Password", "del_pw"}, {"NodeID", "3"}};
  ASSERT_EQ(f.core->manage_peerdel(del).status, 200);
  f.core->Stop();  // waits for the removal notices, after which the node goes
  // A direct call still computes and publishes after Stop.
  f.core->RecalculateOnce();
  std::string after = f.core->NhTableHash();
  ASSERT_NE(after, before);
  NextHopTable t = table(after);
  // Node 3 must be gone as a source and, in the next check, as a destination from node 1.
  EXPECT_FALSE(t.count(3));
  EXPECT_FALSE(t[1].count(3));
}

TEST(SuperCoreTest, StaticDeleteOfANextHopIsRefused) {
  SuperFixture f(/*static_mode=*/true);
  HttpRequest del;
  del.query = {{"Password", "del_pw"}, {"NodeID", "2"}};
  // Edge 2 is the next hop between 1 and 3, so without it the fixed table would lead to a missing
  // node. No replacement table is sent here.
  HttpAnswer a = f.core->manage_peerdel(del);
  EXPECT_EQ(a.status, 409) << a.body;
  // A refusal has to leave the edge in place.
  EXPECT_TRUE(f.core->Knows(2));
  // With a replacement table that routes 1 <-> 3 directly it goes through.
  del.form = {{"NextHopTable", "{\"1\":{\"3\":3},\"3\":{\"1\":1}}"}};
  // The same request again, now carrying a form, so the new table is the only difference from the
  // refused one.
  a = f.core->manage_peerdel(del);
  EXPECT_EQ(a.status, 200) << a.body;
  SuperConfig back;
  ASSERT_TRUE(ReadYaml(f.path, &back).ok());
  // The saved table is checked against the saved peers, so the two must have been changed
  // together.
  EXPECT_TRUE(checkNhTable(back.NextHopTable, back.Peers).ok());
}

TEST(SuperCoreTest, CheckNhTableNamesTheMissingPair) {
  std::vector<SuperPeerInfo> peers(3);
  peers[0].NodeID = 1;
  peers[1].NodeID = 2;
  peers[2].NodeID = 3;
  // Complete except for the way from 3 to 2, the one pair the first message names.
  NextHopTable t = {{1, {{2, 2}, {3, 2}}}, {2, {{1, 1}, {3, 3}}}, {3, {{1, 2}}}};
  EXPECT_EQ(checkNhTable(t, peers).message(), "NextHopTable[3][2] not found");
  // The entry exists now but points to node 9, which isn't among the three peers.
  t[3][2] = 9;
  EXPECT_EQ(checkNhTable(t, peers).message(), "NextHopTable[3][2]=9 which is not in the peer list");
  // The 9 is still there, yet row 2 is named, so a missing earlier row is reported first.
  t.erase(2);
  EXPECT_EQ(checkNhTable(t, peers).message(), "NextHopTable[2] not found");
}

TEST(SuperCoreTest, CheckPassword) {
  EXPECT_TRUE(checkPassword("abc", "abc"));
  EXPECT_FALSE(checkPassword("abd", "abc"));
  // A correct beginning isn't enough.
  EXPECT_FALSE(checkPassword("ab", "abc"));
  // An empty password matches nothing, not even another empty one, so leaving one unset doesn't
  // open the operation.
  EXPECT_FALSE(checkPassword("", ""));
  EXPECT_FALSE(checkPassword("abc", ""));
}

TEST(SuperCoreTest, StateReportIsCachedFiveSeconds) {
  SuperFixture f;
  // Shortens the cache time so that the 400 ms wait below outlasts it without a real five seconds.
  f.core->SetStateCacheSeconds(0.3);
  HttpRequest r;
  r.query = {{"Password", "show_pw"}};
  std::string a = f.core->manage_get_peerstate(r).body;
  // Changes what a fresh report would say, so an equal answer right after it must come from the
  // cache.
  f.Register(0, 1);
  EXPECT_EQ(f.core->manage_get_peerstate(r).body, a);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_NE(f.core->manage_get_peerstate(r).body, a);
}

TEST(SuperCoreTest, PeerListServesInterEdgeKeysAndBlanksLocalAddresses) {
  SuperFixture f;
  f.Register(0, 1);
  f.Register(1, 2);
  // Downloads the list as edge i, counted from 0, asking for the current hash each time because an
  // old one would be refused.
  auto get = [&](int i) {
    HttpRequest r;
    r.query = {{"PubKey", f.keys[i].pub},
               {"State", f.core->PeerInfoHash()},
               {"NodeID", std::to_string(i + 1)}};
    HttpAnswer a = f.core->edge_get_peerinfo(r);
    EXPECT_EQ(a.status, 200) << a.body;
    return *ParseAPI_Peers(a.body);
  };
  API_Peers p1 = get(0), p2 = get(1);
  EXPECT_FALSE(p1.count(f.keys[0].pub));  // own entry left out
  ASSERT_TRUE(p1.count(f.keys[1].pub));
  ASSERT_TRUE(p2.count(f.keys[0].pub));
  EXPECT_FALSE(p1[f.keys[1].pub].PSKey.empty());
  // Both ends of a link must hold the same preshared key to complete a handshake, so each edge's
  // list has to name the same one for the other.
  EXPECT_EQ(p1[f.keys[1].pub].PSKey, p2[f.keys[0].pub].PSKey);
  // The address is the one the fixture gave the IPv4 engine for edge 2, so it reached the list
  // through Connurl.
  EXPECT_EQ(p1[f.keys[1].pub].Connurl->ExternalV4->begin()->first, "192.0.2.2:3000");
}

}  // namespace
}  // namespace bm
