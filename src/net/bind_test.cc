// Both binds on loopback: sending and receiving on each family, source
// pinning, batches, disabled families, reopening and closing.

#include "net/bind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "net/linux_endpoint.h"

namespace bm::net {
namespace {

using std::chrono::milliseconds;

// A plain UDP socket on the loopback address of one family.
struct Peer {
  int fd = -1;
  bool v6;
  explicit Peer(bool v6_) : v6(v6_) {
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Peer() { close(fd); }
  uint16_t port() const {
    sockaddr_in6 a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin6_port);  // same offset in sockaddr_in
  }
  std::string text() const { return (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port()); }
  void SendTo(uint16_t port, const std::string& s) {
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
  }
  std::string Recv() {
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n >= 0 ? std::string(buf, n) : "<timeout>";
  }
};

const ReceiveFunc* Find(const OpenResult& o, const std::string& pretty) {
  for (const ReceiveFunc& f : o.fns)
    if (PrettyName(f) == pretty) return &f;
  return nullptr;
}

// Receives one batch on another thread, failing instead of hanging.
Result<size_t> RecvBatch(const ReceiveFunc& f, std::span<RecvMessage> msgs) {
  auto fut = std::async(std::launch::async, [&] { return f(msgs); });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "receive did not return";
    std::abort();
  }
  return fut.get();
}

class BindRoundTrip : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(BindRoundTrip, SendReceiveAndPin) {
  const auto& [mode, v6] = GetParam();
  auto bind = NewBind(mode, {true, true});
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  ASSERT_EQ(opened->fns.size(), 2u);
  EXPECT_EQ(PrettyName(opened->fns[0]), "v4");  // IPv4 first
  EXPECT_EQ(PrettyName(opened->fns[1]), "v6");
  const uint16_t port = opened->port;
  ASSERT_NE(port, 0);

  Peer peer(v6);
  peer.SendTo(port, "hello");
  const ReceiveFunc* recv = Find(*opened, v6 ? "v6" : "v4");
  ASSERT_NE(recv, nullptr);
  std::vector<uint8_t> buf(2048);
  RecvMessage msg[1];
  msg[0].buf = buf;
  Result<size_t> n = RecvBatch(*recv, msg);
  ASSERT_TRUE(n.ok()) << n.status().message();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + msg[0].size), "hello");
  ASSERT_TRUE(msg[0].ep);
  EXPECT_EQ(msg[0].ep->DstToString(), peer.text());
  EXPECT_EQ(msg[0].ep->IsV4(), !v6);
  if (mode == "linux") {
    auto* le = static_cast<LinuxSocketEndpoint*>(msg[0].ep.get());
    EXPECT_EQ(le->SrcToString(), v6 ? "::1" : "127.0.0.1");
    EXPECT_EQ(le->SrcIfIndex(), if_nametoindex("lo"));
  }

  // The answer goes back to the sender.
  const std::string reply(1400, 'r');
  ASSERT_TRUE(bind->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()),
                                                  reply.size()),
                         *msg[0].ep)
                  .ok());
  EXPECT_EQ(peer.Recv(), reply);

  // A batch arrives in order and may be received with fewer calls.
  for (int i = 0; i < 10; i++) peer.SendTo(port, "m" + std::to_string(i));
  std::vector<std::vector<uint8_t>> bufs(16, std::vector<uint8_t>(2048));
  std::vector<RecvMessage> msgs(16);
  for (size_t i = 0; i < msgs.size(); i++) msgs[i].buf = bufs[i];
  int got = 0;
  while (got < 10) {
    Result<size_t> k = RecvBatch(*recv, msgs);
    ASSERT_TRUE(k.ok());
    for (size_t i = 0; i < *k; i++, got++)
      EXPECT_EQ(std::string(bufs[i].begin(), bufs[i].begin() + msgs[i].size),
                "m" + std::to_string(got));
  }
  // Batched send to one endpoint.
  std::vector<std::string> out = {"a", "bb", "ccc"};
  std::vector<std::span<const uint8_t>> spans;
  for (auto& s : out) spans.emplace_back(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  ASSERT_TRUE(bind->SendBatch(spans, *msg[0].ep).ok());
  for (auto& s : out) EXPECT_EQ(peer.Recv(), s);

  EXPECT_TRUE(bind->Close().ok());
}

INSTANTIATE_TEST_SUITE_P(Modes, BindRoundTrip,
                         ::testing::Combine(::testing::Values("linux", "std"), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param) +
                                  (std::get<1>(info.param) ? "_v6" : "_v4");
                         });

