#include "engine/dup_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_clock.h"
#include "common/gotime.h"  // beside common/clock.h: the helpers must not clash
#include "engine/crc32c.h"

namespace bm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool Check(DupCache& c, const std::string& body, Vertex src = 1, uint8_t kind = 10) {
  return c.CheckNoDup(src, kind, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

TEST(DupCacheTest, SuppressesRepeatsWithinTimeout) {
  FakeClock clock(MonoTime(seconds(1000)));
  DupCache cache(seconds(10), clock);
  struct Step {
    int at_ms;  // since start
    std::string body;
    bool want_new;
  };
  const Step steps[] = {
      {0, "hello", true},      {1, "hello", false},  // same body again
      {1, "other", true},                            // different body
      {9000, "hello", false},                        // restarts the lifetime: now lives until 19 s
      {18999, "hello", false}, {29000, "hello", true},  // 10 s after the last arrival
      {29000, "", true},                                // an empty body is a body too
      {29001, "", false},
  };
  const MonoTime start = clock.Now();
  for (const auto& s : steps) {
    clock.AdvanceTo(start + milliseconds(s.at_ms));
    EXPECT_EQ(Check(cache, s.body), s.want_new) << "'" << s.body << "' at " << s.at_ms << " ms";
  }
}

TEST(DupCacheTest, ExactlyAtExpiryIsNew) {
  FakeClock clock(MonoTime(seconds(1000)));
  DupCache cache(seconds(5), clock);
  EXPECT_TRUE(Check(cache, "x"));
  clock.Advance(seconds(5) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(Check(cache, "x"));
  clock.Advance(seconds(5));
  EXPECT_TRUE(Check(cache, "x"));
}

TEST(DupCacheTest, NonPositiveTimeoutAcceptsEverything) {
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    DupCache cache(timeout);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(Check(cache, "same"));
    EXPECT_EQ(cache.Len(), 0u);
  }
}

// Expired keys are swept at most once per cooldown (one second) and the
// sweep keeps live keys.
TEST(DupCacheTest, SweepDropsExpiredKeys) {
  FakeClock clock(MonoTime(seconds(1000)));
  DupCache cache(seconds(2), clock);
  for (int i = 0; i < 100; i++) Check(cache, "old" + std::to_string(i));
  EXPECT_EQ(cache.Len(), 100u);
  clock.Advance(seconds(3));
  EXPECT_TRUE(Check(cache, "fresh"));  // sweeps the 100 expired keys
  EXPECT_EQ(cache.Len(), 1u);
  clock.Advance(milliseconds(500));
  EXPECT_TRUE(Check(cache, "fresh2"));
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_FALSE(Check(cache, "fresh"));
}

// Of many threads offering the same body at once, exactly one sees it new.
TEST(DupCacheTest, ConcurrentCheckAcceptsOnce) {
  DupCache cache(seconds(60));
  for (int round = 0; round < 50; round++) {
    const std::string body = "packet " + std::to_string(round);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        if (Check(cache, body)) accepted++;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(accepted.load(), 1) << body;
  }
}

TEST(FixedTimeCacheTest, GetSetExtendAndSweep) {
  FakeClock clock(MonoTime(seconds(1000)));
  FixedTimeCache<int, std::string> c(seconds(10), /*extend_on_get=*/false,
                                     /*clear_cooldown=*/std::chrono::nanoseconds(0), clock);
  c.Set(1, "one");
  c.Set(2, "two");
  clock.Advance(seconds(6));
  EXPECT_EQ(c.Get(1, /*extend=*/true), "one");  // now lives until 16 s
  EXPECT_EQ(c.Get(2, /*extend=*/false), "two");
  c.Set(3, "three");          // lives until 16 s
  clock.Advance(seconds(5));  // 11 s
  EXPECT_EQ(c.Get(1, false), "one");
  EXPECT_EQ(c.Get(2, false), std::nullopt);  // expired at 10 s
  EXPECT_EQ(c.Len(), 3u);                    // key 2 waits for a sweep
  c.ClearExpired();
  EXPECT_EQ(c.Len(), 2u);
  c.Set(1, "uno");            // existing key: new value, moves behind key 3
  clock.Advance(seconds(6));  // 17 s: key 3 expired, key 1 lives until 21 s
  c.ClearExpired();
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(c.Get(1, false), "uno");
}

// A body followed by its own CRC-32C (little-endian) leaves the same CRC
// whatever the body: the classic way to make two packets collide on an
// unkeyed checksum.
std::string WithOwnCrc(std::string body) {
  uint32_t c = Crc32c(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(c >> (8 * i)));
  return body;
}

TEST(DupCacheTest, CrcCollisionsAndOtherSourcesOrKindsAreDistinct) {
  const std::string a = WithOwnCrc("a genuine peer list"),
                    b = WithOwnCrc("crafted by someone else");
  ASSERT_EQ(Crc32c(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
            Crc32c(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  DupCache cache(seconds(60));
  EXPECT_TRUE(Check(cache, b));
  EXPECT_TRUE(Check(cache, a));  // not suppressed by the colliding body
  EXPECT_FALSE(Check(cache, a));
  EXPECT_TRUE(Check(cache, a, /*src=*/2));              // same body, another source
  EXPECT_TRUE(Check(cache, a, /*src=*/1, /*kind=*/8));  // same body, another kind
  EXPECT_FALSE(Check(cache, a, 2));
  // Two caches use different keys, yet each is consistent.
  DupCache other(seconds(60));
  EXPECT_TRUE(Check(other, a));
  EXPECT_FALSE(Check(other, a));
}

TEST(DupCacheTest, HoldsAtMostMaxItemsAndEvictsTheOldest) {
  FakeClock clock(MonoTime(seconds(1000)));
  DupCache cache(seconds(60), clock, /*max_items=*/3);
  for (const char* b : {"1", "2", "3", "4"}) EXPECT_TRUE(Check(cache, b));
  EXPECT_EQ(cache.Len(), 3u);
  EXPECT_TRUE(Check(cache, "1"));  // evicted to make room for "4"
  EXPECT_FALSE(Check(cache, "4"));
  for (int i = 0; i < 1000; ++i) Check(cache, std::to_string(100 + i));
  EXPECT_EQ(cache.Len(), 3u);
}

TEST(DupCacheTest, HugeTimeoutsDoNotOverflow) {
  for (auto timeout : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(INT64_MAX / 2),
                       SecondsToNanos(1e10), SecondsToNanos(1e300)}) {
    FakeClock clock(MonoTime(seconds(1000)));
    DupCache cache(timeout, clock);
    EXPECT_TRUE(Check(cache, "x"));
    clock.Advance(seconds(100000));
    EXPECT_FALSE(Check(cache, "x")) << timeout.count();
  }
}

// The engine's chrono helper and the text helpers' int64 one agree.
TEST(TimeHelpersTest, SecondsConversionsAgree) {
  for (double s : {0.0, 0.5, 1.25, 3600.0}) {  // (negative: zero here, signed there)
    EXPECT_EQ(SecondsToNanos(s).count(), SecondsToDuration(s)) << s;
  }
}

}  // namespace
}  // namespace bm
