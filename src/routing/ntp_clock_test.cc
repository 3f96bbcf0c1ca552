#include "routing/ntp_clock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

namespace bm {
namespace {

constexpr Duration ms = kMillisecond;

TEST(NtpAverage, DropsExtremesAndTruncates) {
  struct Case {
    std::vector<Duration> in;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {{3 * ms, -1 * ms, 10 * ms, 2 * ms}, 2500 * kMicrosecond},  // extremes dropped
      {{3 * ms, -1 * ms}, 1 * ms},                                // two servers: plain mean
      {{7 * ms}, 7 * ms},
      {{}, std::nullopt},
      {{1, 2}, 1},     // 1.5 ns truncated toward zero
      {{-1, -2}, -1},  // ... also for negatives
      {{5, 1, 100, -100, 3}, 3},
      // Far-off servers must not overflow the sum.
      {{INT64_MAX / 2, INT64_MAX / 2, INT64_MAX / 2}, INT64_MAX / 2},
  };
  for (const Case& c : cases) EXPECT_EQ(NtpClock::AverageOffsets(c.in), c.want);
}

// Answers from a table; records which servers were asked.
struct FakeServers {
  std::mutex mu;
  std::map<std::string, Result<SntpResult>> answers;
  std::vector<std::string> asked;

  SntpQueryFn fn() {
    return [this](const std::string& name, Duration) -> Result<SntpResult> {
      std::lock_guard<std::mutex> l(mu);
      asked.push_back(name);
      auto it = answers.find(name);
      if (it == answers.end()) return Status::Timeout("i/o timeout");
      return it->second;
    };
  }
  std::vector<std::string> TakeAsked() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out = std::move(asked);
    asked.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
};

NTPInfo Info(std::vector<std::string> servers, int64_t max_use) {
  NTPInfo info;
  info.UseNTP = true;
  info.Servers = std::move(servers);
  info.MaxServerUse = max_use;
  info.SyncTimeInterval = 3600;  // the loop's first pass runs at once, then sleeps
  info.NTPTimeout = 1;
  return info;
}

TEST(NtpClockRanking, PeriodicPassesAskTheFastestServers) {
  FakeServers fake;
  fake.answers.emplace("A", SntpResult{4 * ms, 30 * ms});
  fake.answers.emplace("C", SntpResult{2 * ms, 10 * ms});
  NtpClock clock(Info({"A", "B", "C"}, 2), false, fake.fn());
  clock.InitNTP(/*start_loop=*/false);  // first pass: everyone
  clock.SyncTimeMultiple(2);            // what the loop does next

  EXPECT_EQ(clock.ServerOrder(), (std::vector<std::string>{"C", "A", "B"}));
  std::vector<std::string> asked = fake.TakeAsked();
  EXPECT_EQ(asked, (std::vector<std::string>{"A", "A", "B", "C", "C"}));
  EXPECT_EQ(clock.offset(), 3 * ms);

  // B answers now but is not asked again while two servers have answers.
  fake.answers.emplace("B", SntpResult{100 * ms, 1 * ms});
  clock.SyncTimeMultiple(2);
  EXPECT_EQ(fake.TakeAsked(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(clock.offset(), 3 * ms);
}

TEST(NtpClockRanking, NoAnswerKeepsOffsetAndLaterFailuresRankLast) {
  FakeServers fake;
  fake.answers.emplace("good", SntpResult{8 * ms, 5 * ms});
  NtpClock clock(Info({"x", "good", "y"}, 3), false, fake.fn());
  clock.InitNTP(/*start_loop=*/false);
  EXPECT_EQ(clock.offset(), 8 * ms);
  EXPECT_EQ(clock.ServerOrder()[0], "good");

  fake.answers.clear();
  clock.SyncTimeMultiple(1);  // only "good" is asked, and fails
  EXPECT_EQ(clock.offset(), 8 * ms);
  // It failed after x and y did, so it now ranks behind them.
  EXPECT_EQ(clock.ServerOrder().back(), "good");
}

TEST(NtpClockRanking, DisabledOrEmptyMeansSystemClock) {
  FakeServers fake;
  fake.answers.emplace("A", SntpResult{1000 * ms, 1 * ms});
  NTPInfo off = Info({"A"}, 1);
  off.UseNTP = false;
  for (const NTPInfo& info : {off, Info({}, 1)}) {
    NtpClock clock(info, false, fake.fn());
    clock.InitNTP();
    EXPECT_FALSE(clock.enabled());
    EXPECT_EQ(clock.offset(), 0);
    auto diff = clock.GetCurrentTime() - std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(diff), std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(fake.TakeAsked().empty());
}

// A UDP port on loopback that nobody else uses at this moment.
int FreeUdpPort(int* keep_fd = nullptr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (keep_fd) {
    *keep_fd = fd;
  } else {
    close(fd);
  }
  return ntohs(a.sin_port);
}

// A minimal SNTP server on a free loopback port, answering every client
// request with this host's clock (stratum 10).  The test owns it: no NTP
// daemon and no host time service is involved.
class LoopbackSntpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    port_ = FreeUdpPort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    timeval tv{0, 100 * 1000};  // lets the loop see `stop_`
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    server_ = "127.0.0.1:" + std::to_string(port_);
    thread_ = std::thread([this] { Serve(); });
  }

  void TearDown() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

  // NTP time stamp of the real-time clock: seconds since 1900, 32.32 bits.
  static void PutNow(uint8_t* p) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint32_t sec = htonl(static_cast<uint32_t>(ts.tv_sec + 2208988800LL));
    uint32_t frac =
        htonl(static_cast<uint32_t>((static_cast<uint64_t>(ts.tv_nsec) << 32) / 1000000000ULL));
    std::memcpy(p, &sec, 4);
    std::memcpy(p + 4, &frac, 4);
  }

  void Serve() {
    while (!stop_) {
      uint8_t req[128];
      sockaddr_storage from{};
      socklen_t flen = sizeof(from);
      ssize_t n = recvfrom(fd_, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 48 || (req[0] & 7) != 3) continue;  // timeouts and anything but a client request
      uint8_t resp[48] = {};
      PutNow(resp + 32);                    // receive time
      resp[0] = (0 << 6) | (4 << 3) | 4;    // no leap warning, version 4, server
      resp[1] = 10;                         // stratum
      std::memcpy(resp + 12, "LOCL", 4);    // reference id
      PutNow(resp + 16);                    // reference time
      std::memcpy(resp + 24, req + 40, 8);  // originate = the client's transmit time
      PutNow(resp + 40);                    // transmit time
      sendto(fd_, resp, sizeof(resp), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::string server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(LoopbackSntpServer, QueryGivesSmallOffsetAndRoundTrip) {
  for (const std::string& name : {server_, "[::ffff:127.0.0.1]:" + std::to_string(port_)}) {
    Result<SntpResult> r = SntpQuery(name, kSecond);
    if (name[0] == '[' && !r.ok()) continue;  // hosts without IPv6 mapping support
    ASSERT_TRUE(r.ok()) << name << ": " << r.status().message();
    // Same host clock on both sides.
    EXPECT_LT(std::abs(r->clock_offset), 50 * ms) << name;
    EXPECT_GE(r->rtt, 0);
    EXPECT_LT(r->rtt, 500 * ms);
  }
}

TEST_F(LoopbackSntpServer, ClockUsesAnsweringServerAndRanksSilentOneLast) {
  int silent_fd;
  int silent = FreeUdpPort(&silent_fd);  // bound, never answers
  NTPInfo info = Info({"127.0.0.1:" + std::to_string(silent), server_}, 2);
  info.NTPTimeout = 0.3;
  NtpClock clock(info, false);
  auto start = std::chrono::steady_clock::now();
  clock.InitNTP();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  clock.Stop();
  close(silent_fd);
  EXPECT_EQ(clock.ServerOrder()[0], server_);
  EXPECT_LT(std::abs(clock.offset()), 50 * ms);
}

TEST(SntpQueryErrors, SilentPortTimesOutAndBadNamesFail) {
  int fd;
  int port = FreeUdpPort(&fd);
  auto start = std::chrono::steady_clock::now();
  Result<SntpResult> r = SntpQuery("127.0.0.1:" + std::to_string(port), 200 * ms);
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Status::Code::kTimeout);
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(2));

  for (const char* bad : {"", "[::1", "[::1]x", "host:", ":123"}) {
    EXPECT_FALSE(SntpQuery(bad, 100 * ms).ok()) << bad;
  }
}

}  // namespace
}  // namespace bm
