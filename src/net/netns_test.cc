// The binds and the route listener inside private namespaces: a veth pair
// joins a "local" namespace (the bind) to a "remote" one (the peer).

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "net/bind.h"
#include "net/linux_endpoint.h"
#include "net/netns_testutil.h"
#include "net/route_listener.h"

namespace bm::net {
namespace {

using std::chrono::milliseconds;
using testing::Netns;

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so without root no ip command
    // is tried.
    if (getuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  }
};

// A UDP socket created inside `ns`.
int SocketIn(const Netns& ns, int family) {
  int fd = -1;
  // A socket stays in the namespace it was created in, so only this call runs inside; everything
  // later works from the test's own thread.
  ns.RunIn([&] { fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  // A reply that never comes makes recvfrom fail after 5 s instead of blocking the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// For each bind mode, the peer pings one of vl's addresses, the bind's receive function yields an
// endpoint, and a pong sent to that endpoint shows which source address the bind used.
TEST_F(NetnsTest, BindsAcrossVethPinArrivalAddressAndInterface) {
  Netns local("bl"), remote("br");
  ASSERT_TRUE(local.ok() && remote.ok());
  // The trailing "netns" creates vr directly inside the remote namespace, so the pair links the
  // two from the start.
  ASSERT_EQ(local.Ip("link add vl type veth peer name vr netns " + remote.name()), 0);
  ASSERT_EQ(local.Ip("addr add 10.50.0.1/24 dev vl"), 0);
  ASSERT_EQ(local.Ip("addr add 10.50.0.11/24 dev vl"), 0);  // a second local address
  // Without nodad the address would stay tentative during duplicate address detection and could
  // not be used right away.
  ASSERT_EQ(local.Ip("addr add fd50::1/64 dev vl nodad"), 0);
  ASSERT_EQ(local.Ip("link set vl up"), 0);
  ASSERT_EQ(remote.Ip("addr add 10.50.0.2/24 dev vr"), 0);
  ASSERT_EQ(remote.Ip("addr add fd50::2/64 dev vr nodad"), 0);
  ASSERT_EQ(remote.Ip("link set vr up"), 0);
  // The line begins with index and name, such as "2: vl@if2:", which the interface check below
  // searches for as "2: vl".
  const std::string vl_index = local.IpOut("-o link show dev vl");

  for (const std::string mode : {"linux", "std"}) {
    SCOPED_TRACE(mode);
    const bool pins = mode == "linux";
    std::unique_ptr<Bind> bind;
    // Starts as an error, so the check after RunIn passes only if Open really ran and succeeded.
    Result<OpenResult> opened = Status::Error("not opened");
    // Open has to run inside the namespace for its sockets to belong there. Port 0 lets the kernel
    // choose, and the peer learns the choice from opened->port.
    local.RunIn([&] {
      bind = NewBind(mode, {true, true});
      opened = bind->Open(0);
    });
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    const uint16_t port = opened->port;

    struct Case {
      bool v6;
      std::string to;    // the local address the peer sends to
      std::string want;  // the pinned source
    };
    const Case cases[] = {{false, "10.50.0.11", "10.50.0.11"},
                          {false, "10.50.0.1", "10.50.0.1"},
                          {true, "fd50::1", "fd50::1"}};
    for (const Case& c : cases) {
      int peer = SocketIn(remote, c.v6 ? AF_INET6 : AF_INET);
      sockaddr_storage to{};
      socklen_t tolen;
      if (c.v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, c.to.c_str(), &a->sin6_addr);
        tolen = sizeof(*a);
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, c.to.c_str(), &a->sin_addr);
        tolen = sizeof(*a);
      }
      ASSERT_EQ(sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), tolen), 4) << c.to;
      // With both families enabled, the test takes the first receive function for IPv4 and the
      // second for IPv6.
      const ReceiveFunc& f = opened->fns[c.v6 ? 1 : 0];
      std::vector<uint8_t> buf(64);
      RecvMessage m[1];
      m[0].buf = buf;
      // The ping was sent before this starts; it waits in the socket's buffer until the receive
      // function reads it.
      auto fut = std::async(std::launch::async, [&] { return f(m); });
      ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.to;
      ASSERT_TRUE(fut.get().ok());
      // rfind with position 0 is a prefix test. The peer's port was picked by the kernel, so only
      // the address and the separator are compared.
      EXPECT_EQ(m[0].ep->DstToString().rfind(c.v6 ? "[fd50::2]:" : "10.50.0.2:", 0), 0u)
          << m[0].ep->DstToString();
      if (pins) {
        // The cast holds only in "linux" mode, where the bind hands out LinuxSocketEndpoint
        // objects, hence the guard on pins.
        auto* ep = static_cast<LinuxSocketEndpoint*>(m[0].ep.get());
        EXPECT_EQ(ep->SrcToString(), c.want);
        EXPECT_NE(vl_index.find(std::to_string(ep->SrcIfIndex()) + ": vl"), std::string::npos)
            << "pinned interface " << ep->SrcIfIndex() << " is not vl: " << vl_index;
      }
      // Replies through the endpoint just received, since that is what carries the pinned source.
      ASSERT_TRUE(bind->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("pong"), 4),
                             *m[0].ep)
                      .ok());
      // The reply leaves from the pinned address.
      char rb[16];
      sockaddr_storage from{};
      socklen_t fromlen = sizeof(from);
      ASSERT_EQ(recvfrom(peer, rb, sizeof(rb), 0, reinterpret_cast<sockaddr*>(&from), &fromlen), 4)
          << c.to;
      char text[INET6_ADDRSTRLEN];
      if (c.v6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof(text));
      else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof(text));
      // Only the pinning bind answers from the secondary address; the
      // portable one leaves the choice to the kernel (the primary address).
      if (pins || c.to != "10.50.0.11") {
        EXPECT_EQ(std::string(text), c.to);
      }
      close(peer);
    }
    bind->Close().IgnoreError();
  }
}

}  // namespace
}  // namespace bm::net