// Runs of equal datagrams between two binds: with UDP offloads the sender
// sends them segmented and the receiver may get them joined (a slot with
// `segment` set); without, one by one.  Either way every datagram arrives
// whole and in order.
class BindOffloads : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(BindOffloads, RunsArriveAsTheirDatagrams) {
  const auto& [mode, offloads] = GetParam();
  setenv("BM_UDP_OFFLOADS", offloads ? "on" : "off", 1);
  auto tx = NewBind(mode, {true, false});
  auto rx = NewBind(mode, {true, false});
  unsetenv("BM_UDP_OFFLOADS");
  auto txo = tx->Open(0);
  auto rxo = rx->Open(0);
  ASSERT_TRUE(txo.ok() && rxo.ok());
  auto ep = tx->ParseEndpoint("127.0.0.1:" + std::to_string(rxo->port));
  ASSERT_TRUE(ep.ok());

  // Two runs of 1000-byte datagrams, each ending with a shorter one, then
  // single datagrams of other sizes.
  std::vector<std::vector<uint8_t>> sent;
  for (int run = 0; run < 2; run++) {
    for (int i = 0; i < 40; i++) sent.emplace_back(1000, static_cast<uint8_t>(run * 50 + i));
    sent.emplace_back(300, static_cast<uint8_t>(run * 50 + 40));
  }
  sent.emplace_back(1200, 0xaa);
  sent.emplace_back(10, 0xbb);
  std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
  ASSERT_TRUE(tx->SendBatch(spans, **ep).ok());

  std::vector<std::vector<uint8_t>> bufs(16, std::vector<uint8_t>(65535));
  std::vector<RecvMessage> msgs(16);
  for (size_t i = 0; i < msgs.size(); i++) msgs[i].buf = bufs[i];
  std::vector<std::vector<uint8_t>> got;
  bool joined = false;
  while (got.size() < sent.size()) {
    Result<size_t> k = RecvBatch(rxo->fns[0], msgs);
    ASSERT_TRUE(k.ok());
    for (size_t i = 0; i < *k; i++) {
      const RecvMessage& m = msgs[i];
      const size_t seg = m.segment == 0 ? m.size : m.segment;
      joined |= m.segment != 0;
      for (size_t off = 0; off < m.size; off += seg) {
        const size_t len = std::min(seg, m.size - off);
        got.emplace_back(bufs[i].begin() + off, bufs[i].begin() + off + len);
      }
    }
  }
  EXPECT_EQ(got, sent);
  if (!offloads) {
    EXPECT_FALSE(joined);
  }
  EXPECT_TRUE(tx->Close().ok());
  EXPECT_TRUE(rx->Close().ok());
}

INSTANTIATE_TEST_SUITE_P(Modes, BindOffloads,
                         ::testing::Combine(::testing::Values("linux", "std"), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param) +
                                  (std::get<1>(info.param) ? "_offloads" : "_plain");
                         });

TEST(Bind, FamiliesAndOpenErrors) {
  for (std::string mode : {"linux", "std"}) {
    auto none = NewBind(mode, {false, false});
    auto r = none->Open(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().os_errno(), EAFNOSUPPORT) << mode;

    auto only4 = NewBind(mode, {true, false});
    auto o = only4->Open(0);
    ASSERT_TRUE(o.ok());
    ASSERT_EQ(o->fns.size(), 1u);
    EXPECT_EQ(PrettyName(o->fns[0]), "v4");
    EXPECT_NE(o->port, 0);
    EXPECT_TRUE(IsErrBindAlreadyOpen(only4->Open(0).status())) << mode;

    // Sending to the disabled family.
    auto v6ep = only4->ParseEndpoint("[::1]:9");
    ASSERT_TRUE(v6ep.ok());
    uint8_t b[1] = {0};
    Status st = only4->Send(b, **v6ep);
    EXPECT_FALSE(st.ok());
    if (mode == "std")
      EXPECT_EQ(st.os_errno(), EAFNOSUPPORT);
    else
      EXPECT_EQ(st.code(), Status::Code::kClosed);

    // Endpoints of the other bind kind are refused.
    auto other = NewBind(mode == "std" ? "linux" : "std", {true, true});
    auto foreign = other->ParseEndpoint("127.0.0.1:9");
    EXPECT_TRUE(IsErrWrongEndpointType(only4->Send(b, **foreign))) << mode;

    // Close, then the same port can be opened again.
    uint16_t port = o->port;
    ASSERT_TRUE(only4->Close().ok());
    auto again = only4->Open(port);
    ASSERT_TRUE(again.ok()) << again.status().message();
    EXPECT_EQ(again->port, port);
    only4->Close().IgnoreError();
  }
}

