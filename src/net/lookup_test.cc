/*
 * Runs LookupIP and SplitHostPort over tables of inputs and compares each outcome with the
 * expected one. In the lookup table one column holds either "network addr" or the error text, and
 * the ok flag says which. Lookups connect real UDP sockets, so the results depend on the host: the
 * "[::1]" rows need IPv6 loopback, and "localhost" must resolve to 127.0.0.1.
 */
#include "net/lookup.h"

#include <gtest/gtest.h>

namespace bm::net {
namespace {

TEST(LookupIP, FamiliesAndPreference) {
  const EnabledAf both{true, true}, v4{true, false}, v6{false, true}, none{false, false};
  struct Case {
    std::string text;
    EnabledAf af;
    int prefer;
    bool ok;
    std::string want;  // "network addr", or the error text
  };
  const Case cases[] = {
      {"", both, 0, false, "error lookup ip from empty string"},
      {"127.0.0.1:80", both, 5, false, "unknown address family:5"},
      {"127.0.0.1:80", none, 0, false, "no EnabledAf:{false false}"},
      {"127.0.0.1:80", both, 0, true, "udp 127.0.0.1:80"},
      {"127.0.0.1:80", both, 6, true, "udp4 127.0.0.1:80"},  // IPv6 has no such address
      {"127.0.0.1:80", both, 4, true, "udp4 127.0.0.1:80"},
      {"127.0.0.1:80", v4, 5, true, "udp4 127.0.0.1:80"},  // one family: preference ignored
      {"[::1]:80", both, 4, true, "udp6 [::1]:80"},
      {"[::1]:80", v6, 9, true, "udp6 [::1]:80"},
      {"localhost:53", v4, 0, true, "udp4 127.0.0.1:53"},
  };
  for (const Case& c : cases) {
    Result<LookupResult> r = LookupIP(c.text, c.af, c.prefer);
    // Has to end the test on a mismatch: the next line reads r->network whenever success was
    // expected.
    ASSERT_EQ(r.ok(), c.ok) << c.text << ": " << r.status().message();
    EXPECT_EQ(c.ok ? r->network + " " + r->addr : r.status().message(), c.want) << c.text;
  }
  // A family that cannot reach the address fails with the resolver's or
  // socket's error.
  EXPECT_FALSE(LookupIP("[::1]:80", v4, 0).ok());
  EXPECT_FALSE(LookupIP("127.0.0.1:80", v6, 0).ok());
}

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string text, host, port;
    bool ok;
  };
  // ":3" passes with an empty host. "::1:2" fails because a host with colons needs brackets, and
  // "[::1]x:2" because the port's colon must follow the bracket directly.
  const Case cases[] = {
      {"a:1", "a", "1", true},     {"[::1]:2", "::1", "2", true}, {":3", "", "3", true},
      {"::1:2", "", "", false},    {"[::1]", "", "", false},      {"noport", "", "", false},
      {"[::1]x:2", "", "", false},
  };
  for (const Case& c : cases) {
    std::string h, p;
    Status st = SplitHostPort(c.text, &h, &p);
    ASSERT_EQ(st.ok(), c.ok) << c.text << ": " << st.message();
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
}

}  // namespace
}  // namespace bm::net
