// Strict start-up through the binary: a bad edge file, a UDP port or a
// control socket that cannot be had stop the edge before it reports
// readiness, with a message naming the file and the key, and nothing is
// left behind.  And preshared keys from the file: installed, and a
// mismatch keeps two nodes apart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

#include "common/base64.h"
#include "common/example_keys.h"
#include "e2e_util.h"

namespace bm::e2e {
namespace {

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Everything received so far, without waiting.
  std::string Drain() {
    std::string all;
    char buf[256];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) all.append(buf, n);
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

EdgeSpec Lone(const std::string& name) {
  EdgeSpec s;
  s.name = name;
  s.id = 1;
  s.key = NewKeyPair();
  s.listen_port = 3999;
  s.nhtable = {{1, {{2, 2}}}};
  s.peers = {{2, NewKeyPair().pub, ""}};
  return s;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(StartupChecks, BadFilesStopBeforeReadinessAndLeaveNothing) {
  BM_E2E_REQUIRE_NETNS();
  Netns ns("sc");
  TempDir dir;
  NotifySocket notify(dir.File("notify.sock"));

  // A node that holds UDP port 3999 and the control socket "holder".
  EdgeSpec holder = Lone("holder");
  holder.ifname = "bmhold";
  Edge running(ns, dir, holder);
  ASSERT_TRUE(running.proc().WaitForLog("UAPI listener started", 20)) << running.proc().Log();
  const std::string uapi = dir.File("uapi");  // this test's edges' control-socket directory

  struct Case {
    const char* name;
    std::function<void(EdgeSpec*)> spec;  // edits the spec (may be empty)
    std::string bad_priv;                 // written as PrivKey when not empty
    std::string key;                      // named in the error
    std::string cause;                    // part of the error
  } cases[] = {
      {"short private key", nullptr, "AAAA", "PrivKey", "this one is 3 bytes"},
      {"example private key", [](EdgeSpec* s) { s->key.priv = example_keys::kNode1Priv; }, "",
       "PrivKey", "brindlemarctl genkey"},
      {"duplicate peer id",
       [](EdgeSpec* s) {
         s->peers.push_back({2, NewKeyPair().pub, ""});
       },
       "", "Peers[1].NodeID", "already listed"},
      {"duplicate peer key",
       [](EdgeSpec* s) {
         s->peers.push_back({3, s->peers[0].pub, ""});
       },
       "", "Peers[1].PubKey", "already listed"},
      {"own id among peers",
       [](EdgeSpec* s) {
         s->peers.push_back({1, NewKeyPair().pub, ""});
       },
       "", "Peers[1].NodeID", "own NodeID"},
      {"node name with a path", [](EdgeSpec* s) { s->name = "../evil"; }, "", "NodeName",
       "plain file name"},
      {"port out of range", [](EdgeSpec* s) { s->listen_port = 99999; }, "", "ListenPort",
       "out of range"},
      {"duplicate check off", [](EdgeSpec* s) { s->dup_check_timeout = ".nan"; }, "",
       "DynamicRoute.DupCheckTimeout", "finite"},
      {"mac table never expires", [](EdgeSpec* s) { s->l2fib_timeout = "0"; }, "", "L2FIBTimeout",
       "above 0.01"},
      {"udp port in use", nullptr, "", "ListenPort", "Address already in use"},
      {"control socket in use",
       [](EdgeSpec* s) {
         s->name = "holder";
         s->listen_port = 0;
       },
       "", "NodeName", "in use"},
      {"control socket directory unusable",
       [](EdgeSpec* s) {
         s->name = "nodir";
         s->listen_port = 0;
       },
       "", "NodeName", "cannot create the control socket"},
  };
  // A plain file where the control-socket directory should be.
  const std::string not_a_dir = dir.File("not-a-dir");
  WriteFile(not_a_dir, "");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EdgeSpec s = Lone("bad");
    s.ifname = "bmbad";
    if (tc.spec) tc.spec(&s);
    std::string text = EdgeYaml(s);
    if (!tc.bad_priv.empty())
      text = Replace(text, "PrivKey: " + s.key.priv, "PrivKey: " + tc.bad_priv);
    // The holder's own socket is the only one in its directory; these
    // edges' sockets would go to `uapi`, or the holder's for the clash.
    std::string sockdir = s.name == "holder"  ? dir.File("uapi-holder")
                          : s.name == "nodir" ? not_a_dir
                                              : uapi;
    std::string cfg = dir.File("bad.yaml");
    WriteFile(cfg, text);
    chmod(cfg.c_str(), 0600);
    Process p(ns.name(), {Binary(), "-mode", "edge", "-config", cfg},
              {{"BM_UAPI_DIR", sockdir}, {"NOTIFY_SOCKET", notify.path()}}, dir.File("bad.log"));
    auto start = std::chrono::steady_clock::now();
    int rc = p.Wait(10);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string log = p.Log();
    EXPECT_NE(rc, 0) << log;
    EXPECT_NE(rc, -1) << "still running after 10 s\n" << log;
    EXPECT_LT(took, 5.0) << log;
    EXPECT_TRUE(Contains(log, "Error :" + cfg + ":")) << log;
    EXPECT_TRUE(Contains(log, ": " + tc.key + ": ")) << log;
    EXPECT_TRUE(Contains(log, tc.cause)) << log;
    EXPECT_EQ(notify.Drain(), "") << "readiness reported";
    EXPECT_NE(ns.Exec("ip link show bmbad >/dev/null 2>&1"), 0) << "interface left behind";
    EXPECT_NE(access((uapi + "/" + s.name + ".sock").c_str(), F_OK), 0) << "socket left behind";
  }
  // The running node kept its socket and still answers.
  EXPECT_TRUE(Contains(running.Request("get=1\n\n"), "errno=0")) << running.proc().Log();
  EXPECT_TRUE(running.proc().Running());
}

std::string HexOfBase64(const std::string& b64) {
  Result<std::string> raw = Base64Decode(b64);
  EXPECT_TRUE(raw.ok());
  std::string hex;
  char two[3];
  for (unsigned char c : *raw) {
    std::snprintf(two, sizeof(two), "%02x", c);
    hex += two;
  }
  return hex;
}

bool PingWithin(const Netns& ns, const std::string& ip, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (ns.Exec("ping -c 1 -W 1 " + ip + " >/dev/null 2>&1") == 0) return true;
  }
  return false;
}

TEST(StartupChecks, PresharedKeysFromTheFileGuardTheLink) {
  BM_E2E_REQUIRE_NETNS();
  const std::string k1 = NewKeyPair().pub, k2 = NewKeyPair().pub;  // any 32 bytes serve
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "same PSKey" : "different PSKey");
    LineNetwork net(same ? "pska" : "pskb");
    net.spec(0).peers[0].psk = k1;              // A's key for B
    net.spec(1).peers[0].psk = same ? k1 : k2;  // B's key for A
    ASSERT_TRUE(net.Start());
    bool reached = PingWithin(net.ns(0), OverlayIP(2), same ? 15 : 5);
    if (same) {
      EXPECT_TRUE(reached) << net.edge(0).proc().Log() + net.edge(1).proc().Log();
      std::string got = net.edge(0).Request("get=1\n\n");
      EXPECT_TRUE(Contains(got, "preshared_key=" + HexOfBase64(k1))) << got;
    } else {
      EXPECT_FALSE(reached);
      // Both sides may have started at once, which spoils the first
      // exchange for another reason; the retry shows the key mismatch.
      // It shows at error level, which operators run with.
      const std::string failed = "Handshake failed: the response does not authenticate";
      bool seen = false;
      for (int i = 0; i < 100 && !seen; ++i) {
        std::istringstream lines(net.edge(0).proc().Log() + net.edge(1).proc().Log());
        for (std::string line; std::getline(lines, line);) {
          seen = seen || (line.rfind("ERROR: ", 0) == 0 && Contains(line, failed));
        }
        if (!seen) usleep(200 * 1000);
      }
      EXPECT_TRUE(seen) << net.edge(0).proc().Log() + net.edge(1).proc().Log();
      std::string got = net.edge(1).Request("get=1\n\n");
      EXPECT_TRUE(Contains(got, "preshared_key=" + HexOfBase64(k2))) << got;
    }
  }
}

}  // namespace
}  // namespace bm::e2e
