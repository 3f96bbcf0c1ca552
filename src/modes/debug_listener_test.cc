/*
 * Checks the address rules on a table of texts, then the listener itself over real loopback
 * connections. The listener tests bind port 0 and read the chosen number back from port(), so they
 * need no fixed port. Each declares its StatusSources before the listener, which is therefore
 * destroyed first.
 */
#include "modes/debug_listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace bm {
namespace {

TEST(ParseDebugAddr, BarePortMeansLoopback) {
  struct {
    const char* in;
    const char* host;
    int port;
    bool loopback_default;
  } good[] = {
      {":6060", "127.0.0.1", 6060, true},
      {"0.0.0.0:6060", "0.0.0.0", 6060, false},
      {"127.0.0.1:0", "127.0.0.1", 0, false},
      {"[::1]:80", "::1", 80, false},
      {"localhost:65535", "localhost", 65535, false},
  };
  for (const auto& c : good) {
    auto a = ParseDebugAddr(c.in);
    ASSERT_TRUE(a.ok()) << c.in << ": " << a.status().message();
    EXPECT_EQ(a->host, c.host) << c.in;
    EXPECT_EQ(a->port, c.port) << c.in;
    EXPECT_EQ(a->loopback_default, c.loopback_default) << c.in;
  }
  // "6060" has no colon, ":" no port, ":65536" is one too high, "::1:80" lacks brackets, and the
  // last is stopped by its length before any conversion.
  for (const char* bad : {"6060", "", ":", ":65536", ":-1", ":http", "::1:80", ":99999999999"}) {
    EXPECT_FALSE(ParseDebugAddr(bad).ok()) << bad;
  }
}

TEST(DebugListener, ServesMetricsAndStatusButNoMemoryMap) {
  StatusSources sources;
  auto reg = sources.Add([] {
    NodeMetrics m;
    m.node.name = "n1";
    m.node.id = 7;
    m.up = true;
    return m;
  });
  auto dl = DebugListener::Start("127.0.0.1:0", &sources);
  ASSERT_TRUE(dl.ok()) << dl.status().message();
  httplib::Client c("127.0.0.1", (*dl)->port());
  auto metrics = c.Get("/metrics");
  // The result is empty when the request itself failed, so it is tested before being dereferenced.
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("brindlemar_up{node=\"n1\",id=\"7\"} 1\n"), std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->get_header_value("Content-Type").find("version=0.0.4"), std::string::npos);
  auto status = c.Get("/status");
  ASSERT_TRUE(status);
  auto j = nlohmann::json::parse(status->body);
  EXPECT_EQ(j["nodes"][0]["node"], "n1");
  EXPECT_EQ(c.Get("/debug/pprof/status")->status, 200);
  // No handler is registered for this path; the 404 pins down that the memory map stays unserved.
  EXPECT_EQ(c.Get("/debug/pprof/maps")->status, 404);

  // Once a node ends, it is no longer reported.
  reg.Reset();
  metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->body.find("n1"), std::string::npos);
}

TEST(DebugListener, APortInUseIsAnErrorValue) {
  StatusSources sources;
  auto first = DebugListener::Start("127.0.0.1:0", &sources);
  ASSERT_TRUE(first.ok());
  // The first listener still holds the port. With SO_REUSEPORT set, this second bind could
  // succeed.
  auto second = DebugListener::Start("127.0.0.1:" + std::to_string((*first)->port()), &sources);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.status().message().find("listen tcp 127.0.0.1:"), std::string::npos)
      << second.status().message();
  // StartDebugListenerLogged turns the same failure into a log line and
  // returns no listener instead of ending the process.
  EXPECT_EQ(StartDebugListenerLogged("127.0.0.1:" + std::to_string((*first)->port())), nullptr);
}

}  // namespace
}  // namespace bm
