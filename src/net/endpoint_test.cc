// Endpoint text parsing and the byte and text forms of both endpoint kinds.

#include <gtest/gtest.h>
#include <net/if.h>

#include "net/bind.h"
#include "net/linux_endpoint.h"

namespace bm::net {
namespace {

// Iterating as unsigned char keeps bytes from 0x80 up from being sign-extended; 0xfe prints as
// "fe".
std::string Hex(const std::string& b) {
  std::string out;
  for (unsigned char c : b) out += StrFormat("%02x", c);
  return out;
}

// Runs each text through the bind named by its mode and compares either the error message or the
// text, family and optional bytes of the endpoint. Error texts are matched exactly, so rewording
// one breaks its row.
TEST(ParseEndpoint, Cases) {
  struct Case {
    std::string mode;  // "linux" or "std"
    std::string text;
    bool ok;
    std::string want;  // DstToString, or the error text
    bool v4 = false;
    std::string bytes = "";  // DstToBytes in hex, when given
  };
  // The two byte layouts differ. Linux puts an eight-byte low-first port ahead of the address,
  // with a four-byte scope between them for IPv6: 3456 is 0x0d80, so it starts 80 0d, and scope 2
  // follows as 02000000. The portable form puts the address first and then a two-byte port, so
  // port 258 ends in 0201. Rows using the zone "lo" need an interface of that name on the test
  // machine.
  const Case cases[] = {
      {"linux", "10.0.0.1:5", true, "10.0.0.1:5", true, "05000000000000000a000001"},
      {"linux", "[::ffff:10.0.0.1]:5", true, "10.0.0.1:5", true},  // IPv4 endpoint
      {"linux", "[fe80::1%2]:3456", true, "[fe80::1]:3456", false,
       "800d00000000000002000000fe800000000000000000000000000001"},
      {"linux", "[fd00::1]:1", true, "[fd00::1]:1", false},
      {"linux", "[fe80::1%lo]:7", true, "[fe80::1]:7", false},
      {"linux", "example.com:80", false, "Failed to parse IP address: example.com"},
      {"linux", "[fe80::1%nosuchif0]:1", false,
       "strconv.ParseUint: parsing \"nosuchif0\": invalid syntax"},
      {"linux", "[fe80::1%4294967296]:1", false,
       "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"linux", "10.0.0.1", false, "address 10.0.0.1: missing port in address"},
      {"linux", "10.0.0.1:99999", false, "address 10.0.0.1:99999: unknown port"},
      {"linux", "10.0.0.1%eth0:5", false, "Failed to parse IP address: 10.0.0.1%eth0"},
      {"std", "10.0.0.1:258", true, "10.0.0.1:258", true, "0a0000010201"},
      {"std", "[::ffff:10.0.0.1]:5", true, "10.0.0.1:5", true, "0a0000010500"},
      {"std", "[fe80::1%lo]:7", true, "[fe80::1%lo]:7", false},  // the portable form shows the zone
      {"std", "[fd00::2]:7", true, "[fd00::2]:7", false, "fd0000000000000000000000000000020700"},
      {"std", "localhost:7", false, "Failed to parse IP address: localhost"},
  };
  auto linux_bind = NewLinuxSocketBind({true, true});
  auto std_bind = NewStdNetBind({true, true});
  for (const Case& c : cases) {
    Bind* b = c.mode == "std" ? std_bind.get() : linux_bind.get();
    Result<EndpointPtr> ep = b->ParseEndpoint(c.text);
    // Fatal on mismatch, because the lines below dereference the result when success is expected.
    ASSERT_EQ(ep.ok(), c.ok) << c.mode << " " << c.text << ": " << ep.status().message();
    if (!c.ok) {
      EXPECT_EQ(ep.status().message(), c.want) << c.text;
      continue;
    }
    EXPECT_EQ((*ep)->DstToString(), c.want) << c.text;
    EXPECT_EQ((*ep)->IsV4(), c.v4) << c.text;
    // An empty expectation means the row does not check the bytes.
    if (!c.bytes.empty()) {
      EXPECT_EQ(Hex((*ep)->DstToBytes()), c.bytes) << c.text;
    }
  }
}

// For an IPv6 endpoint SrcIfIndex returns the destination's scope, so this shows that the zone
// name was turned into an interface index. The cast holds because the endpoint comes from the
// Linux bind.
TEST(ParseEndpoint, LinuxScopeAndMappedDstIP) {
  auto b = NewLinuxSocketBind({true, true});
  auto ep = b->ParseEndpoint("[fe80::1%lo]:7");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(static_cast<LinuxSocketEndpoint*>(ep->get())->SrcIfIndex(), if_nametoindex("lo"));
  auto v4 = b->ParseEndpoint("1.2.3.4:1");
  ASSERT_TRUE(v4.ok());
  // DstIP reports IPv4 in mapped form: ten zero bytes, two of 0xff, then the four address bytes.
  std::array<uint8_t, 16> want{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  EXPECT_EQ((*v4)->DstIP(), want);
}

TEST(PrettyName, Cases) {
  struct Case {
    std::string name, want;
  };
  // Only the name matters here, so the function itself is null. The rows expect any qualifier
  // before the method name to go, and the IPv4 and IPv6 receivers to shorten to "v4" and "v6",
  // while other names keep their "receive" prefix.
  const Case cases[] = {{"receiveIPv4", "v4"},
                        {"receiveIPv6", "v6"},
                        {"conn.(*LinuxSocketBind).receiveIPv6", "v6"},
                        {"pkg.receiveOther", "receiveOther"}};
  for (const Case& c : cases) EXPECT_EQ(PrettyName(ReceiveFunc{c.name, nullptr}), c.want) << c.name;
}

}  // namespace
}  // namespace bm::net
