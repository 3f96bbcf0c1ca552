#include "engine/l2fib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace bm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock the test moves by hand.
struct FakeClock {
  MonoTime now{seconds(1000)};
  TimeSource fn() {
    return [this] { return now; };
  }
};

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
  FakeClock clock;
  L2FIB fib(clock.fn());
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
    clock.now += seconds(1);
    EXPECT_EQ(fib.Learn(s.mac, s.id), s.want) << MacKeyToString(s.mac) << " -> " << s.id;
    EXPECT_EQ(fib.Lookup(s.mac), s.id);
  }
  EXPECT_EQ(fib.Size(), 2u);
  EXPECT_EQ(fib.Lookup(0x020000000003), std::nullopt);
  for (const auto& [mac, entry] : fib.Snapshot()) {
    if (mac == a) {
      EXPECT_EQ(entry.Time, clock.now);  // last learnt at the final step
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
  FakeClock clock;
  L2FIB fib(clock.fn());
  fib.Learn(1, 10);  // t = 0
  clock.now += seconds(20);
  fib.Learn(2, 20);  // t = 20
  fib.Learn(3, 30);  // t = 20, then refreshed below
  clock.now += seconds(20);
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
  const MonoTime base = clock.now;
  for (const auto& c : cases) {
    clock.now = base + milliseconds(c.advance_ms);
    std::vector<std::pair<MacKey, Vertex>> deleted;
    fib.Expire(seconds(30), [&](MacKey m, Vertex v) { deleted.emplace_back(m, v); });
    for (const auto& [m, v] : deleted) EXPECT_EQ(v, m * 10) << "callback gets the entry's node";
    std::vector<MacKey> got;
    for (const auto& [m, e] : fib.Snapshot()) got.push_back(m);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.remaining) << "at +" << c.advance_ms << " ms";
  }
}

TEST(L2FIBTest, ExpirySwitch) {
  const struct {
    double seconds;
    bool enabled;
  } cases[] = {{-1, false}, {0, false}, {0.005, false}, {0.01, false}, {0.011, true}, {300, true}};
  for (const auto& c : cases) EXPECT_EQ(L2FIBExpiryEnabled(c.seconds), c.enabled) << c.seconds;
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

}  // namespace
}  // namespace bm
