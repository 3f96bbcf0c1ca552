// The kernel TAP backend, each test in a namespace of its own.

#include "tap/native_tap.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "net/netns_testutil.h"
#include "tap/flow_hash.h"
#include "tap/vnet_offload.h"
#include "tap/vnet_tap.h"

namespace bm::tap {
namespace {

using net::testing::Netns;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr Vertex kNode = 5;

InterfaceConf TapConf() {
  InterfaceConf c;
  c.IType = "tap";
  c.Name = "bmtap0";
  c.MacAddrPrefix = "02:00";
  c.MTU = 1400;
  c.IPv4CIDR = "10.0.0.0/24";
  c.IPv6CIDR = "fd00::/64";
  c.IPv6LLPrefix = "fe80::/64";
  return c;
}

// Reads frames on its own thread until the backend is closed.
class FrameReader {
 public:
  // A backend with a virtio-net header: the header is checked (all zero
  // for the small frames these tests see) and not kept.
  explicit FrameReader(Device* d, size_t queue = 0)
      : hdr_(d->GetOffloads().vnet_hdr ? kVnetHdrLen : 0),
        thread_([this, d, queue] { Loop(d, queue); }) {}
  ~FrameReader() { thread_.join(); }

  // Waits for a frame matching `pred`.
  bool WaitFor(const std::function<bool(const std::vector<uint8_t>&)>& pred, milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
      while (!frames_.empty()) {
        std::vector<uint8_t> f = std::move(frames_.front());
        frames_.pop_front();
        if (pred(f)) return true;
      }
      if (cv_.wait_until(l, deadline) == std::cv_status::timeout && frames_.empty()) return false;
    }
  }
  Status final_status() {
    std::lock_guard<std::mutex> l(mu_);
    return final_;
  }

 private:
  void Loop(Device* d, size_t queue) {
    std::vector<uint8_t> buf(FrameOffset + kVnetHdrLen + kMaxSuperFrame);
    for (;;) {
      Result<size_t> n = d->ReadQueue(queue, buf, FrameOffset);
      std::lock_guard<std::mutex> l(mu_);
      if (!n.ok()) {
        final_ = n.status();
        cv_.notify_all();
        return;
      }
      if (*n < hdr_) continue;
      if (hdr_ > 0) {
        Result<VnetHdr> h = ParseVnetHdr({buf.data() + FrameOffset, hdr_});
        if (!h.ok() || h->gso_type != kGsoNone) continue;
      }
      frames_.emplace_back(buf.begin() + FrameOffset + hdr_, buf.begin() + FrameOffset + *n);
      cv_.notify_all();
    }
  }

  const size_t hdr_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> frames_;
  Status final_;
  std::thread thread_;
};

// Waits for `want` among the events; other events are skipped.
bool WaitEvent(EventQueue* q, Event want, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    auto e = q->GetFor(static_cast<int>(std::max<int64_t>(left.count(), 1)));
    if (e && *e == want) return true;
    if (!e && q->closed()) return false;
  }
  return false;
}

bool IsArp(const std::vector<uint8_t>& f, uint16_t op, const char* target_ip) {
  if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x06) return false;
  if (((f[20] << 8) | f[21]) != op) return false;
  in_addr want;
  inet_pton(AF_INET, target_ip, &want);
  return std::memcmp(f.data() + 38, &want, 4) == 0;
}

class NativeTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root for namespaces and TAP devices";
    ns_ = std::make_unique<Netns>("tap");
    ASSERT_TRUE(ns_->ok());
    scope_ = std::make_unique<Netns::NetnsScope>(*ns_);
    ASSERT_TRUE(scope_->ok());
  }
  void TearDown() override {
    scope_.reset();
    ns_.reset();
  }
  std::unique_ptr<Netns> ns_;
  std::unique_ptr<Netns::NetnsScope> scope_;
};

