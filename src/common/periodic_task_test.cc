#include "common/periodic_task.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "gtest/gtest.h"

namespace bm {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

TEST(PeriodicTaskTest, WaitOfIntervals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {0, 0ns},
      {-1, 0ns},
      {std::nan(""), 0ns},
      {inf, 0ns},
      {-inf, 0ns},
      {1e-9, PeriodicTask::kMinInterval},  // raised to the floor
      {0.5, 500ms},
      {1e30, std::chrono::nanoseconds(static_cast<int64_t>(9.0e18))},  // saturates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeriodicTask::WaitOf(c.seconds), c.want) << c.seconds;
  }
}

TEST(PeriodicTaskTest, RunsAtOnceThenEveryIntervalUntilStopped) {
  std::atomic<int> runs{0};
  auto t = PeriodicTask::Start("t", 0.01, [&](const StopToken&) { runs++; });
  ASSERT_TRUE(t->running());
  ASSERT_TRUE(WaitFor([&] { return runs.load() >= 3; }));
  t->Stop();
  EXPECT_FALSE(t->running());
  int n = runs.load();
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(runs.load(), n);
  t->Stop();  // idempotent
}

// A long interval does not hold up Stop: the sleep ends at the request.
TEST(PeriodicTaskTest, StopWakesALongSleep) {
  std::atomic<int> runs{0};
  auto t = PeriodicTask::Start("t", 3600.0, [&](const StopToken&) { runs++; });
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
  auto before = std::chrono::steady_clock::now();
  t.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);  // bounded, not timed
  EXPECT_EQ(runs.load(), 1);
}

// Fixed intervals that are off start no thread at all.
TEST(PeriodicTaskTest, FixedIntervalOffIsInert) {
  for (double off : {0.0, -3.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::atomic<int> runs{0};
    auto t = PeriodicTask::Start("t", off, [&](const StopToken&) { runs++; });
    EXPECT_FALSE(t->running()) << off;
    t->Stop();
    EXPECT_EQ(runs.load(), 0) << off;
  }
}

// A changing interval that is off pauses the loop without spinning and
// resumes it when it becomes valid.
TEST(PeriodicTaskTest, IntervalTurnedOffPausesTheLoop) {
  std::atomic<double> interval{0};
  std::atomic<int> asked{0}, runs{0};
  auto t = PeriodicTask::Start(
      "t",
      [&] {
        asked++;
        return interval.load();
      },
      [&](const StopToken&) { runs++; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_LE(asked.load(), 2);  // one ask per kIdleRecheck, not a spin
  interval = 0.01;
  ASSERT_TRUE(WaitFor([&] { return runs.load() >= 2; }));
  interval = std::nan("");
  std::this_thread::sleep_for(30ms);
  int n = runs.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(runs.load(), n + 1);
}

// RunNow cuts a long wait short, and runs a paused loop once without
// resuming it.
TEST(PeriodicTaskTest, RunNowRunsAtOnce) {
  std::atomic<double> interval{3600};
  std::atomic<int> runs{0};
  auto t = PeriodicTask::Start(
      "t", [&] { return interval.load(); }, [&](const StopToken&) { runs++; });
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
  t->RunNow();
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 2; }));
  interval = 0;
  t->RunNow();  // may be served before the pause is seen
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 3; }));
  t->RunNow();  // served while paused
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 4);
  t->Stop();
  t->RunNow();  // no effect once stopped
  EXPECT_EQ(runs.load(), 4);
}

TEST(PeriodicTaskTest, FunctionSeesTheStopRequest) {
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> entered{false};
  auto t = PeriodicTask::Start("t", 1.0, [&](const StopToken& st) {
    entered = true;
    // Long work that checks its token.
    while (st.SleepFor(1ms)) {
    }
    saw_stop = st.stop_requested();
  });
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  t->Stop();
  EXPECT_TRUE(saw_stop.load());
}

TEST(StopTokenTest, SourceAndTokens) {
  StopToken never;
  EXPECT_FALSE(never.stop_requested());
  EXPECT_TRUE(never.SleepFor(1ms));
  StopSource src;
  StopToken tok = src.token();
  EXPECT_FALSE(tok.stop_requested());
  std::thread waiter([&] { EXPECT_FALSE(tok.SleepFor(3600s)); });
  src.RequestStop();
  waiter.join();
  EXPECT_TRUE(tok.stop_requested());
  EXPECT_TRUE(src.stop_requested());
  EXPECT_FALSE(tok.SleepFor(0ns));
  src.RequestStop();  // idempotent
}

}  // namespace
}  // namespace bm