namespace bm::net {
namespace {

// The engine's side of the route listener, reduced to a list of endpoints.
class FakePeers : public RoutePeerSource {
 public:
  void ForEachPeerEndpoint(const std::function<void(const EndpointPtr&)>& fn) override {
    passes++;
    for (const EndpointPtr& ep : eps) fn(ep);
  }
  uint32_t CurrentFwmark() override { return 0; }
  // Has no lock although passes read it on another thread: fill it before StartRouteListener and
  // leave it unchanged while the listener lives.
  std::vector<EndpointPtr> eps;
  std::atomic<int> passes{0};
};

std::shared_ptr<LinuxSocketEndpoint> V4Endpoint(const char* dst, const char* src,
                                                uint32_t ifindex) {
  // An ifindex of 0 means no pinned source, and a query pass skips such an endpoint. The port does
  // not matter here, because a route query carries only addresses and the mark.
  auto ep = std::make_shared<LinuxSocketEndpoint>();
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(51820);
  inet_pton(AF_INET, dst, &d.sin_addr);
  ep->SetDst4(d);
  in_addr s{};
  inet_pton(AF_INET, src, &s);
  ep->SetSrc4(s, ifindex);
  return ep;
}

TEST_F(NetnsTest, RouteChangeClearsOnlyTheMovedPeer) {
  Netns ns("rl");
  ASSERT_TRUE(ns.ok());
  // Order matters: the kernel refuses a route over a device that is down, so the routes come last.
  // A veth end has carrier only once its partner is up too.
  for (const char* cmd :
       {"link add va0 type veth peer name va1", "link add vb0 type veth peer name vb1",
        "addr add 10.1.0.1/24 dev va0", "addr add 10.2.0.1/24 dev vb0", "link set va0 up",
        "link set vb0 up", "link set va1 up", "link set vb1 up", "route add 10.9.0.0/24 dev va0",
        "route add 10.8.0.0/24 dev vb0"})
    ASSERT_EQ(ns.Ip(cmd), 0) << cmd;
  uint32_t va0 = 0, vb0 = 0;
  // Interface indexes are per namespace, so the names must be looked up from inside it.
  ns.RunIn([&] {
    va0 = if_nametoindex("va0");
    vb0 = if_nametoindex("vb0");
  });
  ASSERT_TRUE(va0 != 0 && vb0 != 0);

  // Declared before the listener so that it is destroyed after it: the listener keeps a raw
  // pointer to it, and its destructor waits for a running pass.
  FakePeers peers;
  auto moved = V4Endpoint("10.9.0.5", "10.1.0.1", va0);
  auto stays = V4Endpoint("10.8.0.5", "10.2.0.1", vb0);
  auto unpinned = V4Endpoint("10.9.0.6", "0.0.0.0", 0);
  auto v6 = std::make_shared<LinuxSocketEndpoint>();
  sockaddr_in6 d6{};
  d6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fd00::5", &d6.sin6_addr);
  v6->SetDst6(d6);
  in6_addr s6{};
  inet_pton(AF_INET6, "fd00::1", &s6);
  // Pinned to va0, the interface the IPv4 route leaves, so clearing by interface without regard to
  // family would show up here.
  v6->SetSrc6(s6, va0);
  // The IPv6 and unpinned peers come first: they must not stop the others.
  peers.eps = {v6, unpinned, nullptr, moved, stays};

  // Never opened: StartRouteListener only asks it whether it pins sources.
  std::unique_ptr<Bind> bind = NewLinuxSocketBind({true, true});
  Result<std::unique_ptr<RouteListener>> listener = Status::Error("not started");
  // The netlink socket hears route changes of the namespace it is created in, so the listener has
  // to be started inside.
  ns.RunIn([&] { listener = StartRouteListener(bind.get(), &peers); });
  ASSERT_TRUE(listener.ok()) << listener.status().message();
  // Checked apart from the status, because a bind that does not pin gives success with a null
  // listener.
  ASSERT_TRUE(*listener);

  ASSERT_EQ(ns.Ip("route replace 10.9.0.0/24 dev vb0"), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The kernel's answer arrives on the listener's thread, so poll for the effect; the loop ends as
  // soon as the source is cleared.
  while (moved->SrcIfIndex() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(moved->SrcIfIndex(), 0u);
  EXPECT_EQ(moved->SrcToString(), "0.0.0.0");
  EXPECT_GE(peers.passes.load(), 1);
  // Give any remaining answers time to arrive, then check the others.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(stays->SrcIfIndex(), vb0);
  EXPECT_EQ(stays->SrcToString(), "10.2.0.1");
  EXPECT_EQ(v6->SrcToString(), "fd00::1");
  EXPECT_EQ(v6->SrcIfIndex(), va0);

  // Cancelling ends the listener promptly although no netlink traffic comes.
  auto start = std::chrono::steady_clock::now();
  listener->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
}

// Counts how many passes run at once; each pass takes a while, so that
// passes started one per notification would overlap.
class SlowPeers : public RoutePeerSource {
 public:
  void ForEachPeerEndpoint(const std::function<void(const EndpointPtr&)>& fn) override {
    int now = ++active;
    int seen = max_active.load();
    // Raises max_active to now unless it is already that high. A failed exchange reloads seen:
    // with now 2, if another thread has just stored 3, seen becomes 3 and the loop ends.
    while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
    }
    passes++;
    std::this_thread::sleep_for(milliseconds(20));
    for (const EndpointPtr& ep : eps) fn(ep);
    // The pass sends its queries only after this method returns, so active at 0 does not yet mean
    // that the pass is over.
    --active;
  }
  uint32_t CurrentFwmark() override { return 0; }
  std::vector<EndpointPtr> eps;
  std::atomic<int> active{0}, max_active{0}, passes{0};
};

// This process's netlink socket bound to exactly `groups`.
int FindNetlinkSocket(uint32_t groups) {
  // Descriptors are shared by the whole process, so a socket opened by a thread in another
  // namespace is found too. Returns the last match or -1; the descriptor stays its owner's to
  // close.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    // atoi turns "." and ".." into 0, which would pass for descriptor 0. The directory's own
    // descriptor is skipped as well.
    if (e->d_name[0] == '.' || fd == dirfd(dir)) continue;
    int domain = 0;
    socklen_t len = sizeof(domain);
    // getsockopt fails on descriptors that are not sockets, which drops files and pipes here.
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) continue;
    sockaddr_nl sa{};
    len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.nl_groups == groups)
      found = fd;
  }
  closedir(dir);
  return found;
}