// 02:00:00:00:00:09 (10.0.0.9) asks who has 10.0.0.5, the interface's
// address.
std::vector<uint8_t> ArpRequest() {
  return {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x09, 0x08, 0x06,  // ethernet
          0,    1,    0x08, 0,    6,    4,    0,    1,                             // request
          0x02, 0,    0,    0,    0,    0x09, 10,   0, 0, 9,                       // sender
          0,    0,    0,    0,    0,    0,    10,   0, 0, 5};                      // target
}

// Both with the kernel's offloads (frames behind a virtio-net header) and
// without them.
class NativeTapModes : public NativeTapTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NativeTapModes, ConfiguresExchangesFramesAndReportsState) {
  TapOffloadRequest req;
  req.enable = GetParam();
  auto dev = CreateTAP(kNode, TapConf(), req);
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  Device* d = dev->get();
  EXPECT_EQ(d->GetOffloads().vnet_hdr, GetParam());
  if (GetParam()) {
    EXPECT_NE(d->GetOffloads().offloads & kTunCsum, 0u);
  }
  const size_t hdr = GetParam() ? kVnetHdrLen : 0;
  EXPECT_EQ(*d->Name(), "bmtap0");
  EXPECT_EQ(*d->MTU(), 1400);

  std::string link = ns_->IpOut("-o link show dev bmtap0");
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find("link/ether 02:00:00:00:00:05"), std::string::npos) << link;
  EXPECT_NE(link.find("MULTICAST"), std::string::npos) << link;
  std::string addrs = ns_->IpOut("addr show dev bmtap0");
  for (const char* want : {"inet 10.0.0.5/24", "inet6 fd00::5/64", "inet6 fe80::5/64"})
    EXPECT_NE(addrs.find(want), std::string::npos) << want << " missing in\n" << addrs;

  EXPECT_TRUE(WaitEvent(d->Events(), EventUp, milliseconds(3000)));

  FrameReader reader(d);
  // An ARP request written through the backend is answered by the kernel,
  // and the answer is read back.
  std::vector<uint8_t> buf(FrameOffset + hdr);  // a zero header: nothing to offload
  const std::vector<uint8_t> arp = ArpRequest();
  buf.insert(buf.end(), arp.begin(), arp.end());
  ASSERT_EQ(*d->Write(buf, FrameOffset), hdr + arp.size());
  EXPECT_TRUE(
      reader.WaitFor([](const auto& f) { return IsArp(f, 2, "10.0.0.9"); }, milliseconds(3000)))
      << "no ARP reply from the kernel";

  // A datagram the kernel sends towards the TAP network starts with an ARP
  // request for the unknown neighbour, which the backend reads.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.0.0.33", &to.sin_addr);
  sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  close(s);
  EXPECT_TRUE(
      reader.WaitFor([](const auto& f) { return IsArp(f, 1, "10.0.0.33"); }, milliseconds(3000)))
      << "no ARP request read from the kernel";

  // Administrative state and MTU changes made from outside.  The state
  // poller samples once a second and reports changes only; give it one
  // sample of the up state first (the first EventUp may have come from
  // netlink while the poller's last sample was still "down").
  std::this_thread::sleep_for(milliseconds(1100));
  ASSERT_EQ(ns_->Ip("link set bmtap0 down"), 0);
  EXPECT_TRUE(WaitEvent(d->Events(), EventDown, milliseconds(2500)));
  ASSERT_EQ(ns_->Ip("link set bmtap0 up"), 0);
  EXPECT_TRUE(WaitEvent(d->Events(), EventUp, milliseconds(2500)));
  ASSERT_EQ(ns_->Ip("link set bmtap0 mtu 1300"), 0);
  EXPECT_TRUE(WaitEvent(d->Events(), EventMTUUpdate, milliseconds(2500)));
  EXPECT_EQ(*d->MTU(), 1300);

  // Close ends both watchers and the reader promptly, and the queue closes.
  auto start = steady_clock::now();
  EXPECT_TRUE(d->Close().ok());
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
  EXPECT_TRUE(d->Events()->closed());
  while (d->Events()->GetFor(0)) {
  }
  EXPECT_FALSE(d->Events()->Get().has_value());
}

