// A running edge survives garbage on its UDP port and its control socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include "e2e_util.h"

namespace bm::e2e {
namespace {

std::vector<std::string> GarbageDatagrams() {
  std::mt19937 rng(12345);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::vector<std::string> out;
  // Every size up to a bit beyond the MTU, random content.
  for (size_t n = 0; n <= 1600; n += 7) out.push_back(random(n));
  out.push_back(random(65000));
  // Each packet kind byte with random bodies of the handshake sizes, one
  // short of them, and odd lengths.
  for (int kind = 0; kind < 12; ++kind) {
    for (size_t n :
         {1, 2, 4, 13, 14, 15, 16, 32, 60, 61, 62, 88, 89, 90, 144, 145, 146, 148, 200, 1500}) {
      std::string d = random(n);
      d[0] = static_cast<char>(kind);
      out.push_back(d);
      std::string z(n, '\0');
      z[0] = static_cast<char>(kind);
      out.push_back(z);
    }
  }
  // Transport-sized messages with unknown receiver indices.
  for (int i = 0; i < 50; ++i) {
    std::string d = random(14 + 16 + 64);
    d[0] = 4;
    out.push_back(d);
  }
  return out;
}

bool SendAll(const std::string& dst_ip, int port, const std::vector<std::string>& dgrams) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, dst_ip.c_str(), &a.sin_addr);
  for (const auto& d : dgrams) {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    usleep(200);
  }
  close(fd);
  return true;
}

TEST(Robustness, GarbageDoesNotStopForwarding) {
  BM_E2E_REQUIRE_NETNS();
  LineNetwork net("rb");
  ASSERT_TRUE(net.Start());
  ASSERT_TRUE(PingUntil(net.ns(0), OverlayIP(3), 20));

  auto dgrams = GarbageDatagrams();
  EXPECT_TRUE(InNetns(net.ns(0), [&] { return SendAll(LineNetwork::kB1, 3000, dgrams); }));
  // Sessions are still established, and a fresh handshake too: garbage
  // may not have displaced real state.
  EXPECT_TRUE(PingUntil(net.ns(0), OverlayIP(3), 10));

  // Garbage on the control socket.
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    std::string junk(1 + rng() % 300, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    UapiRequest(net.edge(1).UapiPath(), junk);
  }
  for (const char* junk :
       {"get=1\n", "set=1\n", "set=1\n=\n\n", "set=1\npublic_key=\n\n", "set=1\n\n\n\n",
        "get=1\n\nget=1\nget=1\n", "set=1\nprivate_key=zz\nfwmark=1\n"}) {
    UapiRequest(net.edge(1).UapiPath(), junk);
  }
  std::string reply = net.edge(1).Request("get=1\n\n");
  EXPECT_NE(reply.find("errno=0"), std::string::npos) << reply;

  std::string out;
  EXPECT_EQ(net.ns(0).Exec("ping -c 3 -i 0.2 -W 2 " + OverlayIP(3), &out), 0) << out;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(net.edge(i).proc().Running()) << net.edge(i).proc().Log();
}

}  // namespace
}  // namespace bm::e2e
