#include "engine/l2fib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "common/fake_clock.h"
#include "engine/fwd_tables.h"

namespace bm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(MacKeyTest, PackingTextAndGroupBit) {
  const uint8_t unicast[6] = {0x02, 0xAB, 0x00, 0x10, 0xFE, 0x01};
  const uint8_t multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(MacKeyFromBytes(unicast), 0x02AB0010FE01ull);
  EXPECT_EQ(MacKeyToString(MacKeyFromBytes(unicast)), "02:ab:00:10:fe:01");
  EXPECT_EQ(MacKeyToString(MacKeyFromBytes(broadcast)), "ff:ff:ff:ff:ff:ff");
  EXPECT_FALSE(IsGroupMac(unicast));
  EXPECT_TRUE(IsGroupMac(multicast));
  EXPECT_TRUE(IsGroupMac(broadcast));
  EXPECT_TRUE(IsGroupMac(MacKeyFromBytes(multicast)));
  EXPECT_FALSE(IsGroupMac(MacKeyFromBytes(unicast)));
}

TEST(L2FIBTest, LearningSequence) {
  FakeClock clock(MonoTime(seconds(1000)));
  L2FIB fib(clock);
  const MacKey a = 0x020000000001, b = 0x020000000002;
  struct Step {
    MacKey mac;
    Vertex id;
    L2FIB::LearnResult want;
  };
  const Step steps[] = {
      {a, 1, L2FIB::LearnResult::kAdded},     {a, 1, L2FIB::LearnResult::kRefreshed},
      {b, 1, L2FIB::LearnResult::kAdded},     {a, 7, L2FIB::LearnResult::kUpdated},
      {a, 7, L2FIB::LearnResult::kRefreshed},
  };
  for (const auto& s : steps) {
    clock.Advance(seconds(1));
    EXPECT_EQ(fib.Learn(s.mac, s.id), s.want) << MacKeyToString(s.mac) << " -> " << s.id;
    EXPECT_EQ(fib.Lookup(s.mac), s.id);
  }
  EXPECT_EQ(fib.Size(), 2u);
  EXPECT_EQ(fib.Lookup(0x020000000003), std::nullopt);
  for (const auto& [mac, entry] : fib.Snapshot()) {
    if (mac == a) {
      EXPECT_EQ(entry.Time, clock.Now());  // last learnt at the final step
    }
  }
}

TEST(L2FIBTest, DestinationChoice) {
  L2FIB fib;
  const uint8_t known[6] = {0x02, 0, 0, 0, 0, 0x09};
  const uint8_t unknown[6] = {0x02, 0, 0, 0, 0, 0x0A};
  const uint8_t group[6] = {0x33, 0x33, 0, 0, 0, 0x01};
  fib.Learn(MacKeyFromBytes(known), 9);
  fib.Learn(MacKeyFromBytes(group), 9);  // never learnt in practice; still not used
  EXPECT_EQ(fib.Destination(known), 9);
  EXPECT_EQ(fib.Destination(unknown), NodeID_Broadcast);
  EXPECT_EQ(fib.Destination(group), NodeID_Broadcast);
}

TEST(L2FIBTest, ExpiryRemovesOnlyEntriesOlderThanTimeout) {
  FakeClock clock(MonoTime(seconds(1000)));
  L2FIB fib(clock);
  fib.Learn(1, 10);  // t = 0
  clock.Advance(seconds(20));
  fib.Learn(2, 20);  // t = 20
  fib.Learn(3, 30);  // t = 20, then refreshed below
  clock.Advance(seconds(20));
  fib.Learn(3, 30);  // refreshed at t = 40

  struct Case {
    int advance_ms;  // from t = 40
    std::vector<MacKey> remaining;
  };
  // Timeout 30 s: MAC 1 (seen 40 s ago) goes at once; MAC 2 stays while
  // exactly 30 s old and goes just after; MAC 3 lasts until t = 70.
  const Case cases[] = {
      {0, {2, 3}}, {10000, {2, 3}}, {10001, {3}}, {30000, {3}}, {30001, {}},
  };
  const MonoTime base = clock.Now();
  for (const auto& c : cases) {
    clock.AdvanceTo(base + milliseconds(c.advance_ms));
    std::vector<std::pair<MacKey, Vertex>> deleted;
    fib.Expire(seconds(30), [&](MacKey m, Vertex v) { deleted.emplace_back(m, v); });
    for (const auto& [m, v] : deleted) EXPECT_EQ(v, m * 10) << "callback gets the entry's node";
    std::vector<MacKey> got;
    for (const auto& [m, e] : fib.Snapshot()) got.push_back(m);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.remaining) << "at +" << c.advance_ms << " ms";
  }
}

