// Restarts: an edge killed and started again at once comes back (its TAP
// interface may still be going away), and recovers its sessions within a
// round trip because it opens them itself; an edge whose peers are not
// reachable at start-up keeps running and connects once the network is up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "e2e_util.h"

namespace bm::e2e {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Restart, KilledEdgeComesBackUnderTraffic) {
  BM_E2E_REQUIRE_NETNS();
  ImpairedLine net("rs", 2);
  // No IPv6 chatter from a freshly created interface: the restarted edge
  // would otherwise send its own frames and so open a session by chance.
  for (int i = 0; i < 2; ++i)
    net.ns(i).Exec(
        "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
  ASSERT_TRUE(net.Start());
  ASSERT_TRUE(PingUntil(net.ns(0), OverlayIP(2), 20)) << net.Logs();
  // Steady traffic from A to B during the restarts.
  Process flood(net.ns(0).name(), {"ping", "-i", "0.05", "-W", "1", OverlayIP(2)}, {},
                net.dir().File("flood.log"));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    net.Restart(1);
    ASSERT_TRUE(net.edge(1).proc().WaitForLog("UAPI listener started", 20)) << net.Logs();
    EXPECT_EQ(net.edge(1).proc().Log().find("Failed to create TAP"), std::string::npos);
    // Nobody has to wait for a 15 s timer: B handshakes at start.
    auto t0 = Clock::now();
    EXPECT_TRUE(PingUntil(net.ns(0), OverlayIP(2), 8)) << net.Logs();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));
  }
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(net.edge(i).proc().Running()) << net.Logs();
}

TEST(Restart, EdgeWithoutRouteAtStartKeepsRunning) {
  BM_E2E_REQUIRE_NETNS();
  ImpairedLine net("nr", 2);
  // A's only link is down at start: its peer's endpoint has no route.
  net.ns(0).Exec("ip link set veth-r down");
  ASSERT_TRUE(net.Start());
  ASSERT_TRUE(net.edge(0).proc().WaitForLog("Failed to set endpoint", 10)) << net.Logs();
  sleep(1);
  EXPECT_TRUE(net.edge(0).proc().Running()) << net.Logs();
  // The network comes up later; A connects by itself.
  ASSERT_EQ(net.ns(0).Exec("ip link set veth-r up"), 0);
  EXPECT_TRUE(PingUntil(net.ns(0), OverlayIP(2), 30)) << net.Logs();
}

}  // namespace
}  // namespace bm::e2e
