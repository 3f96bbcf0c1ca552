// The client side of the control socket and the operator's view built on
// it: parsing a get answer, naming peers from the edge file, the text and
// JSON renderings, the connection errors.
#include "uapi/node_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "common/config_lookup.h"
#include "uapi/ctl_show.h"
#include "uapi/uapi_client.h"
#include "uapi/uapi_listener.h"
#include "uapi/uapi_protocol.h"
#include "uapi/uapi_server.h"

namespace bm {
namespace {

// Builds a key from one repeated byte. The same b gives the same key each time, so a test can
// rebuild a key instead of passing it around.
NoisePrivateKey PrivOf(uint8_t b) {
  uint8_t raw[32];
  std::memset(raw, b, sizeof(raw));
  NoisePrivateKey k = NoisePrivateKey::FromBytes(raw);
  k.Clamp();
  return k;
}

constexpr int64_t kSec = 1000000000;
// Chosen against the handshake times in Reply(): 4.5 seconds after peer 3's, 65 after peer 1's and
// 3780 after the super node's.
constexpr int64_t kNow = 1700000100 * kSec;

// The node: ID 2 with peers 1 and 3, a super node and one key its file
// does not know.
struct Fixture {
  NoisePrivateKey node = PrivOf(2);
  NoisePublicKey p1 = PrivOf(1).PublicKey(), p3 = PrivOf(3).PublicKey(),
                 super = PrivOf(0x50).PublicKey(), stranger = PrivOf(0x77).PublicKey();

  EdgeConfig Config() const {
    EdgeConfig c;
    c.NodeName = "edgeB";
    c.NodeID = 2;
    c.PrivKey = node.ToBase64();
    // Peer 3 stands before peer 1 here and in the reply, so a view that lists 1 first shows that
    // sorting took place.
    c.Peers.push_back(PeerInfo{3, p3.ToBase64(), "", "10.0.0.3:3000", 0, false});
    c.Peers.push_back(PeerInfo{1, p1.ToBase64(), "", "10.0.0.1:3000", 25, false});
    c.DynamicRoute.SuperNode.PubKeyV4 = super.ToBase64();
    return c;
  }