// An IPv4 UDP frame 10.0.0.9:sport -> 10.0.0.5:dport from 02:00:00:00:00:09
// to the interface's MAC, UDP checksum left out (0).
std::vector<uint8_t> UdpToTap(uint16_t sport, uint16_t dport) {
  std::vector<uint8_t> f = {0x02, 0,    0,    0, 0, 0x05, 0x02, 0, 0,    0, 0,  0x09,
                            0x08, 0x00, 0x45, 0, 0, 0,    0,    0, 0x40, 0, 64, 17,
                            0,    0,    10,   0, 0, 9,    10,   0, 0,    5};
  const uint8_t udp[] = {static_cast<uint8_t>(sport >> 8),
                         static_cast<uint8_t>(sport),
                         static_cast<uint8_t>(dport >> 8),
                         static_cast<uint8_t>(dport),
                         0,
                         12,
                         0,
                         0,
                         'p',
                         'i',
                         'n',
                         'g'};
  f.insert(f.end(), udp, udp + sizeof(udp));
  f[17] = static_cast<uint8_t>(f.size() - 14);
  uint32_t sum = 0;
  for (size_t i = 14; i < 34; i += 2) sum += f[i] << 8 | f[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  f[24] = static_cast<uint8_t>(~sum >> 8);
  f[25] = static_cast<uint8_t>(~sum);
  return f;
}

// With several queues, the host's reply to a flow comes out of the queue
// the flow's frames were written to, and different flows use different
// queues: each reader sees whole flows, and the flows are spread.
TEST_P(NativeTapModes, MultiQueueKeepsFlowsOnTheirQueue) {
  TapOffloadRequest req;
  req.enable = GetParam();
  req.queues = 4;
  auto dev = CreateTAP(kNode, TapConf(), req);
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  Device* d = dev->get();
  ASSERT_EQ(d->Queues(), 4u) << "kernel refused a multi-queue TAP";
  const size_t hdr = GetParam() ? kVnetHdrLen : 0;
  ASSERT_EQ(ns_->Ip("neigh replace 10.0.0.9 lladdr 02:00:00:00:00:09 dev bmtap0 nud permanent"), 0);

  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(7000);
  inet_pton(AF_INET, "10.0.0.5", &local.sin_addr);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  timeval tv{3, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  std::vector<std::unique_ptr<FrameReader>> readers;
  for (size_t q = 0; q < 4; q++) readers.push_back(std::make_unique<FrameReader>(d, q));
  bool used[4] = {};
  for (uint16_t sport = 41000; sport < 41016; sport++) {
    const std::vector<uint8_t> frame = UdpToTap(sport, 7000);
    std::vector<uint8_t> buf(FrameOffset + hdr);  // a zero header: nothing to offload
    buf.insert(buf.end(), frame.begin(), frame.end());
    ASSERT_EQ(*d->Write(buf, FrameOffset), hdr + frame.size());
    char got[16];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ASSERT_EQ(recvfrom(s, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &fl), 4)
        << "datagram from port " << sport << " not delivered";
    ASSERT_EQ(ntohs(from.sin_port), sport);
    ASSERT_EQ(sendto(s, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), fl), 4);
    const size_t want = static_cast<uint64_t>(FlowHash(frame)) * 4 >> 32;
    EXPECT_EQ(d->QueueOf(frame), want);
    used[want] = true;
    EXPECT_TRUE(readers[want]->WaitFor(
        [sport](const auto& f) {
          return f.size() >= 42 && f[12] == 0x08 && f[13] == 0 && f[23] == 17 &&
                 (f[36] << 8 | f[37]) == sport;
        },
        milliseconds(3000)))
        << "reply to port " << sport << " not on queue " << want;
  }
  close(s);
  EXPECT_GE(used[0] + used[1] + used[2] + used[3], 2);
  EXPECT_TRUE(d->Close().ok());
  readers.clear();
}

INSTANTIATE_TEST_SUITE_P(Offloads, NativeTapModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Vnet" : "Plain"; });

// Reading without blocking: nothing on a quiet interface; the kernel's
// answer to a written ARP request once it is there (a waiter is woken for
// it); Close releases a waiter and both calls then fail as closed.
TEST_P(NativeTapModes, TryReadAndWait) {
  InterfaceConf c = TapConf();
  c.IPv6CIDR = c.IPv6LLPrefix = "";  // no router solicitations of its own
  TapOffloadRequest req;
  req.enable = GetParam();
  auto dev = CreateTAP(kNode, c, req);
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  Device* d = dev->get();
  ASSERT_TRUE(d->CanTryRead());
  const size_t hdr = GetParam() ? kVnetHdrLen : 0;
  std::vector<uint8_t> in(FrameOffset + hdr + 65535);
  // Whatever the kernel sent when the interface came up.
  while (true) {
    Result<size_t> n = d->TryReadQueue(0, in, FrameOffset);
    ASSERT_TRUE(n.ok()) << n.status().message();
    if (*n == 0) break;
  }

  std::vector<uint8_t> buf(FrameOffset + hdr);
  const std::vector<uint8_t> arp = ArpRequest();
  buf.insert(buf.end(), arp.begin(), arp.end());
  ASSERT_EQ(*d->Write(buf, FrameOffset), hdr + arp.size());
  bool answered = false;
  for (int i = 0; i < 100 && !answered; i++) {
    Result<size_t> n = d->TryReadQueue(0, in, FrameOffset);
    ASSERT_TRUE(n.ok()) << n.status().message();
    if (*n == 0) {
      ASSERT_TRUE(d->WaitQueue(0).ok());
      continue;
    }
    std::vector<uint8_t> f(in.begin() + FrameOffset + hdr, in.begin() + FrameOffset + *n);
    answered = IsArp(f, 2, "10.0.0.9");
  }
  EXPECT_TRUE(answered) << "no ARP reply read without blocking";
  EXPECT_FALSE(d->WaitQueue(4).ok()) << "no such queue";

  std::thread waiter([&] {
    std::vector<uint8_t> stray(in.size());
    for (;;) {
      Status st = d->WaitQueue(0);
      if (!st.ok()) {
        EXPECT_EQ(st.code(), Status::Code::kClosed);
        return;
      }
      (void)d->TryReadQueue(0, stray, FrameOffset);  // a frame the kernel sent
    }
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(d->Close().ok());
  waiter.join();
  EXPECT_EQ(d->TryReadQueue(0, in, FrameOffset).status().code(), Status::Code::kClosed);
}

TEST_F(NativeTapTest, CloseEndsReaderWithOrderlyError) {
  InterfaceConf c = TapConf();
  c.IPv6CIDR = c.IPv6LLPrefix = "";
  auto dev = CreateTAP(kNode, c, TapOffloadRequest{});
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  {
    FrameReader reader(dev->get());
    std::this_thread::sleep_for(milliseconds(100));
    (*dev)->Close().IgnoreError();
    // the reader's thread is joined here; it must have returned
  }
  // Non-persistent TAP interfaces disappear with their descriptor.
  EXPECT_NE(ns_->Ip("link show dev bmtap0 >/dev/null 2>&1"), 0);
}

TEST_F(NativeTapTest, CreationErrors) {
  struct Case {
    std::string what;
    std::function<void(InterfaceConf*)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"name of 16 bytes", [](InterfaceConf* c) { c->Name = "bmtap0123456789x"; },
       "interface name too long: File name too long"},
      {"link-local prefix outside fe80::/64",
       [](InterfaceConf* c) { c->IPv6LLPrefix = "fd00::/64"; },
       "fd00::5 is not a link-local address"},
      {"bad MAC prefix", [](InterfaceConf* c) { c->MacAddrPrefix = "01:00"; },
       "ERROR: MAC address can only set to unicast address"},
      {"IPv4 network too small", [](InterfaceConf* c) { c->IPv4CIDR = "10.0.0.0/30"; },
       "The CIDR 10.0.0.0/30 can only contain 2 IPs. But your NodeID 5 exceed it."},
  };
  for (const Case& c : cases) {
    InterfaceConf conf = TapConf();
    c.edit(&conf);
    auto dev = CreateTAP(kNode, conf, TapOffloadRequest{});
    ASSERT_FALSE(dev.ok()) << c.what;
    EXPECT_EQ(dev.status().message(), c.want) << c.what;
    // Nothing is left behind.
    EXPECT_NE(ns_->Ip("link show dev " + conf.Name + " >/dev/null 2>&1"), 0) << c.what;
  }
}

TEST_F(NativeTapTest, IPv4OnlyRunsNoExternalCommand) {
  InterfaceConf c = TapConf();
  c.IPv6CIDR = c.IPv6LLPrefix = "";
  std::string path = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);  // `ip` cannot be found now
  auto dev = CreateTAP(kNode, c, TapOffloadRequest{});
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  EXPECT_NE(ns_->IpOut("addr show dev bmtap0").find("inet 10.0.0.5/24"), std::string::npos);
  (*dev)->Close().IgnoreError();
}

// The backend's routing netlink socket: the only one in this process bound
// to the link and address groups.
int FindLinkNotificationSocket() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(dir)) continue;
    int domain = 0, proto = 0;
    socklen_t len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) continue;
    len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0 || proto != NETLINK_ROUTE)
      continue;
    sockaddr_nl sa{};
    len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) continue;
    if (sa.nl_groups == (RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR)) found = fd;
  }
  closedir(dir);
  return found;
}

