// A node among hostile neighbours: an authenticated peer that forges
// overlay sources, crafts colliding spread records or bounces packets with
// inconsistent tables, a bridged segment flooding random source MACs, and
// configuration values that would switch protections off.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <regex>
#include <string>

#include "e2e_util.h"
#include "engine/crc32c.h"
#include "forge_util.h"
#include "noise/reply_limiter.h"
#include "wire/header.h"

namespace bm::e2e {
namespace {

// A - B over one veth, and F, the forger (node 3), beside B on another.
// B (node 2) lists both as static peers.
class HostileNet {
 public:
  explicit HostileNet(const std::string& tag,
                      std::map<uint16_t, std::map<uint16_t, uint16_t>> extra_routes = {},
                      std::map<uint16_t, std::map<uint16_t, uint16_t>> forger_routes = {})
      : a_(tag + "a"), b_(tag + "b"), f_(tag + "f") {
    Link(a_, "veth-ab", "10.201.1.1/24", b_, "veth-ba", "10.201.1.2/24");
    Link(f_, "veth-fb", "10.201.3.1/24", b_, "veth-bf", "10.201.3.2/24");
    for (const Netns* ns : {&a_, &b_})
      ns->Exec(
          "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    forger_key_ = NewKeyPair();
    spec_a_.name = "nodeA";
    spec_a_.id = 1;
    spec_a_.key = NewKeyPair();
    spec_b_.name = "nodeB";
    spec_b_.id = 2;
    spec_b_.key = NewKeyPair();
    spec_b_.log_internal = spec_b_.log_control = spec_b_.log_transit = true;
    spec_a_.peers = {{2, spec_b_.key.pub, "10.201.1.2:3000"}};
    spec_b_.peers = {{1, spec_a_.key.pub, "10.201.1.1:3000"},
                     {3, forger_key_.pub, "10.201.3.1:3000"}};
    std::map<uint16_t, std::map<uint16_t, uint16_t>> nh = {
        {1, {{2, 2}, {3, 2}}}, {2, {{1, 1}, {3, 3}}}, {3, {{1, 2}, {2, 2}}}};
    for (const auto& [s, row] : extra_routes)
      for (const auto& [d, h] : row) nh[s][d] = h;
    spec_a_.nhtable = spec_b_.nhtable = nh;
    edge_a_ = std::make_unique<Edge>(a_, dir_, spec_a_);
    edge_b_ = std::make_unique<Edge>(b_, dir_, spec_b_);
    forger_ = std::make_unique<ForgePeer>(f_, 3, forger_key_, 3000, 2, spec_b_.key.pub,
                                          "10.201.3.2:3000", forger_routes);
  }
  bool Started() {
    return edge_a_->proc().WaitForLog("UAPI listener started", 20) &&
           edge_b_->proc().WaitForLog("UAPI listener started", 20);
  }
  Netns& a() { return a_; }
  Netns& b() { return b_; }
  Netns& f() { return f_; }
  const std::string& b_pub() const { return spec_b_.key.pub; }
  Edge& edge_b() { return *edge_b_; }
  ForgePeer& forger() { return *forger_; }
  const TempDir& dir() const { return dir_; }
  std::string Logs() { return edge_a_->proc().Log() + "----\n" + edge_b_->proc().Log(); }

 private:
  TempDir dir_;
  Netns a_, b_, f_;
  KeyPair forger_key_;
  EdgeSpec spec_a_, spec_b_;
  std::unique_ptr<Edge> edge_a_, edge_b_;
  std::unique_ptr<ForgePeer> forger_;
};

int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

TEST(Hostile, ForgedSourcesNeverPoisonTheMacTable) {
  BM_E2E_REQUIRE_NETNS();
  HostileNet net("fs");
  ASSERT_TRUE(net.Started()) << net.Logs();
  // B knows where A's MAC lives, and its kernel has A's neighbour entry.
  ASSERT_TRUE(PingUntil(net.b(), OverlayIP(1), 20)) << net.Logs();
  const std::string mac_a = MacOf(net.a(), "bm0"), mac_b = MacOf(net.b(), "bm0");
  ASSERT_EQ(mac_a.size(), 17u);

  // The forger claims A's MAC from B itself, from each reserved ID and from
  // a node nobody knows, broadcast and addressed to B.
  struct Forgery {
    uint16_t src;
    const char* shown;  // how B would print the node
  };
  const Forgery forgeries[] = {{2, "2"},
                               {NodeID_Broadcast, "Boardcast"},
                               {NodeID_Spread, "Spread"},
                               {NodeID_SuperNode, "Super"},
                               {NodeID_Invalid, "Invalid"},
                               {77, "77"}};
  for (const Forgery& f : forgeries) {
    net.forger().Send(NormalPacket, 3, NodeID_Broadcast, f.src,
                      EthernetFrame("ff:ff:ff:ff:ff:ff", mac_a));
    net.forger().Send(NormalPacket, 3, 2, f.src, EthernetFrame(mac_b, mac_a));
  }
  ASSERT_TRUE(net.forger().Flush()) << net.Logs();
  sleep(1);

  // B still reaches A: its MAC was never moved to the forged sources.
  std::string out;
  EXPECT_EQ(net.b().Exec("ping -c 3 -i 0.2 -W 1 " + OverlayIP(1), &out), 0) << out << net.Logs();
  const std::string log = net.edge_b().proc().Log();
  for (const Forgery& f : forgeries) {
    EXPECT_EQ(log.find("L2FIB [" + mac_a + " -> " + f.shown + "]"), std::string::npos)
        << f.shown << "\n"
        << log;
  }
  // Reserved and own sources are refused whole; the unknown one is
  // delivered but not learnt.
  EXPECT_GE(Count(log, "Dropped packet forged_source"), 10) << log;
}

// A body followed by its own CRC-32C: any two such bodies share the CRC.
std::string WithOwnCrc(std::string body) {
  uint32_t c = Crc32c(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(c >> (8 * i)));
  return body;
}

TEST(Hostile, CrcCollidingSpreadRecordsAreBothTaken) {
  BM_E2E_REQUIRE_NETNS();
  HostileNet net("cc");
  ASSERT_TRUE(net.Started()) << net.Logs();
  const std::string genuine = WithOwnCrc("a genuine record"), crafted = WithOwnCrc("crafted");
  ASSERT_EQ(Crc32c(reinterpret_cast<const uint8_t*>(genuine.data()), genuine.size()),
            Crc32c(reinterpret_cast<const uint8_t*>(crafted.data()), crafted.size()));
  // The crafted record goes first; the genuine one must still be taken.
  // TTL 0: B takes them but does not pass them on.
  net.forger().Send(QueryPeer, 0, NodeID_Spread, 3, crafted);
  net.forger().Send(QueryPeer, 0, NodeID_Spread, 3, genuine);
  net.forger().Send(QueryPeer, 0, NodeID_Spread, 3, genuine);  // a real repeat
  ASSERT_TRUE(net.forger().Flush()) << net.Logs();
  ASSERT_TRUE(net.edge_b().proc().WaitForLog("Duplicate packet dropped. S:3", 5)) << net.Logs();
  const std::string log = net.edge_b().proc().Log();
  EXPECT_EQ(Count(log, "Control: Recv"), 2) << log;
  EXPECT_EQ(Count(log, "Duplicate packet dropped. S:3"), 1) << log;
  // A frame may not be flooded at all.
  net.forger().Send(NormalPacket, 3, NodeID_Spread, 3,
                    EthernetFrame("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:33"));
  ASSERT_TRUE(net.forger().Flush());
  EXPECT_TRUE(net.edge_b().proc().WaitForLog("Dropped packet spread_kind_refused", 5))
      << net.edge_b().proc().Log();
}

TEST(Hostile, InconsistentTablesDoNotBouncePackets) {
  BM_E2E_REQUIRE_NETNS();
  // B sends traffic for node 5 through the forger, which sends it back
  // through B: two tables that disagree.
  HostileNet net("it", {{2, {{5, 3}}}}, {{3, {{5, 2}, {2, 2}}}});
  ASSERT_TRUE(net.Started()) << net.Logs();
  net.forger().Send(PingPacket, 0, 2, 3, "hello");  // a session first
  ASSERT_TRUE(net.forger().Flush()) << net.Logs();
  sleep(1);
  long long before = net.forger().RxBytes();
  ASSERT_GE(before, 0);
  net.forger().Send(NormalPacket, 255, 5, 3,
                    EthernetFrame("02:00:00:00:00:05", "02:00:00:00:00:03"));
  ASSERT_TRUE(net.forger().Flush());
  ASSERT_TRUE(net.edge_b().proc().WaitForLog("Not relaying back to peer 3", 5)) << net.Logs();
  sleep(1);
  // Nothing came back but, at most, a keepalive or two.
  EXPECT_LT(net.forger().RxBytes() - before, 200) << net.Logs();
}

TEST(Hostile, RandomSourceMacFloodIsCapped) {
  BM_E2E_REQUIRE_NETNS();
  HostileNet net("mf");
  ASSERT_TRUE(net.Started()) << net.Logs();
  ASSERT_TRUE(PingUntil(net.a(), OverlayIP(2), 20)) << net.Logs();
  // 60,000 broadcast frames from random unicast MACs on A's segment: far
  // more than the per-node share, so that the cap is reached even when a
  // loaded machine drops many of them on the way.
  constexpr int kFrames = 60000;
  ASSERT_TRUE(InNetns(net.a(), [] {
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) return false;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("bm0"));
    to.sll_halen = 6;
    std::mt19937 rng(7);
    std::string frame = EthernetFrame("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:00");
    for (int i = 0; i < kFrames; ++i) {
      uint32_t r = rng();
      frame[6] = 0x06;  // locally administered, unicast
      frame[7] = static_cast<char>(r >> 24);
      frame[8] = static_cast<char>(r >> 16);
      frame[9] = static_cast<char>(r >> 8);
      frame[10] = static_cast<char>(r);
      frame[11] = static_cast<char>(i);
      if (sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) <
          0)
        usleep(1000);
      if (i % 500 == 0) usleep(2000);  // let the tunnel keep up
    }
    close(fd);
    return true;
  }));
  ASSERT_TRUE(net.edge_b().proc().WaitForLog("not learnt, table full", 20))
      << net.edge_b().proc().Log().substr(0, 4000);
  sleep(1);
  const std::string log = net.edge_b().proc().Log();
  // Learnt behind node 1: at most its share of the table.
  int added = Count(log, " -> 1] added");
  EXPECT_LE(added, 8192);
  EXPECT_GE(added, 8000);
  // The node keeps working.
  std::string out;
  EXPECT_EQ(net.a().Exec("ping -c 2 -i 0.2 -W 1 " + OverlayIP(2), &out), 0) << out;
}