  // A get answer as the node writes it.
  std::string Reply() const {
    std::string r = "private_key=" + node.ToHex() + "\nlisten_port=3000\n";
    // Each call appends one peer block. It opens with public_key, the line that tells the parser a
    // new peer begins.
    auto peer = [&](const NoisePublicKey& k, const std::string& rest) {
      r += "public_key=" + k.ToHex() + "\npreshared_key=" + std::string(64, '0') +
           "\nprotocol_version=1\n" + rest + "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
    };
    peer(p3,
         "endpoint=10.0.0.3:3000\nlast_handshake_time_sec=1700000095\n"
         "last_handshake_time_nsec=500000000\ntx_bytes=1536\nrx_bytes=2048\n"
         "persistent_keepalive_interval=0\n");
    // Zero seconds and nanoseconds stand for no handshake, and the endpoint line is missing
    // altogether rather than empty.
    peer(stranger,
         "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
         "persistent_keepalive_interval=0\n");
    peer(p1,
         "endpoint=10.0.0.1:3000\nlast_handshake_time_sec=1700000035\n"
         "last_handshake_time_nsec=0\ntx_bytes=5242880\nrx_bytes=100\n"
         "persistent_keepalive_interval=25\n");
    // Ends with a key the parser does not know. The tests still expect four peers from this reply,
    // so unknown keys have to be skipped, not refused.
    peer(super,
         "endpoint=10.0.0.9:3456\nlast_handshake_time_sec=1699996320\n"
         "last_handshake_time_nsec=0\ntx_bytes=1\nrx_bytes=2\npersistent_keepalive_interval=0\n"
         "some_future_key=7\n");
    return r + "errno=0\n\n";
  }
};

TEST(ParseUapiGetReply, ReadsDeviceAndPeers) {
  Fixture f;
  auto st = ParseUapiGetReply(f.Reply());
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_TRUE(st->private_key.Equals(f.node));
  EXPECT_EQ(st->listen_port, 3000);
  ASSERT_EQ(st->peers.size(), 4u);
  EXPECT_EQ(st->peers[0].public_key, f.p3);
  EXPECT_EQ(st->peers[0].endpoint, "10.0.0.3:3000");
  // The seconds and nanoseconds arrive on separate lines and have to be added into one nanosecond
  // count.
  EXPECT_EQ(st->peers[0].last_handshake_nano, 1700000095 * kSec + 500000000);
  EXPECT_EQ(st->peers[0].tx_bytes, 1536u);
  EXPECT_EQ(st->peers[0].rx_bytes, 2048u);
  // Index 1 is the stranger: the parser keeps the order of the answer, and sorting is left to the
  // view.
  EXPECT_EQ(st->peers[1].last_handshake_nano, 0);
  EXPECT_EQ(st->peers[1].endpoint, "");
  EXPECT_EQ(st->peers[2].persistent_keepalive_interval, 25u);
}

TEST(ParseUapiGetReply, RefusesBrokenAnswers) {
  // 64 hex digits make a well-formed key, so the cases that start with pk fail on the line that
  // follows it.
  const std::string pk = "public_key=" + std::string(64, 'a') + "\n";
  struct Case {
    const char* what;
    std::string reply;
    const char* error;
  } cases[] = {
      {"node error", "errno=-22\n\n", "errno=-22"},
      {"no status", "listen_port=1\n", "incomplete"},
      {"empty", "", "incomplete"},
      {"line without =", "listen_port\nerrno=0\n\n", "malformed"},
      {"port too big", "listen_port=70000\nerrno=0\n\n", "out of range"},
      {"negative bytes", pk + "tx_bytes=-1\nerrno=0\n\n", "bad value"},
      {"short key", "public_key=abcd\nerrno=0\n\n", "bad public_key"},
      {"nsec too big", pk + "last_handshake_time_nsec=1000000000\nerrno=0\n\n", "out of range"},
      {"huge seconds", pk + "last_handshake_time_sec=99999999999999999999\nerrno=0\n\n",
       "out of range"},
  };
  // Each reply has one defect, and the message must contain the matching fragment, so a reply
  // refused for some other reason fails too. The nanosecond case uses 1000000000, the first value
  // that no longer fits within a second.
  for (const Case& c : cases) {
    auto st = ParseUapiGetReply(c.reply);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.status().message().find(c.error), std::string::npos)
        << c.what << ": " << st.status().message();
  }
}

// A device that only answers get requests, with `st`.
struct StatusOnlyDevice : UapiDevice {
  // Filled by the test and handed out as is. The setters ignore what they are given, so nothing
  // sent to the device changes it.
  UapiDeviceStatus st;
  UapiDeviceStatus GetStatus() override { return st; }
  NoisePublicKey PublicKey() override { return {}; }
  bool IsUp() override { return true; }
  void SetPrivateKey(const NoisePrivateKey&) override {}
  Status SetListenPort(uint16_t) override { return Status::OK(); }
  Status SetFwmark(uint32_t) override { return Status::OK(); }
  void RemoveAllPeers() override {}
  std::shared_ptr<UapiPeer> LookupPeer(const NoisePublicKey&) override { return nullptr; }
  Result<std::shared_ptr<UapiPeer>> CreatePeerFromConfig(const NoisePublicKey&) override {
    return Status::NotFound("no");
  }
  void RemovePeer(const NoisePublicKey&) override {}
};

TEST(ParseUapiGetReply, AgreesWithTheNodesOwnWriter) {
  // What the protocol writes, the client reads back unchanged.
  StatusOnlyDevice dev;
  dev.st.private_key = PrivOf(9);
  // Port, fwmark and tx_bytes sit at the top of their types, so a narrower or signed type on
  // either side would show up as a changed value.
  dev.st.listen_port = 65535;
  dev.st.fwmark = 0xffffffff;
  UapiPeerStatus p;
  p.public_key = PrivOf(4).PublicKey();
  uint8_t psk[32];
  std::memset(psk, 0xab, sizeof(psk));
  p.preshared_key = NoisePresharedKey::FromBytes(psk);
  p.endpoint = "[fd00::1]:51820";
  // All nine digits after the seconds are used, so a loss in splitting the time into two lines and
  // joining it again would be seen.
  p.last_handshake_nano = 1700000000123456789LL;
  p.tx_bytes = UINT64_MAX;
  p.rx_bytes = 7;
  p.persistent_keepalive_interval = 65535;
  dev.st.peers.push_back(p);

  Logger log = NewLogger(ParseLogLevel("silent"), "");
  Uapi u(&dev, &log);
  std::string reply;
  ASSERT_TRUE(u.IpcGetOperation(&reply).ok());
  // The parser treats an answer without a status line as incomplete, so the ending is added by
  // hand to what IpcGetOperation wrote.
  reply += "errno=0\n\n";
  auto got = ParseUapiGetReply(reply);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(got->private_key.Equals(dev.st.private_key));
  EXPECT_EQ(got->listen_port, 65535);
  EXPECT_EQ(got->fwmark, 0xffffffffu);
  ASSERT_EQ(got->peers.size(), 1u);
  const UapiPeerStatus& g = got->peers[0];
  EXPECT_EQ(g.public_key, p.public_key);
  EXPECT_TRUE(g.preshared_key.Equals(p.preshared_key));
  EXPECT_EQ(g.endpoint, p.endpoint);
  EXPECT_EQ(g.last_handshake_nano, p.last_handshake_nano);
  EXPECT_EQ(g.tx_bytes, p.tx_bytes);
  EXPECT_EQ(g.rx_bytes, 7u);
  EXPECT_EQ(g.persistent_keepalive_interval, 65535u);
}

TEST(NodeView, NamesPeersFromTheEdgeFileAndRendersText) {
  Fixture f;
  auto st = ParseUapiGetReply(f.Reply());
  ASSERT_TRUE(st.ok());
  EdgeConfig cfg = f.Config();
  // Checked first because MakeNodeView would apply the names of a foreign file just as readily.
  ASSERT_TRUE(FileBelongsTo(cfg, *st));
  KeyNames names = KeyNamesOf(cfg, "/etc/brindlemar/edgeB.yaml");
  NodeView v = MakeNodeView("edgeB", *st, &names);
  // Compares the whole text, so order, spacing and omitted lines count. The 3780 seconds since the
  // super node's handshake become "1 hour, 3 minutes", and 4.5 seconds are cut to 4. No fwmark
  // line appears because the reply sets none, and no latency line because a control-socket answer
  // brings no latency.
  EXPECT_EQ(RenderNodeText(v, kNow),
            "node edgeB (ID 2)\n"
            "  public key: " +
                f.node.PublicKey().ToBase64() +
                "\n"
                "  listening port: 3000\n"
                "  file: /etc/brindlemar/edgeB.yaml\n"
                "\n"
                "peer 1\n"
                "  public key: " +
                f.p1.ToBase64() +
                "\n"
                "  endpoint: 10.0.0.1:3000\n"
                "  latest handshake: 1 minute, 5 seconds ago\n"
                "  transfer: 100 B received, 5.00 MiB sent\n"
                "  persistent keepalive: every 25 seconds\n"
                "\n"
                "peer 3\n"
                "  public key: " +
                f.p3.ToBase64() +
                "\n"
                "  endpoint: 10.0.0.3:3000\n"
                "  latest handshake: 4 seconds ago\n"
                "  transfer: 2.00 KiB received, 1.50 KiB sent\n"
                "  persistent keepalive: off\n"
                "\n"
                "peer super node\n"
                "  public key: " +
                f.super.ToBase64() +
                "\n"
                "  endpoint: 10.0.0.9:3456\n"
                "  latest handshake: 1 hour, 3 minutes ago\n"
                "  transfer: 2 B received, 1 B sent\n"
                "  persistent keepalive: off\n"
                "\n"
                "peer (key not in the node's file)\n"
                "  public key: " +
                f.stranger.ToBase64() +
                "\n"
                "  endpoint: (none yet)\n"
                "  latest handshake: never\n"
                "  transfer: 0 B received, 0 B sent\n"
                "  persistent keepalive: off\n");
}

TEST(NodeView, JsonForScripts) {
  Fixture f;
  auto st = ParseUapiGetReply(f.Reply());
  ASSERT_TRUE(st.ok());
  EdgeConfig cfg = f.Config();
  KeyNames names = KeyNamesOf(cfg, "x.yaml");
  nlohmann::json j = NodeViewJson(MakeNodeView("edgeB", *st, &names), kNow);
  EXPECT_EQ(j["node"], "edgeB");
  EXPECT_EQ(j["id"], 2);
  EXPECT_EQ(j["listen_port"], 3000);
  EXPECT_EQ(j["file"], "x.yaml");

  // Searches the whole document, not one field, so the private key is noticed wherever it might
  // turn up.
  EXPECT_EQ(j.dump().find(f.node.ToBase64()), std::string::npos) << "private key leaked";
  ASSERT_EQ(j["peers"].size(), 4u);
  const auto& p1 = j["peers"][0];
  EXPECT_EQ(p1["id"], 1);
  EXPECT_EQ(p1["public_key"], f.p1.ToBase64());
  EXPECT_EQ(p1["endpoint"], "10.0.0.1:3000");
  EXPECT_EQ(p1["last_handshake_unix"], 1700000035);
  // 1700000100 minus 1700000035.
  EXPECT_DOUBLE_EQ(p1["last_handshake_age_seconds"].get<double>(), 65.0);
  EXPECT_EQ(p1["tx_bytes"], 5242880);
  EXPECT_EQ(p1["rx_bytes"], 100);
  EXPECT_EQ(p1["persistent_keepalive_seconds"], 25);
  EXPECT_EQ(p1["preshared_key"], false);
  EXPECT_TRUE(p1["name"].is_null());
  // Peers are sorted by now: 1, 3, the super node, then the stranger. The fixed indexes here rely
  // on that order.
  EXPECT_EQ(j["peers"][2]["super_node"], true);
  const auto& stranger = j["peers"][3];
  // Unknown values are present as null, so a script can read the field without first testing that
  // it exists.
  EXPECT_TRUE(stranger["id"].is_null());
  EXPECT_TRUE(stranger["endpoint"].is_null());
  EXPECT_TRUE(stranger["last_handshake_age_seconds"].is_null());
}

TEST(NodeView, WithoutOrWithAForeignFilePeersStayUnnamed) {
  Fixture f;
  auto st = ParseUapiGetReply(f.Reply());
  ASSERT_TRUE(st.ok());
  EdgeConfig other = f.Config();
  other.PrivKey = PrivOf(5).ToBase64();
  EXPECT_FALSE(FileBelongsTo(other, *st));
  // A key that cannot be decoded counts as no match rather than as an error.
  other.PrivKey = "not base64";
  EXPECT_FALSE(FileBelongsTo(other, *st));

  // With null names neither the node nor its peers get an ID, although the fixture's file would
  // know three of the four.
  NodeView v = MakeNodeView("edgeB", *st, nullptr);
  EXPECT_FALSE(v.id.has_value());
  for (const PeerView& p : v.peers) EXPECT_FALSE(p.id.has_value());
  EXPECT_NE(RenderNodeText(v, kNow).find("file: none found (peers shown by key)"),
            std::string::npos);
}

TEST(NodeView, AgesAndSizes) {
  // Covers the limits of each step: 999999999 is the last value below one second, and 59 and 60
  // seconds lie on either side of the first minute. In "1 day" the 5 seconds vanish because the
  // empty hours already took the second part.
  struct {
    int64_t nanos;
    const char* text;
  } ages[] = {{-1, "never"},
              {0, "now"},
              {999999999, "now"},
              {kSec, "1 second"},
              {59 * kSec, "59 seconds"},
              {60 * kSec, "1 minute"},
              {3600 * kSec + 59 * kSec, "1 hour"},
              {2 * 86400 * kSec + 3 * 3600 * kSec + 7 * kSec, "2 days, 3 hours"},
              {86400 * kSec + 5 * kSec, "1 day"}};
  for (const auto& c : ages) EXPECT_EQ(FormatAge(c.nanos), c.text) << c.nanos;
  // 1023 is the last size shown in bytes. UINT64_MAX rounds to 2^64 as a double, and 2^64 / 2^60
  // is 16, so the largest input still fits the last unit.
  struct {
    uint64_t n;
    const char* text;
  } sizes[] = {{0, "0 B"},         {1023, "1023 B"},      {1024, "1.00 KiB"},
               {1536, "1.50 KiB"}, {1048576, "1.00 MiB"}, {UINT64_MAX, "16.00 EiB"}};
  for (const auto& c : sizes) EXPECT_EQ(FormatBytes(c.n), c.text) << c.n;
}

// A directory of its own for each test, removed with its contents when the object goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    // Has to be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/bm-ctl-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller reads it.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(UapiGetRaw, ErrorsSayWhatIsWrong) {
  TempDir dir;
  auto missing = UapiGetRaw(dir.File("nobody.sock"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find("no control socket"), std::string::npos);
  EXPECT_NE(missing.status().message().find("BM_UAPI_DIR"), std::string::npos);

  // A socket file nobody serves any more.
  auto fd = UAPIOpen(dir.path(), "stale");
  ASSERT_TRUE(fd.ok());
  // Closing the descriptor does not remove the socket's file, so the path exists with no listener
  // behind it. The message must differ from the one for a missing path.
  close(*fd);
  auto stale = UapiGetRaw(dir.File("stale.sock"));
  ASSERT_FALSE(stale.ok());
  EXPECT_NE(stale.status().message().find("nobody serves"), std::string::npos)
      << stale.status().message();

  Write(dir.File("plain.sock"), "x");
  EXPECT_FALSE(UapiGetRaw(dir.File("plain.sock")).ok());

  // A server that accepts and never answers: the client gives up in time.
  auto silent = UAPIOpen(dir.path(), "silent");
  ASSERT_TRUE(silent.ok());
  // Nothing here ever writes an answer, so only the limit of 200 passed in ends the call.
  auto t = UapiGetRaw(dir.File("silent.sock"), 200);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.status().message().find("in time"), std::string::npos) << t.status().message();
  close(*silent);

