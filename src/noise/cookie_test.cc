#include "noise/cookie.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/fake_clock.h"
#include "noise/noise_testutil.h"
#include "noise/ratelimiter.h"
#include "noise/under_load.h"

namespace bm {
namespace {

const uint8_t kSrcA[] = {192, 0, 2, 1, 0x1f, 0x90};
const uint8_t kSrcB[] = {192, 0, 2, 2, 0x1f, 0x90};

// A marshalled initiation from `from` to `to`, MACs filled by `gen`.
std::vector<uint8_t> Initiation(TestNode& from, const std::shared_ptr<NoisePeer>& to,
                                CookieGenerator& gen) {
  auto m = from.dev.CreateMessageInitiation(to);
  std::vector<uint8_t> w(MessageInitiation::kSize);
  m->Marshal(w.data());
  gen.AddMacs(w.data(), w.size());
  return w;
}

TEST(CookieTest, Mac1BindsTheReceiverKey) {
  TestNode a("A"), b("B"), c("C");
  a.UseSteppingClocks();
  auto ab = a.AddPeer(b);
  auto msg = Initiation(a, ab, ab->cookieGenerator);
  EXPECT_TRUE(b.dev.cookieChecker.CheckMAC1(msg.data(), msg.size()));
  EXPECT_FALSE(c.dev.cookieChecker.CheckMAC1(msg.data(), msg.size()));
  // No cookie held: MAC2 is left zero.
  for (size_t i = msg.size() - 16; i < msg.size(); i++) ASSERT_EQ(msg[i], 0);
  msg[10] ^= 1;
  EXPECT_FALSE(b.dev.cookieChecker.CheckMAC1(msg.data(), msg.size()));

  // Responses carry the MACs at the same place relative to their end.
  uint8_t resp[MessageResponse::kSize] = {1};
  CookieGenerator toB;
  toB.Init(b.pub);
  toB.AddMacs(resp, sizeof(resp));
  EXPECT_TRUE(b.dev.cookieChecker.CheckMAC1(resp, sizeof(resp)));
}

TEST(CookieTest, RoundTripAndBinding) {
  FakeClock clk(MonoTime(std::chrono::hours(1)));
  TestNode a("A"), b("B");
  a.UseSteppingClocks();
  auto ab = a.AddPeer(b);
  CookieGenerator gen(clk);
  gen.Init(b.pub);
  CookieChecker checker(clk);
  checker.Init(b.pub);

  // A reply before anything was sent is not accepted.
  MessageCookieReply early;
  EXPECT_FALSE(gen.ConsumeReply(early));

  auto m1 = Initiation(a, ab, gen);
  // The secret starts stale, so no MAC2 validates yet.
  EXPECT_FALSE(checker.CheckMAC2(m1.data(), m1.size(), kSrcA, sizeof(kSrcA)));

  uint32_t sender = GetLE32(m1.data() + 1);
  auto reply = checker.CreateReply(m1.data(), m1.size(), sender, kSrcA, sizeof(kSrcA));
  ASSERT_TRUE(reply.ok());
  uint8_t wire[MessageCookieReply::kSize];
  reply->Marshal(wire);
  MessageCookieReply decoded;
  ASSERT_TRUE(MessageCookieReply::Unmarshal(wire, sizeof(wire), &decoded));
  EXPECT_EQ(decoded.receiver, sender);

  // A reply made by another node (other encryption key) does not open.
  TestNode c("C");
  auto foreign = c.dev.cookieChecker.CreateReply(m1.data(), m1.size(), sender, kSrcA, 6);
  EXPECT_FALSE(gen.ConsumeReply(*foreign));
  // Tampered reply.
  MessageCookieReply bad = decoded;
  bad.cookie[0] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(bad));
  ASSERT_TRUE(gen.ConsumeReply(decoded));

  clk.Advance(std::chrono::seconds(5));
  auto m2 = Initiation(a, ab, gen);
  EXPECT_TRUE(checker.CheckMAC1(m2.data(), m2.size()));
  EXPECT_TRUE(checker.CheckMAC2(m2.data(), m2.size(), kSrcA, sizeof(kSrcA)));
  EXPECT_FALSE(checker.CheckMAC2(m2.data(), m2.size(), kSrcB, sizeof(kSrcB)))
      << "cookie is bound to the address";

  // After a newer message was sent, a reply to the older one no longer opens.
  auto m3 = Initiation(a, ab, gen);
  EXPECT_FALSE(gen.ConsumeReply(decoded));