TEST_F(NativeTapTest, LostNetlinkNotificationsDoNotEndTheBackend) {
  InterfaceConf c = TapConf();
  c.IPv6CIDR = c.IPv6LLPrefix = "";
  auto dev = CreateTAP(kNode, c, TapOffloadRequest{});
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  Device* d = dev->get();
  ASSERT_TRUE(WaitEvent(d->Events(), EventUp, milliseconds(3000)));

  // Shrink the notification socket's buffer to the minimum and burst
  // link notifications into it: the kernel drops what does not fit and
  // reports ENOBUFS to the next receive.
  int nl = FindLinkNotificationSocket();
  ASSERT_GE(nl, 0);
  int tiny = 1;
  ASSERT_EQ(setsockopt(nl, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny)), 0);
  char path[] = "/tmp/bm-tap-batch-XXXXXX";
  int bfd = mkstemp(path);
  ASSERT_GE(bfd, 0);
  std::string batch;
  for (int i = 0; i < 200; i++) {
    std::string n = std::to_string(i);
    batch += "link add bmva" + n + " type veth peer name bmvb" + n + "\n";
  }
  ASSERT_EQ(write(bfd, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  close(bfd);
  int rc = ns_->Ip(std::string("-batch ") + path);
  unlink(path);
  ASSERT_EQ(rc, 0);

  // Frames still flow: the kernel's ARP request toward the TAP network is
  // read, and no netlink error has ended the reader.
  FrameReader reader(d);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.0.0.33", &to.sin_addr);
  sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  close(s);
  EXPECT_TRUE(
      reader.WaitFor([](const auto& f) { return IsArp(f, 1, "10.0.0.33"); }, milliseconds(3000)))
      << "reader ended: " << reader.final_status().message();
  // Notifications after the loss are still reported.
  ASSERT_EQ(ns_->Ip("link set bmtap0 mtu 1300"), 0);
  EXPECT_TRUE(WaitEvent(d->Events(), EventMTUUpdate, milliseconds(2500)));
  EXPECT_TRUE(d->Close().ok());
}

}  // namespace
}  // namespace bm::tap
