/*
 * Tests the CRC-32C functions against fixed vectors, then the dispatching version against the
 * tables on generated data. Without the processor instruction both sides run the same table code,
 * so that comparison then proves little.
 */
#include "engine/crc32c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

TEST(Crc32cTest, KnownVectors) {
  struct Case {
    std::string data;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"", 0x00000000},
      {"a", 0xC1D04330},
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xFF'), 0x62A8AB43},
  };
  std::string ascending, descending;
  for (int i = 0; i < 32; i++) {
    ascending.push_back(static_cast<char>(i));
    descending.push_back(static_cast<char>(31 - i));
  }
  std::vector<Case> all = cases;
  all.push_back({ascending, 0x46DD794E});
  all.push_back({descending, 0x113FDB5C});
  for (const auto& c : all) {
    SCOPED_TRACE("len " + std::to_string(c.data.size()));
    EXPECT_EQ(Crc32c(c.data.data(), c.data.size()), c.want);
    EXPECT_EQ(Crc32cPortable(0, c.data.data(), c.data.size()), c.want);
  }
}

// Hardware and table versions must agree for every length and alignment,
// and extending must equal hashing the concatenation.
TEST(Crc32cTest, ImplementationsAgreeAndExtendComposes) {
  std::vector<uint8_t> buf(300);
  // A fixed seed makes a failure repeatable.
  uint32_t x = 12345;
  for (auto& b : buf) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  for (size_t off = 0; off < 8; off++) {
    // Steps of 7 run through every remainder modulo 8, so each tail length after the eight-byte
    // blocks occurs.
    for (size_t n = 0; off + n <= buf.size(); n += 7) {
      const uint8_t* p = buf.data() + off;
      const uint32_t whole = Crc32c(p, n);
      ASSERT_EQ(whole, Crc32cPortable(0, p, n)) << "off " << off << " n " << n;
      // For n = 7 the parts are 2 and 5 bytes; for n = 0 both are empty.
      const size_t split = n / 3;
      ASSERT_EQ(Crc32cExtend(Crc32c(p, split), p + split, n - split), whole);
    }
  }
}

}  // namespace
}  // namespace bm
