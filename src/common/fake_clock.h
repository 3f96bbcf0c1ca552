// FakeClock: a Clock whose time moves only when a test says so.
//
// Objects built on a FakeClock (timer services, periodic tasks, tables,
// session ages) see Now() stand still between calls to Advance.  Advance
// moves the time on, wakes every thread waiting in WaitUntil (each checks
// its deadline against the new time) and returns once each of them waits
// again, i.e. once the timers and loops that came due have run.  What they started elsewhere (a
// packet on its way, work handed to another thread) may still be under way.
//
// A thread that stopped waiting less than kTransit (of real time) ago and
// has not waited again is taken to be on its way back (woken by its own
// signal, e.g. a timer armed meanwhile): Advance first waits for it, so
// that it sees the new time with its new deadline.  One that stays away
// longer is taken to be busy and is not waited for; one that ended is
// forgotten.
//
// A thread that waits on a FakeClock must not be destroyed while Advance
// runs on another thread (Advance takes the waiter's lock to wake it).
//
// Threads: every method is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <thread>

#include "common/clock.h"
#include "common/mutex.h"

namespace bm {

class FakeClock : public Clock {
 public:
  static constexpr std::chrono::seconds kTransit{1};

  // Starts at `start`, well away from zero so that "an hour ago" exists.
  explicit FakeClock(MonoTime start = MonoTime(std::chrono::hours(24)));
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  MonoTime Now() const override;
  bool WaitUntil(CondVar* cv, Mutex* mu, MonoTime deadline) const override REQUIRES(mu);

  // Moves the time on by `d` (not below zero) and lets what came due run.
  // False when some woken thread did not wait again within `settle` of
  // real time (it ended, or is still busy).
  bool Advance(std::chrono::nanoseconds d,
               std::chrono::milliseconds settle = std::chrono::seconds(10));

  // Advance up to `t` (nothing when it is not later than Now()).
  bool AdvanceTo(MonoTime t, std::chrono::milliseconds settle = std::chrono::seconds(10)) {
    return Advance(t - Now(), settle);
  }

  // Threads waiting on this clock right now.
  size_t Waiters() const;

 private:
  struct Waiter {
    CondVar* cv = nullptr;
    Mutex* mu = nullptr;
    MonoTime deadline;
    bool waiting = false;
    uint64_t waits = 0;                              // WaitUntil calls so far
    std::chrono::steady_clock::time_point returned;  // real time of the last return
  };

  // Waits (real time, until `give_up`) until no thread is on its way back
  // to waiting; false when one still is.
  bool WaitNoneInTransitLocked(std::chrono::steady_clock::time_point give_up) REQUIRES(mu_);

  // Tells the clocks a thread waited on that it ended.
  struct ThreadExit;
  void Forget(std::thread::id thread) const;

  mutable Mutex mu_;
  mutable CondVar changed_;  // a waiter started or stopped waiting
  MonoTime now_ GUARDED_BY(mu_);
  // Every living thread that waited on this clock.
  mutable std::map<std::thread::id, Waiter> waiters_ GUARDED_BY(mu_);
};

}  // namespace bm
