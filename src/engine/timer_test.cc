#include "engine/timer.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/fake_clock.h"
#include "gtest/gtest.h"

namespace bm {
namespace {

using namespace std::chrono_literals;

// Timers on a fake clock fire exactly when the clock passes their
// deadline; re-arming moves the deadline, Del cancels.
TEST(TimerTest, FiresWhenTheClockPassesTheDeadline) {
  FakeClock clock;
  TimerService service(clock);
  std::atomic<int> fired{0};
  Timer t(&service, [&] { fired++; });
  for (int i = 0; i < 5000 && clock.Waiters() == 0; i++) std::this_thread::sleep_for(1ms);

  struct Step {
    enum { kMod, kDel, kAdvance } op;
    std::chrono::milliseconds d;
    int want_fired;
    bool want_pending;
  };
  const Step steps[] = {
      {Step::kMod, 300ms, 0, true},      {Step::kAdvance, 299ms, 0, true},
      {Step::kAdvance, 1ms, 1, false},   {Step::kAdvance, 1s, 1, false},  // one-shot
      {Step::kMod, 100ms, 1, true},      {Step::kMod, 500ms, 1, true},    // moved later
      {Step::kAdvance, 100ms, 1, true},  {Step::kAdvance, 400ms, 2, false},
      {Step::kMod, 100ms, 2, true},      {Step::kDel, 0ms, 2, false},
      {Step::kAdvance, 200ms, 2, false}, {Step::kDel, 0ms, 2, false},  // disarmed already
      {Step::kMod, 100ms, 2, true},      {Step::kAdvance, 100ms, 3, false},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << n++);
    switch (s.op) {
      case Step::kMod:
        t.Mod(s.d);
        break;
      case Step::kDel:
        t.Del();
        break;
      case Step::kAdvance:
        ASSERT_TRUE(clock.Advance(s.d));
        break;
    }
    EXPECT_EQ(fired.load(), s.want_fired);
    EXPECT_EQ(t.IsPending(), s.want_pending);
  }
}

// Per-packet callers arm, disarm and test one timer from several threads
// at once (receive and send paths); a disarmed timer is tested and
// disarmed without its lock.  Whatever the interleaving, the last call
// decides, and the thread sanitizer sees no race.
TEST(TimerTest, ConcurrentArmAndDisarmEndInTheLastCallsState) {
  TimerService service;
  std::atomic<int> fired{0};
  Timer t(&service, [&] { fired++; });
  constexpr int kRounds = 20000;
  std::thread armer([&] {
    for (int i = 0; i < kRounds; i++) {
      if (!t.IsPending()) t.Mod(1h);
    }
  });
  for (int i = 0; i < kRounds; i++) {
    t.Del();
    (void)t.IsPending();
  }
  armer.join();
  t.Mod(1h);
  EXPECT_TRUE(t.IsPending());
  t.Del();
  EXPECT_FALSE(t.IsPending());
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
}  // namespace bm
