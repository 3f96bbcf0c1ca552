// A static network of three edges in a line: traffic between the ends is
// relayed by the middle node.
#include <gtest/gtest.h>

#include "e2e_util.h"

namespace bm::e2e {
namespace {

TEST(LineNetwork, PingAndTcpFromAToCThroughB) {
  BM_E2E_REQUIRE_NETNS();
  LineNetwork net("ln");
  ASSERT_TRUE(net.Start());
  // The underlay cannot carry A -> C: B does not forward IP.
  EXPECT_NE(net.ns(0).Exec(std::string("ping -c 1 -W 1 ") + LineNetwork::kC + " >/dev/null"), 0);

  ASSERT_TRUE(PingUntil(net.ns(0), OverlayIP(3), 20))
      << net.edge(0).proc().Log() << net.edge(1).proc().Log();
  std::string out;
  EXPECT_EQ(net.ns(0).Exec("ping -c 5 -i 0.2 -W 2 " + OverlayIP(3), &out), 0) << out;
  EXPECT_NE(out.find("5 received"), std::string::npos) << out;

  // A TCP stream over the relayed path.
  Process server(net.ns(2).name(), {"iperf3", "-s", "-1", "--forceflush", "-B", OverlayIP(3)}, {},
                 net.dir().File("iperf-s.log"));
  ASSERT_TRUE(server.WaitForLog("Server listening", 10)) << server.Log();
  out.clear();
  EXPECT_EQ(net.ns(0).Exec("iperf3 -c " + OverlayIP(3) + " -t 2 -f m", &out), 0) << out;
  EXPECT_NE(out.find("receiver"), std::string::npos) << out;
  EXPECT_EQ(server.Wait(10), 0) << server.Log();

  // Every node keeps running.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(net.edge(i).proc().Running()) << net.edge(i).proc().Log();
}

TEST(LineNetwork, BroadcastsCrossTheOverlay) {
  BM_E2E_REQUIRE_NETNS();
  LineNetwork net("bc");
  ASSERT_TRUE(net.Start());
  for (int i = 1; i < 3; ++i) net.ns(i).Exec("sysctl -q -w net.ipv4.icmp_echo_ignore_broadcasts=0");
  // ARP requests are Ethernet broadcasts: a neighbour entry for C's overlay
  // address on A can only come from a reply to one of them.
  ASSERT_TRUE(PingUntil(net.ns(0), OverlayIP(3), 20));
  std::string neigh;
  net.ns(0).Exec("ip neigh show " + OverlayIP(3), &neigh);
  EXPECT_NE(neigh.find("lladdr"), std::string::npos) << neigh;

  // An IP broadcast ping reaches both B (one hop) and C (relayed by B).
  std::string out;
  net.ns(0).Exec("ping -b -c 4 -i 0.3 -W 2 10.144.0.255", &out);
  EXPECT_NE(out.find("from " + OverlayIP(2)), std::string::npos) << out;
  EXPECT_NE(out.find("from " + OverlayIP(3)), std::string::npos) << out;
}

TEST(LineNetwork, NodeThatIsDownDoesNotBreakTheOthers) {
  BM_E2E_REQUIRE_NETNS();
  LineNetwork net("dn", /*extra_peer=*/true);
  ASSERT_TRUE(net.Start());
  ASSERT_TRUE(PingUntil(net.ns(0), OverlayIP(3), 20)) << net.edge(1).proc().Log();
  // Traffic for the missing node is sent into the void, and the rest works.
  net.ns(0).Exec("ping -c 2 -W 1 " + OverlayIP(4) + " >/dev/null");
  std::string out;
  EXPECT_EQ(net.ns(0).Exec("ping -c 3 -i 0.2 -W 2 " + OverlayIP(3), &out), 0) << out;
  EXPECT_EQ(net.ns(2).Exec("ping -c 3 -i 0.2 -W 2 " + OverlayIP(2), &out), 0) << out;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(net.edge(i).proc().Running());
}

}  // namespace
}  // namespace bm::e2e