TEST(Bind, BothFamiliesShareOnePort) {
  for (std::string mode : {"linux", "std"}) {
    auto b = NewBind(mode, {true, true});
    auto o = b->Open(0);
    ASSERT_TRUE(o.ok());
    Peer p4(false), p6(true);
    p4.SendTo(o->port, "four");
    p6.SendTo(o->port, "six");
    std::vector<uint8_t> buf(64);
    for (const ReceiveFunc& f : o->fns) {
      RecvMessage m[1];
      m[0].buf = buf;
      ASSERT_TRUE(RecvBatch(f, m).ok());
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + m[0].size),
                PrettyName(f) == "v4" ? "four" : "six");
    }
    b->Close().IgnoreError();
  }
}

TEST(Bind, SocketBuffersAreSized) {
  for (std::string mode : {"linux", "std"}) {
    auto b = NewBind(mode, {true, true});
    auto o = b->Open(0);
    ASSERT_TRUE(o.ok());
    // The kernel reports twice the granted size.  Without the privilege to
    // exceed the system limit the request is capped, but never below the
    // default.
    if (geteuid() == 0) {
      EXPECT_GE(o->rcvbuf, 2 * kSocketBufferBytes) << mode;
      EXPECT_GE(o->sndbuf, 2 * kSocketBufferBytes) << mode;
    } else {
      EXPECT_GT(o->rcvbuf, 0) << mode;
    }
    b->Close().IgnoreError();
  }
}

TEST(Bind, CloseWakesBlockedReceivers) {
  for (std::string mode : {"linux", "std"}) {
    auto b = NewBind(mode, {true, true});
    auto o = b->Open(0);
    ASSERT_TRUE(o.ok());
    std::vector<std::future<Result<size_t>>> waiting;
    std::vector<std::vector<uint8_t>> bufs(o->fns.size(), std::vector<uint8_t>(64));
    std::vector<RecvMessage> msgs(o->fns.size());
    for (size_t i = 0; i < o->fns.size(); i++) {
      msgs[i].buf = bufs[i];
      waiting.push_back(
          std::async(std::launch::async, [&, i] { return o->fns[i](std::span(&msgs[i], 1)); }));
    }
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(b->Close().ok());
    for (auto& w : waiting) {
      ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready) << mode;
      EXPECT_EQ(w.get().status().code(), Status::Code::kClosed) << mode;
    }
    // Calling a receive function of a closed bind fails at once.
    EXPECT_EQ(o->fns[0](std::span(&msgs[0], 1)).status().code(), Status::Code::kClosed);
  }
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A send that expects an answer, after an idle period, arms the socket's
// receiver (receiver_wait_test.cc has the rules): it is woken from
// its sleep and polls for the answer for a short while, then sleeps again.
// An answer arriving during the window or after it is received; a closed
// bind releases an armed receiver; an idle receiver, armed every 50 ms or
// not at all, does not loop (its process uses a small part of one second).
TEST(Bind, ArmedReceiverTakesAnswersAndIdleOneSleeps) {
  for (std::string mode : {"linux", "std"}) {
    SCOPED_TRACE(mode);
    auto b = NewBind(mode, {true, false});
    auto o = b->Open(0);
    ASSERT_TRUE(o.ok());
    Peer echo(false);
    auto to_echo = b->ParseEndpoint(echo.text());
    ASSERT_TRUE(to_echo.ok());
    auto send = [&](const std::string& s) {
      return b->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                     **to_echo, SendHint::kReplyExpected);
    };
    std::vector<uint8_t> buf(2048);
    RecvMessage msg[1];
    msg[0].buf = buf;
    auto received = [&] { return std::string(buf.begin(), buf.begin() + msg[0].size); };

    // Asleep for a second, then armed every 50 ms for a second.
    auto waiting = std::async(std::launch::async, [&] { return o->fns[0](msg); });
    double cpu = ProcessCpuSeconds();
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_LT(ProcessCpuSeconds() - cpu, 0.3) << "asleep";
    cpu = ProcessCpuSeconds();
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(send("tick").ok());
      EXPECT_EQ(echo.Recv(), "tick");
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_LT(ProcessCpuSeconds() - cpu, 0.3) << "armed now and then";
    // An answer long after the window.
    echo.SendTo(o->port, "late");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Result<size_t> n = waiting.get();
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(received(), "late");

    // An answer at once, to a receiver armed while asleep.
    std::this_thread::sleep_for(milliseconds(5));
    waiting = std::async(std::launch::async, [&] { return o->fns[0](msg); });
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(send("ping").ok());
    EXPECT_EQ(echo.Recv(), "ping");
    echo.SendTo(o->port, "pong");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    n = waiting.get();
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(received(), "pong");

    // Closing releases a receiver armed a moment ago.
    std::this_thread::sleep_for(milliseconds(5));
    waiting = std::async(std::launch::async, [&] { return o->fns[0](msg); });
    ASSERT_TRUE(send("bye").ok());
    ASSERT_TRUE(b->Close().ok());
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get().status().code(), Status::Code::kClosed);
  }
}