// Packets received on `dev` inside `ns` (whatever their destination).
long long RxPackets(const Netns& ns, const std::string& dev) {
  std::string out;
  if (ns.Exec("cat /sys/class/net/" + dev + "/statistics/rx_packets", &out) != 0) return -1;
  return std::atoll(out.c_str());
}

// Spoofed handshake initiations with a valid MAC1, from 65,536 addresses,
// far faster than B can answer: B goes under load and answers with cookie
// replies, but no more than its cap, and its session with A keeps working.
TEST(Hostile, SpoofedHandshakeFloodGetsCappedCookieReplies) {
  BM_E2E_REQUIRE_NETNS();
  HostileNet net("cf");
  ASSERT_TRUE(net.Started()) << net.Logs();
  ASSERT_TRUE(PingUntil(net.a(), OverlayIP(2), 20)) << net.Logs();
  // B takes the spoofed sources and routes its replies to F, which counts
  // them on its link.
  std::string diag;
  EXPECT_EQ(net.b().Exec("ip route add 10.77.0.0/16 via 10.201.3.1", &diag), 0) << diag;
  net.b().Exec(
      "sysctl -q -w net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 "
      "net.ipv4.conf.veth-bf.rp_filter=0");
  constexpr int kSeconds = 3;
  const long long before = RxPackets(net.f(), "veth-fb");
  ASSERT_GE(before, 0);
  std::string out;
  ASSERT_EQ(net.f().Exec(ToolPath("hs_flood") + " --dst 10.201.3.2:3000 --pubkey " + net.b_pub() +
                             " --rate 200000 --seconds " + std::to_string(kSeconds) + " 2>&1",
                         &out),
            0)
      << out;
  sleep(1);  // replies still queued at B
  const long long replies = RxPackets(net.f(), "veth-fb") - before;
  long long sent = 0;
  ASSERT_EQ(sscanf(out.c_str(), "hs_flood sent %lld", &sent), 1) << out;
  const std::string log = net.edge_b().proc().Log();
  const int answered = Count(log, "Sending cookie response");
  // The flood was well above the cap, B was under load and answered some.
  EXPECT_GT(sent, 100000) << out;
  EXPECT_GT(answered, 0) << out;
  // The node's burst plus its rate for the flood and the second after it
  // (F also hears a keepalive or two from B).
  EXPECT_LE(answered, CookieReplyLimiter::kGlobalBurst +
                          CookieReplyLimiter::kGlobalPerSecond * (kSeconds + 1));
  EXPECT_LE(replies, answered + 20) << "sent " << sent;
  EXPECT_EQ(net.a().Exec("ping -c 2 -i 0.2 -W 1 " + OverlayIP(2), &out), 0) << out;
}