  auto names = ListUapiSockets(dir.path());
  // "stale" is listed although nobody serves it: a name in this list does not promise that a
  // connection will succeed. The names come without ".sock".
  ASSERT_TRUE(names.ok());
  // plain.sock is a regular file, not a socket.
  EXPECT_EQ(*names, (std::vector<std::string>{"silent", "stale"}));
  // A missing directory means no sockets, not a failure.
  auto none = ListUapiSockets(dir.File("absent"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A fake node behind a real control-socket server.
struct ServedNode {
  Fixture f;
  StatusOnlyDevice dev;
  Logger log = NewLogger(ParseLogLevel("silent"), "");
  // Keeps the addresses of dev and log, so both must be declared before it and a ServedNode must
  // stay where it was built.
  Uapi uapi{&dev, &log};
  // Declared last so that it is destroyed first, while the uapi, device and log it was given still
  // exist.
  std::unique_ptr<UapiServer> server;

  ServedNode(const std::string& dir, const std::string& name) {
    dev.st = *ParseUapiGetReply(f.Reply());
    auto s = UapiServer::Start(dir, name, &uapi, &log, [](const Status&) {});
    // A fatal assertion cannot be used in a constructor, so a failed start is recorded and leaves
    // server null.
    EXPECT_TRUE(s.ok());
    if (s.ok()) server = std::move(*s);
  }
};

TEST(RunShow, FindsTheEdgeFileByNodeNameAndKey) {
  TempDir dir, etc;
  ServedNode node(dir.path(), "edgeB");
  // A file with the right name but another key is passed over for the
  // node's own file.
  EdgeConfig wrong = node.f.Config();
  wrong.PrivKey = PrivOf(5).ToBase64();
  // Marks the wrong file: if its contents were used, the output would show ID 99 instead of 2.
  wrong.NodeID = 99;
  ASSERT_TRUE(WriteEdgeConfig(etc.File("edgeB.yaml"), wrong).ok());
  ASSERT_TRUE(WriteEdgeConfig(etc.File("site.yaml"), node.f.Config()).ok());
  // Not valid YAML. The search must get past it and still find site.yaml.
  Write(etc.File("junk.yaml"), "NodeName: [unterminated");

  // No name is set, so the node has to be found from the socket in uapi_dir.
  ShowOptions opt;
  opt.uapi_dir = dir.path();
  opt.config_dir = etc.path();
  opt.now_nano = kNow;
  std::string out, warn;
  ASSERT_TRUE(RunShow(opt, &out, &warn).ok()) << warn;
  EXPECT_NE(out.find("node edgeB (ID 2)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("file: " + etc.File("site.yaml")), std::string::npos) << out;
  EXPECT_NE(out.find("\npeer 3\n"), std::string::npos) << out;

  // An explicit file of another node: used, with a warning.
  opt.name = "edgeB";
  opt.config_file = etc.File("edgeB.yaml");
  opt.json = true;
  out.clear();
  warn.clear();
  ASSERT_TRUE(RunShow(opt, &out, &warn).ok());
  EXPECT_NE(warn.find("is not the file of node edgeB"), std::string::npos) << warn;
  auto j = nlohmann::json::parse(out);
  // 99 exists only in the explicit file, which proves that it was used in spite of the warning.
  EXPECT_EQ(j["id"], 99);

  // Bad names and missing nodes.
  opt.config_file.clear();
  // Each of these, joined to the directory, would point to something other than a socket directly
  // inside it.
  for (const char* bad : {"../x", "a/b", ".."}) {
    opt.name = bad;
    EXPECT_FALSE(RunShow(opt, &out, &warn).ok()) << bad;
  }
  opt.name = "absent";
  Status s = RunShow(opt, &out, &warn);
  EXPECT_NE(s.message().find("no control socket"), std::string::npos) << s.message();
  // Without a name the whole directory is searched, so finding nothing gives a different message
  // from the one for a single absent node.
  opt.name.clear();
  opt.uapi_dir = dir.File("empty");
  s = RunShow(opt, &out, &warn);
  EXPECT_NE(s.message().find("no control sockets in"), std::string::npos) << s.message();
}

TEST(RunShow, SuperNodeSocketsAreNamedFromTheSuperFile) {
  TempDir dir, etc;
  ServedNode node(dir.path(), "hub_v6");
  // The served status carries the edge fixture's private key: make it the
  // super node's IPv6 key here.
  SuperConfig sup;
  sup.NodeName = "hub";
  sup.PrivKeyV4 = PrivOf(0x44).ToBase64();
  // PrivKeyV4 is a different key, so the file can match the served status only through this one.
  sup.PrivKeyV6 = node.f.node.ToBase64();
  SuperPeerInfo e1;
  e1.NodeID = 1;
  e1.Name = "alpha";
  e1.PubKey = node.f.p1.ToBase64();
  sup.Peers.push_back(e1);
  ASSERT_TRUE(WriteSuperConfig(etc.File("hub.yaml"), sup).ok());

  ShowOptions opt;
  opt.uapi_dir = dir.path();
  opt.config_dir = etc.path();
  // The file says "hub" and the socket "hub_v6", so the lookup has to allow for the suffix.
  opt.name = "hub_v6";
  opt.now_nano = kNow;
  std::string out, warn;
  ASSERT_TRUE(RunShow(opt, &out, &warn).ok()) << warn;
  EXPECT_NE(out.find("node hub_v6 (super node)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("file: " + etc.File("hub.yaml")), std::string::npos) << out;
  EXPECT_NE(out.find("\npeer 1 (alpha)\n"), std::string::npos) << out;

  // Given with --config and no name: both sockets of the super node; the
  // missing "_v4" one is an error, the other is still shown.
  opt.name.clear();
  // Points to a directory that does not exist, so the name "alpha" can come only from the explicit
  // file.
  opt.config_dir = dir.File("nothing");
  opt.config_file = etc.File("hub.yaml");
  out.clear();
  warn.clear();
  // Error and output go together here: a caller must not throw away out because the status is a
  // failure.
  Status s = RunShow(opt, &out, &warn);
  EXPECT_NE(s.message().find("hub_v4.sock"), std::string::npos) << s.message();
  EXPECT_NE(out.find("\npeer 1 (alpha)\n"), std::string::npos) << out;
}

TEST(FindConfigFilesByNodeName, OwnNameFirstOthersInOrder) {
  TempDir etc;
  EdgeConfig c;
  c.NodeName = "n1";
  ASSERT_TRUE(WriteEdgeConfig(etc.File("b.yml"), c).ok());
  ASSERT_TRUE(WriteEdgeConfig(etc.File("a.yaml"), c).ok());
  ASSERT_TRUE(WriteEdgeConfig(etc.File("n1.yaml"), c).ok());
  // 0.yaml sorts ahead of the others but names another node, so it must not appear among the
  // results.
  c.NodeName = "n2";
  ASSERT_TRUE(WriteEdgeConfig(etc.File("0.yaml"), c).ok());
  // The right name under the wrong extension; the count of three below shows that it is not taken.
  Write(etc.File("n1.txt"), "NodeName: n1\n");
  auto found = FindConfigFilesByNodeName<EdgeConfig>(etc.path(), "n1");
  ASSERT_EQ(found.size(), 3u);
  // First because its file name equals the node name, though a.yaml sorts before it. The rest
  // follow in name order.
  EXPECT_EQ(found[0].path, etc.File("n1.yaml"));
  EXPECT_EQ(found[1].path, etc.File("a.yaml"));
  EXPECT_EQ(found[2].path, etc.File("b.yml"));
  EXPECT_TRUE(FindConfigFilesByNodeName<EdgeConfig>(etc.File("absent"), "n1").empty());
  // Only two files are opened: n1.yaml and 0.yaml (another node).
  EXPECT_EQ(FindConfigFilesByNodeName<EdgeConfig>(etc.path(), "n1", 2).size(), 1u);
}

}  // namespace
}  // namespace bm
