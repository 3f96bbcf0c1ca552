// The overlay under a bad underlay: files sent over TCP through an
// impairment relay (loss, delay with jitter and reordering, duplication)
// arrive intact, edge to edge and relayed; an on-path attacker who rewrites
// the clear transport header gets nothing through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e_util.h"

namespace bm::e2e {
namespace {

// Size of the test files; BM_FAULT_MB overrides it for longer runs.
int FileMB() {
  const char* v = getenv("BM_FAULT_MB");
  int mb = v ? atoi(v) : 0;
  return mb > 0 ? mb : 20;
}

// Sends a fresh random file of `mb` MiB from edge `from` to edge `to` over
// TCP inside the overlay; true when it arrived whole with the same SHA-256.
bool TransferIntact(ImpairedLine& net, int from, int to, int mb, const std::string& tag,
                    std::string* why) {
  return TransferIntact(net.ns(from), net.ns(to), OverlayIP(net.spec(to).id), net.dir(), mb, tag,
                        why);
}

struct Impairment {
  const char* name;
  const char* settings;  // impair_relay control line
};

const Impairment kImpairments[] = {
    {"none", "loss=0 dup=0 delay-ms=0 jitter-ms=0 reorder=0"},
    {"loss 5%", "loss=0.05 dup=0 delay-ms=0 jitter-ms=0 reorder=0"},
    {"delay 10+-5 ms, 25% reordered", "loss=0 dup=0 delay-ms=10 jitter-ms=5 reorder=0.25"},
    {"duplication 1%", "loss=0 dup=0.01 delay-ms=0 jitter-ms=0 reorder=0"},
    {"all combined", "loss=0.05 dup=0.01 delay-ms=10 jitter-ms=5 reorder=0.25"},
};

void RunImpairmentTable(int edges) {
  ImpairedLine net(edges == 2 ? "fe" : "fr", edges);
  ASSERT_TRUE(net.Start());
  int last = edges - 1;
  ASSERT_TRUE(PingUntil(net.ns(0), OverlayIP(net.spec(last).id), 20)) << net.Logs();
  int n = 0;
  for (const auto& imp : kImpairments) {
    SCOPED_TRACE(imp.name);
    for (int r = 0; r < net.size() - 1; ++r)
      ASSERT_EQ(net.relay(r).Control(imp.settings).rfind("stats", 0), 0u);
    std::string why;
    EXPECT_TRUE(TransferIntact(net, 0, last, FileMB(), "t" + std::to_string(n++), &why))
        << why << net.Logs();
  }
  // The impairments really happened.
  for (int r = 0; r < net.size() - 1; ++r) {
    EXPECT_GT(net.relay(r).Counter("a2b_lost"), 0);
    EXPECT_GT(net.relay(r).Counter("a2b_dup"), 0);
  }
  for (int i = 0; i < net.size(); ++i) EXPECT_TRUE(net.edge(i).proc().Running()) << net.Logs();
}

TEST(Faults, FilesArriveIntactEdgeToEdge) {
  BM_E2E_REQUIRE_NETNS();
  RunImpairmentTable(2);
}

TEST(Faults, FilesArriveIntactWhenRelayed) {
  BM_E2E_REQUIRE_NETNS();
  RunImpairmentTable(3);
}

// Counts the frames the TAP interface of an edge has received.
long long TapRxPackets(ImpairedLine& net, int i) {
  std::string out;
  net.ns(i).Exec("cat /sys/class/net/" + net.spec(i).ifname + "/statistics/tx_packets", &out);
  // Frames the engine writes to the TAP device count as the interface's
  // transmitted packets.
  return atoll(out.c_str());
}

// Kind and TTL travel in the clear but are bound to the packet by its
// authentication tag: an on-path rewrite makes the datagram fail to open.
TEST(Faults, RewrittenTransportHeaderIsRejected) {
  BM_E2E_REQUIRE_NETNS();
  ImpairedLine net("rw", 4);
  // A sends with TTL 1: B relays A's frames to C with TTL 0, and C must
  // never relay them on to D.
  net.spec(0).default_ttl = 1;
  for (int i = 0; i < net.size(); ++i) {
    net.spec(i).log_control = true;
    // No IPv6 chatter on the interfaces: the frame counters below then
    // count only what A sends.
    net.ns(i).Exec(
        "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
  }
  ASSERT_TRUE(net.Start());
  ASSERT_TRUE(PingUntil(net.ns(0), OverlayIP(2), 20)) << net.Logs();
  ASSERT_TRUE(PingUntil(net.ns(0), OverlayIP(3), 20)) << net.Logs();
  long long d_before = TapRxPackets(net, 3);
  EXPECT_NE(net.ns(0).Exec("ping -c 2 -W 1 " + OverlayIP(4) + " >/dev/null"), 0);
  EXPECT_EQ(TapRxPackets(net, 3), d_before);

  // Kind 4 (a frame) rewritten to 10 (a peer-list record) between A and B.
  ASSERT_EQ(net.relay(0).Control("rewrite-kind=4:10").rfind("stats", 0), 0u);
  long long b_before = TapRxPackets(net, 1);
  EXPECT_NE(net.ns(0).Exec("ping -c 5 -i 0.2 -W 1 " + OverlayIP(2) + " >/dev/null"), 0);
  EXPECT_GT(net.relay(0).Counter("a2b_rewritten"), 0);
  EXPECT_EQ(TapRxPackets(net, 1), b_before);
  // The frames never reached B's control handler.
  EXPECT_EQ(net.edge(1).proc().Log().find("Control: Recv"), std::string::npos) << net.Logs();
  ASSERT_EQ(net.relay(0).Control("rewrite-kind=255:255").rfind("stats", 0), 0u);

  // TTL 0 rewritten to 9 between B and C: C must still not relay A's
  // frames to D.
  ASSERT_EQ(net.relay(1).Control("rewrite-ttl=0:9").rfind("stats", 0), 0u);
  d_before = TapRxPackets(net, 3);
  EXPECT_NE(net.ns(0).Exec("ping -c 5 -i 0.2 -W 1 " + OverlayIP(4) + " >/dev/null"), 0);
  EXPECT_GT(net.relay(1).Counter("a2b_rewritten"), 0);
  EXPECT_EQ(TapRxPackets(net, 3), d_before);

  // Untouched traffic passes again at once.
  ASSERT_EQ(net.relay(1).Control("rewrite-ttl=255:255").rfind("stats", 0), 0u);
  EXPECT_TRUE(PingUntil(net.ns(0), OverlayIP(3), 10)) << net.Logs();
  for (int i = 0; i < net.size(); ++i) EXPECT_TRUE(net.edge(i).proc().Running()) << net.Logs();
}

}  // namespace
}  // namespace bm::e2e
