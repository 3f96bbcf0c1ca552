// Start-up and shutdown of a single edge: signals, the post-start command,
// readiness notification and interface types.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "e2e_util.h"

namespace bm::e2e {
namespace {

// Describes node 1 on its own, with no peers and an empty next-hop row. A test that changes the id
// must replace nhtable as well, since the row is keyed by the id.
EdgeSpec LoneEdge(const std::string& name, const std::string& itype = "tap") {
  EdgeSpec s;
  s.name = name;
  s.id = 1;
  s.key = NewKeyPair();
  s.itype = itype;
  s.listen_port = 0;
  s.nhtable = {{1, {}}};
  return s;
}

TEST(EdgeLifecycle, SigtermAndSigintShutDownCleanly) {
  BM_E2E_REQUIRE_NETNS();
  Netns ns("lc");
  TempDir dir;
  for (int sig : {SIGTERM, SIGINT}) {
    EdgeSpec s = LoneEdge("sig" + std::to_string(sig), "tap");
    Edge e(ns, dir, s);
    // Signalling earlier could catch the process halfway through start-up, and the shutdown path
    // would then go untested.
    ASSERT_TRUE(e.proc().WaitForLog("UAPI listener started", 20)) << e.proc().Log();
    e.proc().Signal(sig);
    // Wait gives 128+signal for a killed process, so 0 shows that the edge handled the signal and
    // exited by itself; dying from SIGTERM would give 143.
    EXPECT_EQ(e.proc().Wait(20), 0) << e.proc().Log();
    std::string log = e.proc().Log();
    EXPECT_NE(log.find("Shutting down"), std::string::npos) << log;
    EXPECT_NE(log.find("Device closed"), std::string::npos) << log;
    // The control socket is gone with the node.
    EXPECT_NE(access(e.UapiPath().c_str(), F_OK), 0);
  }
}

// The command's own status 3 shows up only in the log; the edge itself must exit with 1.
TEST(EdgeLifecycle, PostScriptFailureStopsStartup) {
  BM_E2E_REQUIRE_NETNS();
  Netns ns("ps");
  TempDir dir;
  EdgeSpec s = LoneEdge("psfail");
  s.post_script = "sh -c \"exit 3\"";
  Edge e(ns, dir, s);
  EXPECT_EQ(e.proc().Wait(20), 1) << e.proc().Log();
  std::string log = e.proc().Log();
  EXPECT_NE(log.find("Error :"), std::string::npos) << log;
  EXPECT_NE(log.find("exit status 3"), std::string::npos) << log;
}

TEST(EdgeLifecycle, PostScriptSeesNodeVariables) {
  BM_E2E_REQUIRE_NETNS();
  Netns ns("pe");
  TempDir dir;
  EdgeSpec s = LoneEdge("psenv");
  // 258 is 0x0102, so its low byte (2) and high byte (1) differ and swapped bytes would show in
  // the variables and in the MAC address. It also lies outside the 256 addresses of the default
  // /24.
  s.id = 258;
  s.nhtable = {{258, {}}};
  s.ipv4_cidr = "10.144.0.0/16";  // room for node 258
  std::string out = dir.File("env.txt");
  s.post_script = "sh -c \"env > " + out + "\"";
  s.log_internal = true;
  Edge e(ns, dir, s);
  ASSERT_TRUE(e.proc().WaitForLog("UAPI listener started", 20)) << e.proc().Log();
  // The listener line alone does not show that the command has run, so env.txt is read only after
  // its output has been logged.
  ASSERT_TRUE(e.proc().WaitForLog("PostScript output:", 20)) << e.proc().Log();
  std::string env = ReadFile(out);
  // The trailing newline in each text makes the whole value count: "BM_NODE_ID_BYTE0_DEC=2\n" does
  // not match a value of 25.
  for (const char* want :
       {"BM_MODE=edge\n", "BM_NODE_NAME=psenv\n", "BM_NODE_ID_INT_DEC=258\n",
        "BM_NODE_ID_BYTE0_DEC=2\n", "BM_NODE_ID_BYTE1_DEC=1\n", "BM_NODE_ID_INT_HEX=102\n",
        "BM_NODE_ID_BYTE0_HEX=2\n", "BM_NODE_ID_BYTE1_HEX=1\n", "BM_INTERFACE_NAME=bm0\n",
        "BM_INTERFACE_TYPE=tap\n", "BM_INTERFACE_MAC_PREFIX=02:42\n",
        "BM_INTERFACE_MAC_ADDR=02:42:00:00:01:02\n"}) {
    EXPECT_NE(env.find(want), std::string::npos) << want << "\n" << env;
  }
  EXPECT_NE(e.proc().Log().find("PostScript: [sh -c env > " + out + "]"), std::string::npos)
      << e.proc().Log();
  e.proc().Signal(SIGTERM);
  EXPECT_EQ(e.proc().Wait(20), 0);
}

TEST(EdgeLifecycle, ReadinessReachesNotifySocket) {
  BM_E2E_REQUIRE_NETNS();
  Netns ns("nt");
  TempDir dir;
  std::string path = dir.File("notify.sock");
  // The socket is bound before the edge starts, so the notification has somewhere to go however
  // early it is sent.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Without this limit recv would block forever if the edge never reported; with it recv returns
  // -1 after 20 seconds and the assertion below fails.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  Edge e(ns, dir, LoneEdge("notify"), {{"NOTIFY_SOCKET", path}});
  char buf[64] = {};
  ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
  // Closed before the assertion, because a failing ASSERT returns from the test at once and would
  // leave the descriptor open.
  close(fd);
  ASSERT_GT(n, 0) << e.proc().Log();
  EXPECT_EQ(std::string(buf, n), "READY=1");
  e.proc().Signal(SIGTERM);
  EXPECT_EQ(e.proc().Wait(20), 0);
}

TEST(EdgeLifecycle, InterfaceTypes) {
  BM_E2E_REQUIRE_NETNS();
  Netns ns("it");
  TempDir dir;
  struct Case {
    const char* itype;
    const char* log;
  };
  // Both types must stop start-up with exit status 1, each with its own message.
  const Case cases[] = {
      {"vpp", "Failed to create TAP device: VPP support disabled."},
      {"bogus", "Error :Unknown interface type:bogus"},
  };
  for (const auto& c : cases) {
    Edge e(ns, dir, LoneEdge(std::string("it") + c.itype, c.itype));
    EXPECT_EQ(e.proc().Wait(20), 1) << c.itype << "\n" << e.proc().Log();
    EXPECT_NE(e.proc().Log().find(c.log), std::string::npos) << c.itype << "\n" << e.proc().Log();
  }
}

TEST(EdgeLifecycle, SuperNodeEndpointsPerFamily) {
  BM_E2E_REQUIRE_NETNS();
  Netns ns("sn");
  TempDir dir;
  // The .invalid top-level domain is reserved and never resolves, so this endpoint fails with or
  // without a working resolver.
  const std::string bad = "nonexistent.invalid:3000";
  struct Case {
    const char* name;
    std::string v4, v6;
    bool disable_v4;
    int exit;                // -1: keeps running
    const char* v4_failure;  // whether the v4 failure line appears
    bool v6_failure;
  };
  // One usable family is enough to keep running. In "v4off" the good v4 endpoint is switched off
  // and v6 fails, yet the edge stays up and logs no v4 failure. Only "bothbad", where both
  // families are tried and fail, ends the process.
  const Case cases[] = {
      {"v4ok", "127.0.0.1:3000", bad, false, -1, nullptr, true},
      {"v4off", "127.0.0.1:3000", bad, true, -1, nullptr, true},
      {"bothbad", bad, bad, false, 1, "Failed to set endpoint for supernode v4", true},
  };
  // No super node is started, so the cases test how endpoints are set up, not a session; only the
  // public halves of these keys are used.
  KeyPair super4 = NewKeyPair(), super6 = NewKeyPair();
  for (const auto& c : cases) {
    EdgeSpec s = LoneEdge(std::string("sn") + c.name);
    s.use_super = true;
    s.super_v4 = c.v4;
    s.super_v6 = c.v6;
    s.super_pub4 = super4.pub;
    s.super_pub6 = super6.pub;
    s.disable_v4 = c.disable_v4;
    Edge e(ns, dir, s);
    if (c.exit >= 0) {
      EXPECT_EQ(e.proc().Wait(30), c.exit) << c.name << "\n" << e.proc().Log();
      EXPECT_NE(e.proc().Log().find("failed to connect to supernode"), std::string::npos)
          << e.proc().Log();
    } else {
      ASSERT_TRUE(e.proc().WaitForLog("UAPI listener started", 30)) << c.name << "\n"
                                                                    << e.proc().Log();
      std::string reply = e.Request("get=1\n\n");
      // With v4 disabled and v6 unresolved, no peer has an endpoint to report, so the key must be
      // missing from the whole reply.
      if (c.disable_v4) {
        EXPECT_EQ(reply.find("endpoint="), std::string::npos) << c.name << "\n" << reply;
      } else {
        EXPECT_NE(reply.find("endpoint=127.0.0.1:3000\n"), std::string::npos) << c.name << "\n"
                                                                              << reply;
      }
      e.proc().Signal(SIGTERM);
      EXPECT_EQ(e.proc().Wait(20), 0) << c.name << "\n" << e.proc().Log();
    }
    // Both branches have waited for the process to end, so this log is complete and a missing line
    // really was never written.
    std::string log = e.proc().Log();
    EXPECT_EQ(log.find("Failed to set endpoint for supernode v4") != std::string::npos,
              c.v4_failure != nullptr)
        << c.name << "\n"
        << log;
    EXPECT_EQ(log.find("Failed to set endpoint for supernode v6") != std::string::npos,
              c.v6_failure)
        << c.name << "\n"
        << log;
  }
}

}  // namespace
}  // namespace bm::e2e