TEST(Bind, ReplySpinWindowFromEnvironment) {
  const char* saved = std::getenv("BM_RECV_SPIN_US");
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* text;  // nullptr: unset
    int64_t want;      // -1: refused
  };
  const Case cases[] = {
      {nullptr, kReplySpinMicros},
      {"", kReplySpinMicros},
      {"0", 0},
      {"600", 600},
      {"2000", 2000},
      {"2001", -1},
      {"-1", -1},
      {"300us", -1},
      {" 300", 300},  // strtoll skips leading blanks, as for the other knobs
      {"lots", -1},
      {"99999999999999999999", -1},
  };
  for (const Case& c : cases) {
    if (c.text == nullptr) {
      unsetenv("BM_RECV_SPIN_US");
    } else {
      setenv("BM_RECV_SPIN_US", c.text, 1);
    }
    Result<int64_t> r = ReplySpinMicrosFromEnv();
    const char* label = c.text ? c.text : "(unset)";
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_NE(r.status().message().find("BM_RECV_SPIN_US"), std::string::npos) << label;
    } else {
      ASSERT_TRUE(r.ok()) << label << ": " << r.status().message();
      EXPECT_EQ(*r, c.want) << label;
    }
  }
  if (saved) {
    setenv("BM_RECV_SPIN_US", keep.c_str(), 1);
  } else {
    unsetenv("BM_RECV_SPIN_US");
  }
}

TEST(Bind, RejectedPinnedSourceIsDroppedAndResent) {
  auto b = NewLinuxSocketBind({true, false});
  auto o = b->Open(0);
  ASSERT_TRUE(o.ok());
  Peer peer(false);
  auto ep = b->ParseEndpoint(peer.text());
  ASSERT_TRUE(ep.ok());
  auto* le = static_cast<LinuxSocketEndpoint*>(ep->get());
  in_addr foreign;
  inet_pton(AF_INET, "192.0.2.77", &foreign);  // not an address of this host
  le->SetSrc4(foreign, 0);
  const uint8_t data[] = {'o', 'k'};
  Status sst = b->Send(data, **ep);
  ASSERT_TRUE(sst.ok()) << sst.message();
  EXPECT_EQ(peer.Recv(), "ok");
  EXPECT_EQ(le->SrcToString(), "0.0.0.0");
  b->Close().IgnoreError();
}

TEST(Bind, SetMark) {
  if (getuid() != 0) GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN";
  auto b = NewLinuxSocketBind({true, true});
  ASSERT_TRUE(b->SetMark(7).ok());  // nothing open: nothing to do
  auto o = b->Open(0);
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(b->SetMark(0x51).ok());
  b->Close().IgnoreError();
}

TEST(Bind, ReceiveReusesExclusiveEndpoint) {
  auto b = NewLinuxSocketBind({true, false});
  auto o = b->Open(0);
  ASSERT_TRUE(o.ok());
  Peer peer(false);
  std::vector<uint8_t> buf(64);
  RecvMessage m[1];
  m[0].buf = buf;
  peer.SendTo(o->port, "1");
  ASSERT_TRUE(RecvBatch(o->fns[0], m).ok());
  Endpoint* first = m[0].ep.get();
  peer.SendTo(o->port, "2");
  ASSERT_TRUE(RecvBatch(o->fns[0], m).ok());
  EXPECT_EQ(m[0].ep.get(), first);  // nobody else held it
  EndpointPtr kept = m[0].ep;       // now shared: the next datagram gets a fresh one
  peer.SendTo(o->port, "3");
  ASSERT_TRUE(RecvBatch(o->fns[0], m).ok());
  EXPECT_NE(m[0].ep.get(), kept.get());
  EXPECT_EQ(kept->DstToString(), peer.text());
  b->Close().IgnoreError();
}

}  // namespace
}  // namespace bm::net
