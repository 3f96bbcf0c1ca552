// Bulk data through the overlay over plain veth links: large files sent
// over TCP arrive intact edge to edge and relayed, in both directions, with
// the kernel's offloads (TAP segmentation and coalescing, UDP segmentation
// and receive coalescing) and without them.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace bm::e2e {
namespace {

struct Mode {
  const char* name;
  const char* tag;  // namespace prefix, unique per mode
  std::map<std::string, std::string> env;
};

// Four interface queues (one reader each, frames written back by flow) or
// one, with and without offloads.
const Mode kModes[] = {
    {"Offloads", "dpo", {{"BM_TAP_QUEUES", "4"}}},
    {"OffloadsOneQueue", "dpq", {{"BM_TAP_QUEUES", "1"}}},
    {"NoOffloads",
     "dpn",
     {{"BM_TAP_OFFLOADS", "off"}, {"BM_UDP_OFFLOADS", "off"}, {"BM_TAP_QUEUES", "4"}}},
    {"NoOffloadsOneQueue",
     "dpm",
     {{"BM_TAP_OFFLOADS", "off"}, {"BM_UDP_OFFLOADS", "off"}, {"BM_TAP_QUEUES", "1"}}},
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class Datapath : public ::testing::TestWithParam<Mode> {};

TEST_P(Datapath, LargeFilesArriveIntact) {
  BM_E2E_REQUIRE_NETNS();
  LineNetwork net(GetParam().tag);
  ASSERT_TRUE(net.Start(GetParam().env));
  ASSERT_TRUE(PingUntil(net.ns(0), OverlayIP(3), 20))
      << net.edge(0).proc().Log() << net.edge(1).proc().Log() << net.edge(2).proc().Log();
  // The interfaces have the queues asked for (this kernel has multi-queue
  // TAP; the fallback to one queue is the tap tests' business).
  const std::string queues = GetParam().env.at("BM_TAP_QUEUES");
  for (int i = 0; i < 3; ++i) {
    std::string out;
    net.ns(i).Exec("ls /sys/class/net/" + net.spec(i).ifname + "/queues | grep -c '^tx-'", &out);
    EXPECT_EQ(out.substr(0, out.find_first_of("\r\n")), queues) << "node " << i;
  }
  struct Case {
    const char* name;
    int from, to;
  };
  const Case cases[] = {
      {"edge to edge, A to B", 0, 1},
      {"edge to edge, B to A", 1, 0},
      {"relayed, A to C", 0, 2},
      {"relayed, C to A", 2, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_TRUE(TransferIntact(net.ns(c.from), net.ns(c.to), OverlayIP(c.to + 1), net.dir(), 64,
                               "f" + std::to_string(n++), &why))
        << why;
  }
  // Several flows at once to one peer: with several queues their frames
  // are read, numbered and sealed by several threads concurrently.  Each
  // flow must still arrive whole, and in order (TCP would cope with a
  // reordered flow, but slowly; the checksum shows what was lost).
  {
    SCOPED_TRACE("four flows at once, A to B and B to A");
    constexpr int kFlows = 4;
    std::string why[2 * kFlows];
    bool ok[2 * kFlows] = {};
    std::vector<std::thread> flows;
    for (int i = 0; i < 2 * kFlows; i++) {
      const int from = i < kFlows ? 0 : 1, to = 1 - from;
      flows.emplace_back([&, i, from, to] {
        ok[i] = TransferIntact(net.ns(from), net.ns(to), OverlayIP(to + 1), net.dir(), 16,
                               "p" + std::to_string(i), &why[i], 5101 + i);
      });
    }
    for (std::thread& t : flows) t.join();
    for (int i = 0; i < 2 * kFlows; i++) EXPECT_TRUE(ok[i]) << "flow " << i << ": " << why[i];
  }
  // Small frames still pass both ways after the bulk runs.
  std::string out;
  EXPECT_EQ(net.ns(2).Exec("ping -c 3 -i 0.2 -W 2 -s 1300 " + OverlayIP(1), &out), 0) << out;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(net.edge(i).proc().Running()) << net.edge(i).proc().Log();
}

INSTANTIATE_TEST_SUITE_P(Modes, Datapath, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bm::e2e
