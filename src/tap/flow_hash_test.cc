// FlowHash: one value per flow, different flows spread, nothing read
// beyond the frame.

#include "tap/flow_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tap/vnet_testutil.h"

namespace bm::tap {
namespace {

using testing::Build;
using testing::Bytes;
using testing::Payload;
using testing::Spec;

TEST(FlowHashTest, SameFlowSameHashWhateverTheSegment) {
  struct Case {
    const char* name;
    Spec spec;
  };
  const Case cases[] = {
      {"tcp4", {}},
      {"udp4", {.udp = true}},
      {"tcp6", {.ipv6 = true}},
      {"udp6", {.ipv6 = true, .udp = true}},
      {"tcp4 vlan", {.vlan = true}},
  };
  for (const Case& c : cases) {
    Spec a = c.spec, b = c.spec;
    b.seq += 5000;
    b.id += 3;
    b.ttl = 7;
    b.flags = testing::kAck | 0x08;
    const uint32_t ha = FlowHash(Build(a, Payload(100, 1)));
    EXPECT_NE(ha, 0u) << c.name;
    EXPECT_EQ(ha, FlowHash(Build(b, Payload(900, 9)))) << c.name;
    Spec other = c.spec;
    other.sport++;
    EXPECT_NE(ha, FlowHash(Build(other, Payload(100, 1)))) << c.name;
  }
}

// Flows that differ only in the source port, as the connections of one
// program do, are spread over every queue of a 4-queue interface.
TEST(FlowHashTest, PortsSpreadOverQueues) {
  for (bool v6 : {false, true}) {
    std::set<uint32_t> hashes;
    int per_queue[4] = {};
    for (uint16_t p = 0; p < 64; p++) {
      Spec s{.ipv6 = v6};
      s.sport = static_cast<uint16_t>(50000 + p);
      uint32_t h = FlowHash(Build(s, Payload(10)));
      hashes.insert(h);
      per_queue[static_cast<uint64_t>(h) * 4 >> 32]++;
    }
    EXPECT_EQ(hashes.size(), 64u) << v6;
    for (int q = 0; q < 4; q++) EXPECT_GE(per_queue[q], 4) << "queue " << q << " v6 " << v6;
  }
}

TEST(FlowHashTest, FragmentsOfOneDatagramHashAlike) {
  Bytes first = Build({.udp = true}, Payload(64));
  Bytes later = first;
  const size_t ip = 14;
  // More fragments on the first; an offset on the later one, whose
  // "ports" are payload bytes.
  first[ip + 6] = 0x20;
  first[ip + 7] = 0x00;
  later[ip + 6] = 0x00;
  later[ip + 7] = 0x10;
  later[ip + 20] ^= 0xff;
  EXPECT_EQ(FlowHash(first), FlowHash(later));
  EXPECT_NE(FlowHash(first), 0u);
}

TEST(FlowHashTest, NotIpOrTooShortIsZeroAndReadsNothingBeyond) {
  Bytes arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x08, 0x06};
  arp.resize(42, 0);
  EXPECT_EQ(FlowHash(arp), 0u);
  Bytes v4 = Build({}, Payload(0));
  Bytes bad_version = v4;
  bad_version[14] = 0x65;
  EXPECT_EQ(FlowHash(bad_version), 0u);
  Bytes bad_ihl = v4;
  bad_ihl[14] = 0x44;
  EXPECT_EQ(FlowHash(bad_ihl), 0u);
  // Every prefix of a frame: a copy of exactly that length, so that a read
  // beyond it shows under the address sanitizer.
  for (const Spec& s : {Spec{}, Spec{.ipv6 = true}, Spec{.vlan = true}}) {
    Bytes f = Build(s, Payload(0));
    for (size_t n = 0; n <= f.size(); n++) {
      std::vector<uint8_t> cut(f.begin(), f.begin() + static_cast<long>(n));
      uint32_t h = FlowHash(cut);
      if (n < testing::L4Offset(s)) {
        EXPECT_EQ(h, 0u) << n;
      }
    }
  }
}

}  // namespace
}  // namespace bm::tap
