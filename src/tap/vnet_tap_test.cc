// Offload negotiation on a real TAP interface, in a namespace of its own.

#include "tap/vnet_tap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "net/netns_testutil.h"
#include "tap/vnet_offload.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace bm::tap {
namespace {

using net::testing::Netns;

class VnetTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root for namespaces and TAP devices";
    ns_ = std::make_unique<Netns>("vnet");
    ASSERT_TRUE(ns_->ok());
    scope_ = std::make_unique<Netns::NetnsScope>(*ns_);
    ASSERT_TRUE(scope_->ok());
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    scope_.reset();
    ns_.reset();
  }
  OpenedTap Open(const TapOffloadRequest& req) {
    auto t = OpenTapDevice("bmvnet0", req);
    EXPECT_TRUE(t.ok()) << t.status().message();
    if (!t.ok()) return {};
    fds_.push_back(t->fd);
    return *t;
  }
  static short Flags(int fd) {
    ifreq ifr{};
    if (ioctl(fd, TUNGETIFF, &ifr) < 0) return 0;
    return ifr.ifr_flags;
  }
  std::unique_ptr<Netns> ns_;
  std::unique_ptr<Netns::NetnsScope> scope_;
  std::vector<int> fds_;
};

TEST_F(VnetTapTest, OffByDefault) {
  OpenedTap t = Open({});
  EXPECT_EQ(t.name, "bmvnet0");
  EXPECT_FALSE(t.vnet_hdr);
  EXPECT_EQ(t.offloads, 0u);
  EXPECT_FALSE(Flags(t.fd) & IFF_VNET_HDR);
}

TEST_F(VnetTapTest, NegotiatesOrStepsDown) {
  OpenedTap t = Open({.enable = true});
  if (!t.vnet_hdr) GTEST_SKIP() << "kernel refused virtio-net headers; fell back to a plain TAP";
  EXPECT_TRUE(Flags(t.fd) & IFF_VNET_HDR);
  EXPECT_EQ(t.offloads & ~kTunAllOffloads, 0u);
  EXPECT_TRUE(t.offloads & kTunCsum);

  // A bit the kernel does not know makes it refuse the set; the step-down
  // drops it and keeps what the kernel has.
  auto got = NegotiateTapOffloads(t.fd, kTunAllOffloads | 0x40000000u);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, kTunCsum | kTunTso4 | kTunTso6 | kTunTsoEcn);
  auto none = NegotiateTapOffloads(t.fd, kTunTso4);  // TSO without checksum
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
}

// Datagrams the kernel sends into the TAP arrive behind a virtio-net header
// and come out of the segmenter as the datagrams the program sent, with
// valid checksums, whether or not the kernel used USO.
TEST_F(VnetTapTest, KernelFramesSegmentBackIntoDatagrams) {
  OpenedTap t = Open({.enable = true});
  if (!t.vnet_hdr) GTEST_SKIP() << "kernel refused virtio-net headers";
  ASSERT_EQ(ns_->Ip("link set bmvnet0 mtu 1400 up"), 0);
  ASSERT_EQ(ns_->Ip("addr add 10.77.0.1/24 dev bmvnet0"), 0);
  ASSERT_EQ(ns_->Ip("neigh add 10.77.0.2 lladdr 02:00:00:00:00:02 dev bmvnet0"), 0);

  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  int seg = 1000;
  ASSERT_EQ(setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
  std::vector<uint8_t> sent(2500);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13);
  ASSERT_EQ(sendto(s, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(sent.size()));
  close(s);

  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(kVnetHdrLen + kMaxSuperFrame), out(2000);
  size_t datagrams = 0, frames = 0;
  bool saw_uso = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{t.fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(t.fd, buf.data(), buf.size());
    ASSERT_GE(n, static_cast<ssize_t>(kVnetHdrLen));
    auto h = ParseVnetHdr(buf);
    ASSERT_TRUE(h.ok());
    std::span<const uint8_t> frame(buf.data() + kVnetHdrLen, static_cast<size_t>(n) - kVnetHdrLen);
    if (frame.size() < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0 || frame[14 + 9] != 17)
      continue;  // neighbour discovery and the like
    ++frames;
    saw_uso |= h->gso_type == kGsoUdpL4;
    auto plan = PlanSegments(*h, frame, 1400);
    ASSERT_TRUE(plan.ok()) << plan.status().message();
    for (size_t i = 0; i < plan->count; ++i) {
      auto len = WriteSegment(*plan, frame, i, out);
      ASSERT_TRUE(len.ok());
      // Verify the UDP checksum here, byte by byte.
      const uint8_t* ip = out.data() + 14;
      size_t l4len = *len - 34;
      uint32_t sum = 17 + static_cast<uint32_t>(l4len);
      for (size_t k = 12; k < 20; k += 2) sum += ip[k] << 8 | ip[k + 1];
      for (size_t k = 0; k < l4len; k += 2)
        sum += ip[20 + k] << 8 | (k + 1 < l4len ? ip[20 + k + 1] : 0);
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      EXPECT_EQ(sum, 0xffffu) << "datagram " << datagrams;
      got.insert(got.end(), out.begin() + 42, out.begin() + static_cast<long>(*len));
      ++datagrams;
    }
  }
  EXPECT_EQ(datagrams, 3u);
  EXPECT_EQ(got, sent);
  // With USO agreed, the kernel hands over the three as one super-frame.
  if (t.offloads & kTunUso4) {
    EXPECT_TRUE(saw_uso);
    EXPECT_EQ(frames, 1u);
  }
}

}  // namespace
}  // namespace bm::tap