TEST(Hostile, BadTimeoutsAreRefusedAtLoad) {
  BM_E2E_REQUIRE_NETNS();
  Netns ns("bt");
  TempDir dir;
  struct Case {
    const char* dup;
    const char* fib;
    const char* key;  // named in the error
  };
  const Case cases[] = {
      {"0", "3600", "DupCheckTimeout"},    {"-1", "3600", "DupCheckTimeout"},
      {".nan", "3600", "DupCheckTimeout"}, {".inf", "3600", "DupCheckTimeout"},
      {"1e10", "3600", "DupCheckTimeout"}, {"40", "0", "L2FIBTimeout"},
      {"40", "0.01", "L2FIBTimeout"},      {"40", "-3", "L2FIBTimeout"},
      {"40", ".nan", "L2FIBTimeout"},      {"40", "-.inf", "L2FIBTimeout"},
      {"40", "1e10", "L2FIBTimeout"},
  };
  int n = 0;
  for (const Case& c : cases) {
    EdgeSpec s;
    s.name = "bad" + std::to_string(n);
    s.id = 1;
    s.key = NewKeyPair();
    s.dup_check_timeout = c.dup;
    s.l2fib_timeout = c.fib;
    std::string cfg = dir.File("bad" + std::to_string(n++) + ".yaml");
    WriteFile(cfg, EdgeYaml(s));
    Sh("chmod 600 " + cfg);
    std::string out;
    int rc = ns.Exec(Binary() + " -mode edge -config " + cfg + " 2>&1", &out);
    EXPECT_NE(rc, 0) << c.dup << " / " << c.fib << "\n" << out;
    EXPECT_NE(out.find(c.key), std::string::npos) << c.dup << " / " << c.fib << "\n" << out;
  }
}

}  // namespace
}  // namespace bm::e2e
