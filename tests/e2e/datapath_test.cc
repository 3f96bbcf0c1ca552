// Bulk data through the overlay over plain veth links: large files sent
// over TCP arrive intact edge to edge and relayed, in both directions, with
// the kernel's offloads (TAP segmentation and coalescing, UDP segmentation
// and receive coalescing) and without them.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "e2e_util.h"

namespace bm::e2e {
namespace {

struct Mode {
  const char* name;
  std::map<std::string, std::string> env;
};

const Mode kModes[] = {
    {"Offloads", {}},
    {"NoOffloads", {{"BM_TAP_OFFLOADS", "off"}, {"BM_UDP_OFFLOADS", "off"}}},
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class Datapath : public ::testing::TestWithParam<Mode> {};

TEST_P(Datapath, LargeFilesArriveIntact) {
  BM_E2E_REQUIRE_NETNS();
  LineNetwork net(GetParam().env.empty() ? "dpo" : "dpn");
  ASSERT_TRUE(net.Start(GetParam().env));
  ASSERT_TRUE(PingUntil(net.ns(0), OverlayIP(3), 20))
      << net.edge(0).proc().Log() << net.edge(1).proc().Log() << net.edge(2).proc().Log();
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
  // Small frames still pass both ways after the bulk runs.
  std::string out;
  EXPECT_EQ(net.ns(2).Exec("ping -c 3 -i 0.2 -W 2 -s 1300 " + OverlayIP(1), &out), 0) << out;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(net.edge(i).proc().Running()) << net.edge(i).proc().Log();
}

INSTANTIATE_TEST_SUITE_P(Modes, Datapath, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bm::e2e
