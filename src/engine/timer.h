// One-shot timers whose expiry functions run on a shared service thread.
//
// A Timer is created stopped.  Mod(d) (re)arms it; Del() disarms it;
// DelSync() also waits for an expiry function that is already running.  When
// a timer fires the service takes the timer's running lock, checks under the
// modifying lock that it is still pending (a Del or Mod between the
// deadline and this check wins), clears the flag and runs the function.
//
// Expiry functions may arm and disarm other timers.  They must not call
// DelSync on their own timer.
//
// Deadlines are read from the service's Clock: a test that gives the
// service a FakeClock fires timers by advancing it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"

namespace bm {

class TimerService;

class Timer {
 public:
  using Fn = std::function<void()>;
  Timer(TimerService* service, Fn fn);
  ~Timer();  // disarms; waits for a running expiry function
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Mod(std::chrono::nanoseconds d);
  void Del();
  void DelSync();
  bool IsPending();

 private:
  friend class TimerService;
  struct State {
    Mutex running;
    RWMutex modifying ACQUIRED_AFTER(running);
    // Written under `modifying` (writer).  Read without it by IsPending,
    // and by Del, which has nothing to do when the timer is disarmed
    // already: the timers the receive path disarms per packet almost
    // always are.
    std::atomic<bool> pending{false};
    // When the timer is due.  Re-arming to a later time does not queue a
    // new entry: the queued one re-queues itself when it finds the deadline
    // moved, so a timer re-armed per packet costs no heap growth.
    MonoTime deadline GUARDED_BY(modifying);
    // The one queued entry that counts, if any; other entries are stale.
    bool queued GUARDED_BY(modifying) = false;
    MonoTime queued_when GUARDED_BY(modifying);
    Fn fn;
  };
  TimerService* service_;
  std::shared_ptr<State> st_;
};

// The thread that fires timers.  One per engine.
class TimerService {
 public:
  // `clock` must outlive the service.
  explicit TimerService(const Clock& clock = Clock::Real());
  ~TimerService();  // stops the thread; pending timers never fire
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

 private:
  friend class Timer;
  struct Entry {
    MonoTime when;
    std::shared_ptr<Timer::State> st;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Schedule(MonoTime when, std::shared_ptr<Timer::State> st);
  void Run();
  void Fire(const Entry& e);

  const Clock& clock_;
  // A leaf: taken under a timer's running and modifying locks (Fire).
  Mutex mu_ ACQUIRED_AFTER(Timer::State::modifying);
  CondVar cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace bm
