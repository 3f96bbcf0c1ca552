/*
 * Pins the text forms and the limits of a 64-bit nanosecond duration and of an instant kept as
 * seconds plus a nanosecond fraction. The tables compare exact strings, while the arithmetic tests
 * push values over second boundaries and to the ends of int64_t. Results that cannot be
 * represented are expected to clamp or to come out as a fixed value.
 */
#include "common/gotime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bm {
namespace {

// Trailing zeros of a fraction are dropped, but smaller units stay once minutes appear, hence
// "2m0s". The int64_t minimum has its own row because it has no positive counterpart, so it cannot
// be printed by simply negating it first.
TEST(GoTimeTest, FormatDuration) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {1500 * kMicrosecond, "1.5ms"},
      {kMillisecond, "1ms"},
      {kSecond + 250 * kMillisecond, "1.25s"},
      {2 * kMinute, "2m0s"},
      {kHour + 2 * kMinute + 3500 * kMillisecond, "1h2m3.5s"},
      {kHour, "1h0m0s"},
      {-kSecond, "-1s"},
      {-1500 * kMicrosecond, "-1.5ms"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d;
}

TEST(GoTimeTest, SecondsToDurationTruncatesAndSaturates) {
  EXPECT_EQ(SecondsToDuration(0.5), 500 * kMillisecond);
  EXPECT_EQ(SecondsToDuration(30), 30 * kSecond);
  // 1.9 ns becomes 1 and -1.9 ns becomes -1: the fraction is cut toward zero, not rounded or
  // floored.
  EXPECT_EQ(SecondsToDuration(1e-9 * 1.9), 1);
  EXPECT_EQ(SecondsToDuration(-1e-9 * 1.9), -1);
  EXPECT_EQ(SecondsToDuration(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SecondsToDuration(-1e300), std::numeric_limits<int64_t>::min());
  // NaN has no integer value and converting it directly is undefined in C++, so a fixed result of
  // 0 is required.
  EXPECT_EQ(SecondsToDuration(std::nan("")), 0);
  EXPECT_EQ(FormatSeconds(99999), "27h46m39s");
}

TEST(GoTimeTest, FormatInstant) {
  Instant zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatInstant(zero), "0001-01-01 00:00:00 +0000 UTC");

  // 2009-11-10 23:00:00.1234 UTC.
  Instant t = Instant::FromUnix(1257894000, 123400000).UTC();
  EXPECT_EQ(FormatInstant(t), "2009-11-10 23:00:00.1234 +0000 UTC");
  EXPECT_EQ(t.UnixNano(), 1257894000123400000LL);

  // Fixed zones without a name print their offset twice.
  Instant east = Instant::InOffset(t.sec, 0, 5 * 3600 + 30 * 60);
  // The text is compared only if InOffset yields a fixed zone. 23:00 UTC plus 5 h 30 min lands on
  // the next day at 04:30.
  if (east.zone == Instant::Zone::kFixed) {
    EXPECT_EQ(FormatInstant(east), "2009-11-11 04:30:00 +0530 +0530");
  }
  Instant west = Instant::InOffset(t.sec, 5, -3600);
  if (west.zone == Instant::Zone::kFixed) {
    EXPECT_EQ(FormatInstant(west), "2009-11-10 22:00:00.000000005 -0100 -0100");
  }
  // Before the Unix epoch.
  EXPECT_EQ(FormatInstant(Instant::FromUnix(-1, 0).UTC()), "1969-12-31 23:59:59 +0000 UTC");
}

TEST(GoTimeTest, ArithmeticAcrossSecondBoundaries) {
  Instant a = Instant::FromUnix(100, 900000000);
  Instant b = a.Add(200 * kMillisecond);
  // 100.9 s plus 0.2 s carries into the seconds and gives 101.1 s.
  EXPECT_EQ(b.UnixNano(), 101100000000LL);
  EXPECT_EQ(b.Sub(a), 200 * kMillisecond);
  EXPECT_EQ(a.Sub(b), -200 * kMillisecond);
  Instant c = a.Add(-1 * kSecond - 950 * kMillisecond);
  // 100.9 s minus 1.95 s borrows from the seconds and gives 98.95 s.
  EXPECT_EQ(c.UnixNano(), 98950000000LL);
  EXPECT_TRUE(a.UTC().Equal(a));
}

// Instants decoded from the network can hold any 64-bit second count; they
// must print and compute without overflowing.
TEST(GoTimeTest, ExtremeInstantsDoNotOverflow) {
  for (int64_t sec : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    for (int32_t off : {0, 14 * 3600, -12 * 3600}) {
      Instant t = Instant::InOffset(sec, 999999999, off);
      EXPECT_FALSE(FormatInstant(t).empty());
      EXPECT_FALSE(FormatInstant(t.UTC()).empty());
      // The results are dropped on purpose: these calls only have to run at the limits.
      t.Add(std::numeric_limits<int64_t>::max());
      t.Add(std::numeric_limits<int64_t>::min());
      t.UnixNano();
      t.Sub(Instant{});
    }
  }
  // Nanosecond counts at the int64 limits, split into seconds and a
  // non-negative fraction.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // The fraction must stay non-negative, so negative counts round down to a whole second:
  // -9223372036.854775808 s is -9223372037 s plus 145224192 ns, and -1 ns is -1 s plus 999999999
  // ns.
  struct Case {
    int64_t sec, ns;
    int32_t want_nsec;
  } cases[] = {
      {0, kMin, 145224192},  // -9223372036.854775808 s
      {0, kMax, 854775807}, {kMin, kMin, 145224192}, {kMax, kMax, 854775807}, {0, -1, 999999999},
  };
  for (const Case& c : cases) {
    Instant t = Instant::FromUnix(c.sec, c.ns);
    EXPECT_EQ(t.nsec, c.want_nsec) << c.sec << " " << c.ns;
    EXPECT_FALSE(FormatInstant(t).empty());
  }
  EXPECT_EQ(Instant::FromUnixNano(kMin).UnixNano(), kMin);
  EXPECT_EQ(Instant::FromUnixNano(kMax).UnixNano(), kMax);
}

}  // namespace
}  // namespace bm
