/*
 * Checks the address derivation through tables of inputs, each paired with the expected text or
 * the exact error message. The IP results are turned back into text with IPToString and PrefixLen,
 * so those helpers are tested along the way. A separate test compares raw bytes, which the text
 * form cannot fully show.
 */
#include "tap/addr.h"

#include <gtest/gtest.h>

namespace bm::tap {
namespace {

TEST(GetMacAddr, Cases) {
  struct Case {
    std::string prefix;
    uint32_t node;
    std::string want;  // address text, or the error text
    bool ok;
  };
  // Node 258 is 0x0102, so it shows up as the last two bytes 01:02 and reveals a wrong byte order.
  const Case cases[] = {
      {"02:00", 258, "02:00:00:00:01:02", true},
      {"02:00:aa:bb", 258, "02:00:aa:bb:01:02", true},
      {"02:00:00:00:00:09", 1234, "02:00:00:00:00:09", true},  // prefix hides the node
      {"02:00", 0x01020304, "02:00:01:02:03:04", true},        // 32-bit IDs reach byte 2
      {"0A:0B", 1, "0a:0b:00:00:00:01", true},                 // upper case accepted
      {"02", 1, "Macaddr prefix length must between 2 and 6, 02 is 1", false},
      {"02:00:00:00:00:00:00", 1,
       "Macaddr prefix length must between 2 and 6, 02:00:00:00:00:00:00 is 7", false},
      {"03:00", 1, "ERROR: MAC address can only set to unicast address", false},
      {"0G:00", 1, "strconv.ParseInt: parsing \"0g\": invalid syntax", false},
      {"02:", 1, "strconv.ParseInt: parsing \"\": invalid syntax", false},
      {"10000:00", 1, "strconv.ParseInt: parsing \"10000\": value out of range", false},
  };
  for (const Case& c : cases) {
    Result<MacAddress> r = GetMacAddr(c.prefix, c.node);
    // Must be an ASSERT: the next line reads the value through r->, which needs a successful
    // result. A mismatch ends the test, so later rows do not run.
    ASSERT_EQ(r.ok(), c.ok) << c.prefix << ": " << r.status().message();
    EXPECT_EQ(c.ok ? r->ToString() : r.status().message(), c.want) << c.prefix;
  }
}

TEST(GetIP, Cases) {
  struct Case {
    int version;
    std::string cidr;
    uint32_t node;
    std::string want;  // address/prefix, or the error text
    bool ok;
  };
  // The rows sit at the edges of the limit: a /24 takes node 254 but not 255, a /31 takes 2 but
  // not 3, and a /32 ignores the ID.
  const Case cases[] = {
      {4, "10.0.0.0/24", 1, "10.0.0.1/24", true},
      {4, "10.0.0.0/24", 0, "10.0.0.254/24", true},  // node 0 takes the highest address
      {4, "10.0.0.0/24", 254, "10.0.0.254/24", true},
      {4, "10.0.0.0/24", 255,
       "The CIDR 10.0.0.0/24 can only contain 254 IPs. But your NodeID 255 exceed it.", false},
      {4, "10.0.0.0/31", 2, "10.0.0.2/31", true},  // limit 2: nothing reserved
      {4, "10.0.0.0/31", 0, "10.0.0.0/31", true},
      {4, "10.0.0.0/31", 3,
       "The CIDR 10.0.0.0/31 can only contain 2 IPs. But your NodeID 3 exceed it.", false},
      {4, "10.0.0.5/32", 77, "10.0.0.5/32", true},
      {4, "10.0.0.77/24", 3, "10.0.0.3/24", true},  // host bits of the text are masked
      {4, "10.0.0.0/8", 258, "10.0.1.2/8", true},
      {6, "fd00::/64", 258, "fd00::102/64", true},
      {6, "fd00::/64", 0, "fd00::ffff:ffff:ffff:fffe/64", true},
      {6, "::/0", 0, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/0", true},  // 128 host bits
      {6, "fe80::/64", 5, "fe80::5/64", true},
      {6, "fd00::1/128", 9, "fd00::1/128", true},
      {4, "fd00::/64", 1, "Not a valid IPv4 CIDR: fd00::/64", false},
      {6, "10.0.0.0/8", 1, "Not a valid IPv6 CIDR: 10.0.0.0/8", false},
      {6, "::ffff:a00:0/104", 1, "Not a valid IPv6 CIDR: ::ffff:a00:0/104",
       false},  // mapped = IPv4
      {4, "10.0.0.0", 1, "Not a valid IPv4 CIDR: 10.0.0.0", false},
      {4, "10.0.0.0/33", 1, "Not a valid IPv4 CIDR: 10.0.0.0/33", false},
      {6, "nonsense", 1, "Not a valid IPv6 CIDR: nonsense", false},
  };
  for (const Case& c : cases) {
    Result<DerivedIP> r = GetIP(c.version, c.cidr, c.node);
    ASSERT_EQ(r.ok(), c.ok) << c.cidr << " node " << c.node << ": " << r.status().message();
    // Error rows stop here, since there is no address or mask to read.
    if (!c.ok) {
      EXPECT_EQ(r.status().message(), c.want);
      continue;
    }
    // The length is counted from the mask rather than copied from the input text, so a wrong mask
    // fails here too.
    EXPECT_EQ(IPToString(c.version, r->addr) + "/" + std::to_string(r->PrefixLen()), c.want)
        << c.cidr << " node " << c.node;
    // PrefixLen cannot reveal the mask's size: 24 leading ones count as 24 in 4 bytes or in 16.
    EXPECT_EQ(r->mask.size(), c.version == 4 ? 4u : 16u);
  }
}

// IPToString reads only bytes 12 to 15 for version 4, so the table above would miss stray values
// before them. Comparing the whole array also proves that bytes 0 to 11 are zero.
TEST(GetIP, IPv4LivesInTheLastFourBytes) {
  Result<DerivedIP> r = GetIP(4, "192.168.1.0/24", 7);
  ASSERT_TRUE(r.ok());
  std::array<uint8_t, 16> want{};
  want[12] = 192;
  want[13] = 168;
  want[14] = 1;
  want[15] = 7;
  EXPECT_EQ(r->addr, want);
  EXPECT_EQ(r->mask, (std::vector<uint8_t>{255, 255, 255, 0}));
}

}  // namespace
}  // namespace bm::tap
