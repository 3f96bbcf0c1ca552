#include "noise/reply_limiter.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace bm {
namespace {

constexpr int64_t kMs = 1000000;
constexpr uint64_t kKey = 0x0123456789abcdefULL;

// A clock the test sets by hand, also backwards (callers on several
// threads may read the time in any order).
struct HandClock : Clock {
  int64_t now = 1000 * kMs;
  MonoTime Now() const override { return MonoTime(std::chrono::nanoseconds(now)); }
  // Nothing waits on it here.
  bool WaitUntil(CondVar* cv, Mutex* mu, MonoTime) const override REQUIRES(mu) {
    cv->Wait(mu);
    return true;
  }
};

std::array<uint8_t, 4> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

int AllowN(CookieReplyLimiter& l, const uint8_t* ip, size_t len, int n) {
  int ok = 0;
  for (int i = 0; i < n; i++) ok += l.Allow(ip, len);
  return ok;
}

TEST(CookieReplyLimiter, OnePrefixGetsItsBurstThenItsRate) {
  HandClock c;
  CookieReplyLimiter l(c, kKey);
  auto ip = V4(192, 0, 2, 1);
  EXPECT_EQ(AllowN(l, ip.data(), 4, 100), CookieReplyLimiter::kPerPrefixBurst);
  c.now += 1000 * kMs;  // one second refills the rate, no more than the burst
  EXPECT_EQ(AllowN(l, ip.data(), 4, 100), CookieReplyLimiter::kPerPrefixPerSecond);
  c.now += 1000 * kMs / CookieReplyLimiter::kPerPrefixPerSecond;
  EXPECT_EQ(AllowN(l, ip.data(), 4, 100), 1);
  c.now += 3600 * 1000 * kMs;  // a long pause gives the burst back, not more
  EXPECT_EQ(AllowN(l, ip.data(), 4, 100), CookieReplyLimiter::kPerPrefixBurst);
}

TEST(CookieReplyLimiter, PrefixesAreSharedAndSeparate) {
  HandClock c;
  CookieReplyLimiter l(c, kKey);
  const auto a = V4(192, 0, 2, 1), same24 = V4(192, 0, 2, 200), other = V4(198, 51, 100, 1);
  ASSERT_NE(l.SlotOf(a.data(), 4), l.SlotOf(other.data(), 4));
  EXPECT_EQ(l.SlotOf(a.data(), 4), l.SlotOf(same24.data(), 4));
  EXPECT_EQ(AllowN(l, a.data(), 4, 100), CookieReplyLimiter::kPerPrefixBurst);
  EXPECT_FALSE(l.Allow(same24.data(), 4));  // the same /24
  EXPECT_TRUE(l.Allow(other.data(), 4));

  // IPv6 counts per /64, and an IPv4-mapped address as its IPv4 address.
  uint8_t v6a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t v6b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0xff, 0xff, 0, 0, 0, 0, 0, 2};
  uint8_t v6c[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  EXPECT_EQ(l.SlotOf(v6a, 16), l.SlotOf(v6b, 16));
  EXPECT_NE(l.SlotOf(v6a, 16), l.SlotOf(v6c, 16));
  EXPECT_EQ(l.SlotOf(mapped, 16), l.SlotOf(a.data(), 4));
  EXPECT_FALSE(l.Allow(mapped, 16));
}

TEST(CookieReplyLimiter, RefusesOtherAddressLengths) {
  CookieReplyLimiter l(Clock::Real(), kKey);
  uint8_t ip[16] = {};
  for (size_t len : {0, 1, 3, 5, 8, 15, 17}) EXPECT_FALSE(l.Allow(ip, len)) << len;
  EXPECT_FALSE(l.Allow(nullptr, 4));
  EXPECT_TRUE(l.Allow(ip, 4));
}

// A flood from 65,536 spoofed sources (256 /24 prefixes) gets at most the
// node's burst in the first instant and the node's rate after that.
TEST(CookieReplyLimiter, SpoofedFloodIsCappedForTheWholeNode) {
  HandClock c;
  CookieReplyLimiter l(c, kKey);
  int sent = 0;
  for (int i = 0; i < 65536; i++) {
    auto ip = V4(10, 77, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
    sent += l.Allow(ip.data(), 4);
  }
  EXPECT_LE(sent, CookieReplyLimiter::kGlobalBurst);
  // Ten seconds at 100,000 initiations per second.
  sent = 0;
  for (int ms = 0; ms < 10000; ms++) {
    c.now += kMs;
    for (int j = 0; j < 100; j++) {
      int i = ms * 100 + j;
      auto ip = V4(10, 77, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
      sent += l.Allow(ip.data(), 4);
    }
  }
  EXPECT_LE(sent, 10 * CookieReplyLimiter::kGlobalPerSecond + 1);
  EXPECT_GE(sent, 9 * CookieReplyLimiter::kGlobalPerSecond);
}

// A prefix over its own rate takes nothing from the other prefixes.
TEST(CookieReplyLimiter, OneLoudPrefixDoesNotStarveOthers) {
  HandClock c;
  CookieReplyLimiter l(c, kKey);
  auto loud = V4(203, 0, 113, 9), quiet = V4(192, 0, 2, 1);
  ASSERT_NE(l.SlotOf(loud.data(), 4), l.SlotOf(quiet.data(), 4));
  for (int ms = 0; ms < 5000; ms++) {
    c.now += kMs;
    AllowN(l, loud.data(), 4, 1000);
  }
  EXPECT_TRUE(l.Allow(quiet.data(), 4));
}

// Callers on several threads may read the time in any order: an older
// time than the bucket's last use adds no credit (it once refilled the
// bucket whole, which let a flood through uncapped).
TEST(CookieReplyLimiter, OlderTimeAddsNoCredit) {
  HandClock c;
  CookieReplyLimiter l(c, kKey);
  auto ip = V4(192, 0, 2, 1);
  EXPECT_EQ(AllowN(l, ip.data(), 4, 100), CookieReplyLimiter::kPerPrefixBurst);
  c.now -= 10 * kMs;
  EXPECT_FALSE(l.Allow(ip.data(), 4));
  c.now += 10 * kMs + 1000 * kMs / CookieReplyLimiter::kPerPrefixPerSecond;
  EXPECT_TRUE(l.Allow(ip.data(), 4));
  EXPECT_FALSE(l.Allow(ip.data(), 4));
}

// Many threads at once, as the handshake workers call it, on the real
// clock: over about a second no more than the burst plus the rate.
TEST(CookieReplyLimiter, ConcurrentCallersStayUnderTheNodeCap) {
  CookieReplyLimiter l;
  std::atomic<int> sent{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; t++) {
    workers.emplace_back([&, t] {
      for (uint32_t i = t; std::chrono::steady_clock::now() < end; i += 8) {
        auto ip = V4(10, 77, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
        if (l.Allow(ip.data(), 4)) sent.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  // The node's burst plus at most a second of its rate (a slow machine may
  // overrun the half second).
  EXPECT_LE(sent.load(), CookieReplyLimiter::kGlobalBurst + CookieReplyLimiter::kGlobalPerSecond);
}

}  // namespace
}  // namespace bm
