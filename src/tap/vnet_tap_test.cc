// Offload negotiation on a real TAP interface, in a namespace of its own.

#include "tap/vnet_tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
#include <thread>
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
    fds_.insert(fds_.end(), t->more_fds.begin(), t->more_fds.end());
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

// Every queue asked for is attached, with the same header setting, with
// and without offloads.
TEST_F(VnetTapTest, OpensEveryQueueAskedFor) {
  for (bool enable : {false, true}) {
    OpenedTap t = Open({.enable = enable, .queues = 3});
    ASSERT_GE(t.fd, 0);
    EXPECT_TRUE(t.multi_queue) << enable;
    ASSERT_EQ(t.more_fds.size(), 2u) << enable;
    for (int fd : {t.fd, t.more_fds[0], t.more_fds[1]}) {
      EXPECT_TRUE(Flags(fd) & IFF_MULTI_QUEUE) << enable;
      EXPECT_EQ((Flags(fd) & IFF_VNET_HDR) != 0, t.vnet_hdr) << enable;
    }
    if (enable) {
      EXPECT_TRUE(t.offloads & kTunCsum);
    }
    for (int fd : fds_) close(fd);
    fds_.clear();
    // The interface goes with its last queue; the next round makes it anew.
    for (int i = 0; i < 100 && ns_->Ip("link show bmvnet0 >/dev/null 2>&1") == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// An interface that exists as a single-queue TAP refuses a multi-queue
// attach: the open falls back to its one queue, which works as before.
TEST_F(VnetTapTest, SingleQueueInterfaceGivesOneQueue) {
  for (bool enable : {false, true}) {
    int keep = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "bmvnet0");
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    ASSERT_EQ(ioctl(keep, TUNSETIFF, &ifr), 0);
    ASSERT_EQ(ioctl(keep, TUNSETPERSIST, 1), 0);
    close(keep);

    OpenedTap t = Open({.enable = enable, .queues = 4});
    ASSERT_GE(t.fd, 0);
    EXPECT_FALSE(t.multi_queue) << enable;
    EXPECT_TRUE(t.more_fds.empty()) << enable;
    EXPECT_FALSE(Flags(t.fd) & IFF_MULTI_QUEUE) << enable;
    EXPECT_EQ(t.vnet_hdr, enable);
    // Attached: a zero-length write reaches the device (EINVAL, not EBADFD).
    uint8_t b = 0;
    EXPECT_EQ(write(t.fd, &b, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ioctl(t.fd, TUNSETPERSIST, 0), 0);
    for (int fd : fds_) close(fd);
    fds_.clear();
    for (int i = 0; i < 100 && ns_->Ip("link show bmvnet0 >/dev/null 2>&1") == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(VnetTapTest, RefusesQueueCountsOutOfRange) {
  for (int q : {0, -1, kMaxTapQueues + 1}) {
    auto t = OpenTapDevice("bmvnet0", {.queues = q});
    EXPECT_FALSE(t.ok()) << q;
    if (t.ok()) close(t->fd);
  }
}

TEST(TapQueuesEnvTest, ParsesOrRefuses) {
  const char* saved = std::getenv("BM_TAP_QUEUES");
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* text;  // nullptr: unset
    int want;
  };
  const Case cases[] = {
      {nullptr, 1},
      {"", 1},
      {"1", 1},
      {"2", 2},
      {"16", 16},
      {"17", 0},
      {"0", 0},
      {"-2", 0},
      {"3x", 0},
      {"four", 0},
      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    if (c.text == nullptr) {
      unsetenv("BM_TAP_QUEUES");
    } else {
      setenv("BM_TAP_QUEUES", c.text, 1);
    }
    EXPECT_EQ(DefaultTapOffloads().queues, c.want) << (c.text ? c.text : "(unset)");
  }
  if (saved) {
    setenv("BM_TAP_QUEUES", keep.c_str(), 1);
  } else {
    unsetenv("BM_TAP_QUEUES");
  }
}

}  // namespace
}  // namespace bm::tap
