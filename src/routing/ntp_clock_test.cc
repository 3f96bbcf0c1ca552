#include "routing/ntp_clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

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

// chronyd serving its own clock on loopback, never touching the host clock.
class ChronyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/chronyd", X_OK) != 0) GTEST_SKIP() << "chronyd not installed";
    char tmpl[] = "/tmp/bm-chrony-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = FreeUdpPort();
    std::string conf = dir_ + "/chrony.conf";
    std::ofstream(conf) << "port " << port_ << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\n"
                        << "local stratum 10\ncmdport 0\npidfile " << dir_ << "/chronyd.pid\n"
                        << "driftfile " << dir_ << "/drift\n";
    std::string log = dir_ + "/chronyd.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {"chronyd", "-d", "-x", "-u", "root", "-f", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, "/usr/sbin/chronyd", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
    server_ = "127.0.0.1:" + std::to_string(port_);
    // Wait (bounded) until it answers.
    for (int i = 0; i < 50; i++) {
      if (SntpQuery(server_, 100 * ms).ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "chronyd did not answer on " << server_;
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string server_;
};

TEST_F(ChronyServer, QueryGivesSmallOffsetAndRoundTrip) {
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

TEST_F(ChronyServer, ClockUsesAnsweringServerAndRanksSilentOneLast) {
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