// Readers, learners and the sweeper at once; meant for the sanitizer builds.
TEST(L2FIBTest, ConcurrentUse) {
  L2FIB fib;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; i++) {
        const MacKey mac = 0x020000000000ull + (i % 500);
        if (t % 2 == 0) {
          fib.Learn(mac, static_cast<Vertex>(t + 1));
        } else if (auto v = fib.Lookup(mac)) {
          EXPECT_TRUE(*v == 1 || *v == 3);
        }
      }
    });
  }
  std::thread sweeper([&] {
    while (!stop.load()) fib.Expire(std::chrono::nanoseconds(50000));
  });
  for (auto& th : threads) th.join();
  stop = true;
  sweeper.join();
  EXPECT_LE(fib.Size(), 500u);
}

TEST(L2FIBTest, BoundedInAllAndPerNode) {
  FakeClock clock(MonoTime(seconds(1000)));
  L2FIB fib(clock, /*max_entries=*/10, /*max_per_node=*/4);
  using R = L2FIB::LearnResult;
  // A flood of random MACs behind node 1 fills only node 1's share.
  for (MacKey m = 1; m <= 100; ++m) fib.Learn(0x020000000000ull + m, 1);
  EXPECT_EQ(fib.CountFor(1), 4u);
  EXPECT_EQ(fib.Size(), 4u);
  EXPECT_EQ(fib.Refused(), 96u);
  // Known MACs stay fresh.
  EXPECT_EQ(fib.Learn(0x020000000001ull, 1), R::kRefreshed);
  // Other nodes still learn until the total is reached.
  for (Vertex id : {2, 3}) {
    for (MacKey m = 1; m <= 3; ++m) {
      EXPECT_EQ(fib.Learn(0x040000000000ull * id + m, id), R::kAdded);
    }
  }
  EXPECT_EQ(fib.Learn(0x0A0000000001ull, 4), R::kRefused);  // 10 in all
  EXPECT_EQ(fib.Size(), 10u);
  // A MAC moving to a node at its limit is forgotten, not left behind.
  EXPECT_EQ(fib.Learn(0x080000000001ull, 1), R::kRefused);
  EXPECT_EQ(fib.Lookup(0x080000000001ull), std::nullopt);
  EXPECT_EQ(fib.CountFor(2), 2u);
  EXPECT_EQ(fib.Size(), 9u);
  // Moving to a node with room updates both counts.
  EXPECT_EQ(fib.Learn(0x0C0000000001ull, 2), R::kUpdated);
  EXPECT_EQ(fib.CountFor(2), 3u);
  EXPECT_EQ(fib.CountFor(3), 2u);
  // Expiry and removal give the places back.
  EXPECT_TRUE(fib.Remove(0x0C0000000001ull));
  EXPECT_EQ(fib.CountFor(2), 2u);
  clock.Advance(seconds(10));
  fib.Expire(seconds(5));
  EXPECT_EQ(fib.Size(), 0u);
  EXPECT_EQ(fib.CountFor(1), 0u);
  EXPECT_EQ(fib.Learn(0x020000000077ull, 1), R::kAdded);
}

TEST(L2FIBTest, ExpiryIsAlwaysFiniteAndPositive) {
  struct Case {
    double configured;
    double timeout_s, period_s;
    bool substituted;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.2, 0.2, 0.2, false},
      {30, 30, 30, false},
      {3600, 3600, 60, false},
      {1e10, L2FIBMaxTimeoutSec, 60, false},
      {0, L2FIBDefaultTimeoutSec, 60, true},
      {0.01, L2FIBDefaultTimeoutSec, 60, true},
      {-5, L2FIBDefaultTimeoutSec, 60, true},
      {nan, L2FIBDefaultTimeoutSec, 60, true},
      {inf, L2FIBDefaultTimeoutSec, 60, true},
      {-inf, L2FIBDefaultTimeoutSec, 60, true},
  };
  for (const Case& c : cases) {
    L2FIBExpiryPlan p = PlanL2FIBExpiry(c.configured);
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(p.timeout).count(), c.timeout_s) << c.configured;
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(p.period).count(), c.period_s) << c.configured;
    EXPECT_EQ(p.substituted, c.substituted) << c.configured;
  }
}

}  // namespace
}  // namespace bm
