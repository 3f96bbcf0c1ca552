#include "common/fake_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/periodic_task.h"
#include "gtest/gtest.h"

namespace bm {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, RealClockWaitsForTheDeadlineOrASignal) {
  const Clock& c = Clock::Real();
  Mutex mu;
  CondVar cv;
  MutexLock l(&mu);
  const MonoTime before = c.Now();
  EXPECT_FALSE(c.WaitUntil(&cv, &mu, c.After(1ms)));
  EXPECT_GE(c.Now() - before, 1ms);
  // A deadline in the past returns at once; a huge one saturates.
  EXPECT_FALSE(c.WaitUntil(&cv, &mu, before));
  EXPECT_EQ(c.After(std::chrono::nanoseconds::max()), MonoTime::max());
}

TEST(FakeClockTest, TimeMovesOnlyWhenAdvanced) {
  FakeClock c(MonoTime(10s));
  EXPECT_EQ(c.Now(), MonoTime(10s));
  EXPECT_TRUE(c.Advance(1500ms));
  EXPECT_EQ(c.Now(), MonoTime(11500ms));
  EXPECT_TRUE(c.Advance(-5s));  // never backwards
  EXPECT_TRUE(c.AdvanceTo(MonoTime(1s)));
  EXPECT_EQ(c.Now(), MonoTime(11500ms));
  EXPECT_TRUE(c.AdvanceTo(MonoTime(12s)));
  EXPECT_EQ(c.Now(), MonoTime(12s));
}

// A loop on the fake clock runs once per interval the test advances, and
// Advance returns only after the run.
TEST(FakeClockTest, PeriodicTaskRunsAsTheClockAdvances) {
  FakeClock c;
  std::atomic<int> runs{0};
  auto task = PeriodicTask::Start(
      "fake", 10.0, [&](const StopToken&) { runs++; }, c);
  // The first run is immediate; then the loop waits on the clock.
  for (int i = 0; i < 5000 && c.Waiters() == 0; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(c.Waiters(), 1u);
  EXPECT_EQ(runs.load(), 1);
  ASSERT_TRUE(c.Advance(9999ms));
  EXPECT_EQ(runs.load(), 1);
  ASSERT_TRUE(c.Advance(1ms));
  EXPECT_EQ(runs.load(), 2);
  ASSERT_TRUE(c.Advance(25s));  // one run per wake-up, not one per interval passed
  EXPECT_EQ(runs.load(), 3);
  task->Stop();
  EXPECT_EQ(c.Waiters(), 0u);
}

// A woken thread that does not wait again (it ended) makes Advance report
// that the clock did not settle, after the bound it was given.
TEST(FakeClockTest, AdvanceReportsAThreadThatDoesNotWaitAgain) {
  FakeClock c;
  Mutex mu;
  CondVar cv;
  std::thread t([&] {
    MutexLock l(&mu);
    while (c.WaitUntil(&cv, &mu, c.After(1s))) {
    }
  });
  for (int i = 0; i < 5000 && c.Waiters() == 0; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(c.Waiters(), 1u);
  EXPECT_FALSE(c.Advance(1s, 50ms));
  t.join();
}

}  // namespace
}  // namespace bm