TEST_F(NetnsTest, RouteChangeBurstRunsOnePassAtATimeAndSurvivesOverflow) {
  Netns ns("rb");
  ASSERT_TRUE(ns.ok());
  for (const char* cmd :
       {"link add va0 type veth peer name va1", "link add vb0 type veth peer name vb1",
        "addr add 10.1.0.1/24 dev va0", "addr add 10.2.0.1/24 dev vb0", "link set va0 up",
        "link set vb0 up", "link set va1 up", "link set vb1 up", "route add 10.9.0.0/24 dev va0"})
    ASSERT_EQ(ns.Ip(cmd), 0) << cmd;
  uint32_t va0 = 0;
  ns.RunIn([&] { va0 = if_nametoindex("va0"); });
  ASSERT_NE(va0, 0u);

  SlowPeers peers;
  auto moved = V4Endpoint("10.9.0.5", "10.1.0.1", va0);
  peers.eps = {moved};
  std::unique_ptr<Bind> bind = NewLinuxSocketBind({true, true});
  Result<std::unique_ptr<RouteListener>> listener = Status::Error("not started");
  ns.RunIn([&] { listener = StartRouteListener(bind.get(), &peers); });
  ASSERT_TRUE(listener.ok()) << listener.status().message();
  ASSERT_TRUE(*listener);

  // With the smallest receive buffer, a burst of route changes overflows
  // the listener's socket (ENOBUFS).
  int nl = FindNetlinkSocket(RTMGRP_IPV4_ROUTE);
  ASSERT_GE(nl, 0);
  // The kernel raises this to its own minimum, so the buffer ends up small but not one byte.
  int tiny = 1;
  ASSERT_EQ(setsockopt(nl, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny)), 0);
  char path[] = "/tmp/bm-route-batch-XXXXXX";
  int bfd = mkstemp(path);
  ASSERT_GE(bfd, 0);
  std::string batch;
  for (int i = 0; i < 300; i++)
    batch += "route add 10.50." + std::to_string(i % 250) + "." + std::to_string(i / 250 * 16) +
             "/28 dev va0\n";
  ASSERT_EQ(write(bfd, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  close(bfd);
  // One ip process adds all the routes in quick succession; starting a shell for each would give
  // the listener time to keep up.
  int rc = ns.Ip(std::string("-batch ") + path);
  // Removed before rc is checked, so a failed batch leaves no file behind.
  unlink(path);
  ASSERT_EQ(rc, 0);

  // Let the passes of the burst drain: one at a time, far fewer than the
  // 300 notifications.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // No pass count equals -1, so the loop takes at least two samples. It stops once the count is
  // unchanged after 100 ms and no pass is active, as a pass lasts only about 20 ms.
  int last = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
    int p = peers.passes.load();
    if (p == last && peers.active.load() == 0) break;
    last = p;
  }
  EXPECT_EQ(peers.max_active.load(), 1);
  EXPECT_GE(peers.passes.load(), 1);
  EXPECT_LT(peers.passes.load(), 100);
  EXPECT_EQ(moved->SrcIfIndex(), va0);

  // The listener is still there: moving the peer's route clears its source.
  ASSERT_EQ(ns.Ip("route replace 10.9.0.0/24 dev vb0"), 0);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (moved->SrcIfIndex() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(moved->SrcIfIndex(), 0u);
  listener->reset();
}

// Needs no root: for a bind that does not pin sources, StartRouteListener returns before it opens
// a socket. The result is ok but holds a null pointer, so callers have to test both.
TEST(RouteListener, PortableBindHasNone) {
  FakePeers peers;
  auto bind = NewStdNetBind({true, true});
  auto l = StartRouteListener(bind.get(), &peers);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->get(), nullptr);
}

}  // namespace
}  // namespace bm::net