  // The generator stops using a cookie older than 120 s ...
  clk.Advance(std::chrono::seconds(121));
  auto m4 = Initiation(a, ab, gen);
  for (size_t i = m4.size() - 16; i < m4.size(); i++) ASSERT_EQ(m4[i], 0);
  // ... and the checker's secret expires too; the next reply renews it,
  // which invalidates cookies handed out before.
  EXPECT_FALSE(checker.CheckMAC2(m2.data(), m2.size(), kSrcA, sizeof(kSrcA)));
  auto reply2 = checker.CreateReply(m4.data(), m4.size(), 1, kSrcA, sizeof(kSrcA));
  EXPECT_FALSE(checker.CheckMAC2(m2.data(), m2.size(), kSrcA, sizeof(kSrcA)));
  ASSERT_TRUE(gen.ConsumeReply(*reply2));
  auto m5 = Initiation(a, ab, gen);
  EXPECT_TRUE(checker.CheckMAC2(m5.data(), m5.size(), kSrcA, sizeof(kSrcA)));
}

TEST(RatelimiterTest, BurstThenSteadyRateWithFrozenClock) {
  FakeClock clock(MonoTime(std::chrono::seconds(1000)));
  Ratelimiter rl(clock);
  const uint8_t ip[4] = {10, 0, 0, 1};
  for (int i = 1; i <= 4; i++) EXPECT_TRUE(rl.Allow(ip, 4)) << "message " << i;
  EXPECT_FALSE(rl.Allow(ip, 4)) << "message 5 has exactly one cost of credit, not more";
  for (int step = 0; step < 3; step++) {
    clock.Advance(std::chrono::nanoseconds(Ratelimiter::kPacketCost));
    EXPECT_TRUE(rl.Allow(ip, 4)) << "step " << step;
    EXPECT_FALSE(rl.Allow(ip, 4)) << "step " << step;
  }
  // A long pause refills only up to the burst.
  clock.Advance(std::chrono::seconds(60));
  int allowed = 0;
  for (int i = 0; i < 20; i++) allowed += rl.Allow(ip, 4);
  EXPECT_EQ(allowed, 4);
}

TEST(RatelimiterTest, AddressesAndCleanup) {
  FakeClock clock(MonoTime(std::chrono::seconds(5)));
  Ratelimiter rl(clock);
  const uint8_t v4[4] = {10, 0, 0, 2};
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const uint8_t other[4] = {10, 0, 0, 3};
  for (int i = 0; i < 2; i++) EXPECT_TRUE(rl.Allow(v4, 4));
  // The IPv4-mapped form shares the IPv4 entry.
  EXPECT_TRUE(rl.Allow(mapped, 16));
  EXPECT_TRUE(rl.Allow(mapped, 16));
  EXPECT_FALSE(rl.Allow(v4, 4));
  EXPECT_TRUE(rl.Allow(v6, 16));
  EXPECT_TRUE(rl.Allow(other, 4));
  EXPECT_FALSE(rl.Allow(v4, 3));
  EXPECT_EQ(rl.Size(), 3u);

  clock.Advance(std::chrono::seconds(1));  // exactly 1 s idle: kept
  EXPECT_FALSE(rl.Cleanup());
  EXPECT_EQ(rl.Size(), 3u);
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(rl.Cleanup());
  EXPECT_EQ(rl.Size(), 0u);
  // Seen again after more than a second: a fresh entry with a full burst.
  for (int i = 0; i < 4; i++) EXPECT_TRUE(rl.Allow(v4, 4));
  EXPECT_FALSE(rl.Allow(v4, 4));
}

TEST(RatelimiterTest, IPv6CountsPerSlash64) {
  FakeClock clock(MonoTime(std::chrono::seconds(5)));
  Ratelimiter rl(clock);
  // Four addresses of one /64 share one bucket of 4 messages.
  uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0};
  for (int i = 0; i < 4; i++) {
    a[15] = static_cast<uint8_t>(i + 1);
    a[9] = static_cast<uint8_t>(i * 37);
    EXPECT_TRUE(rl.Allow(a, 16)) << i;
  }
  a[15] = 99;
  EXPECT_FALSE(rl.Allow(a, 16));
  // The neighbouring /64 has its own.
  a[7] = 1;
  EXPECT_TRUE(rl.Allow(a, 16));
  EXPECT_EQ(rl.Size(), 2u);
}

TEST(RatelimiterTest, CleanupThreadRemovesIdleEntries) {
  FakeClock clock(MonoTime(std::chrono::seconds(1)));
  Ratelimiter rl(clock);
  rl.Init();
  // The thread waits on the clock before the test moves it.
  for (int i = 0; i < 5000 && clock.Waiters() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(clock.Waiters(), 1u);
  const uint8_t ip[4] = {10, 0, 0, 9};
  EXPECT_TRUE(rl.Allow(ip, 4));
  // The thread starts ticking once a second when woken by the new entry
  // (maybe only as the clock moves on) and removes it once idle.
  for (int i = 0; i < 3 && rl.Size() != 0; i++) ASSERT_TRUE(clock.Advance(std::chrono::seconds(2)));
  EXPECT_EQ(rl.Size(), 0u);
  // It wakes up again for a new entry after having gone idle.
  EXPECT_TRUE(rl.Allow(ip, 4));
  for (int i = 0; i < 3 && rl.Size() != 0; i++) ASSERT_TRUE(clock.Advance(std::chrono::seconds(2)));
  EXPECT_EQ(rl.Size(), 0u);
  rl.Close();
  rl.Close();  // idempotent
}

TEST(UnderLoadTest, OneSecondAfterTheQueueWasFull) {
  UnderLoadTracker t;
  const int64_t s = 1000000000;
  EXPECT_FALSE(t.IsUnderLoad(127, 10 * s));
  EXPECT_TRUE(t.IsUnderLoad(128, 10 * s));
  EXPECT_TRUE(t.IsUnderLoad(0, 10 * s + s - 1));
  EXPECT_FALSE(t.IsUnderLoad(0, 11 * s));
}

}  // namespace
}  // namespace bm
