#include "common/fake_clock.h"

#include <algorithm>
#include <vector>

namespace bm {

// One per thread that waited on a FakeClock; destroyed when the thread
// ends.  The clocks outlive the threads that wait on them (the objects
// those threads belong to must not outlive their clock).
struct FakeClock::ThreadExit {
  std::vector<const FakeClock*> clocks;
  ~ThreadExit() {
    for (const FakeClock* c : clocks) c->Forget(std::this_thread::get_id());
  }
};

FakeClock::FakeClock(MonoTime start) : now_(start) {}

void FakeClock::Forget(std::thread::id thread) const {
  {
    MutexLock l(&mu_);
    waiters_.erase(thread);
  }
  changed_.SignalAll();
}

MonoTime FakeClock::Now() const {
  MutexLock l(&mu_);
  return now_;
}

bool FakeClock::WaitUntil(CondVar* cv, Mutex* mu, MonoTime deadline) const {
  const std::thread::id self = std::this_thread::get_id();
  {
    MutexLock l(&mu_);
    if (now_ >= deadline) return false;
    if (waiters_.find(self) == waiters_.end()) {
      thread_local ThreadExit exit;
      exit.clocks.push_back(this);
    }
    Waiter& w = waiters_[self];
    w.cv = cv;
    w.mu = mu;
    w.deadline = deadline;
    w.waiting = true;
    w.waits++;
  }
  changed_.SignalAll();
  // `mu` stays held from the deadline check until the wait releases it, and
  // Advance takes `mu` after moving the time: no wake-up is lost.
  cv->Wait(mu);
  bool before_deadline;
  {
    MutexLock l(&mu_);
    Waiter& w = waiters_[self];
    w.waiting = false;
    w.returned = std::chrono::steady_clock::now();
    before_deadline = now_ < deadline;
  }
  changed_.SignalAll();
  return before_deadline;
}

bool FakeClock::Advance(std::chrono::nanoseconds d, std::chrono::milliseconds settle) {
  struct Due {
    std::thread::id thread;
    CondVar* cv;
    Mutex* mu;
    uint64_t waits;
  };
  std::vector<Due> due;
  const auto give_up = std::chrono::steady_clock::now() + settle;
  {
    MutexLock l(&mu_);
    if (!WaitNoneInTransitLocked(give_up)) return false;
    if (d.count() > 0) now_ += std::chrono::duration_cast<MonoTime::duration>(d);
    // Every waiter, not only those whose deadline came: one may have been
    // signalled already (a timer armed just now) without having run yet,
    // and would otherwise look up its new deadline only after we return.
    // Waking it makes it check its deadline against the new time now.
    for (const auto& [thread, w] : waiters_) {
      if (w.waiting) due.push_back({thread, w.cv, w.mu, w.waits});
    }
  }
  for (const Due& w : due) {
    // The waiter holds its lock until it sleeps: taking it here means it
    // either sleeps already (and gets the signal) or has not yet checked
    // the time (and sees the new one).
    w.mu->Lock();
    w.mu->Unlock();
    w.cv->SignalAll();
  }
  // Settled when every woken thread waits again (what came due is done).
  MutexLock l(&mu_);
  for (;;) {
    bool settled = true;
    for (const Due& w : due) {
      const Waiter& now = waiters_[w.thread];
      if (!now.waiting || now.waits == w.waits) {
        settled = false;
        break;
      }
    }
    if (settled) return true;
    if (!changed_.WaitUntil(&mu_, give_up)) return false;
  }
}

bool FakeClock::WaitNoneInTransitLocked(std::chrono::steady_clock::time_point give_up) {
  for (;;) {
    const auto real_now = std::chrono::steady_clock::now();
    bool in_transit = false;
    for (const auto& [thread, w] : waiters_) {
      if (!w.waiting && real_now - w.returned < kTransit) {
        in_transit = true;
        break;
      }
    }
    if (!in_transit) return true;
    // Wake up again when the oldest might have left the window.
    const auto recheck = std::min(give_up, real_now + std::chrono::milliseconds(10));
    if (!changed_.WaitUntil(&mu_, recheck) && std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
  }
}

size_t FakeClock::Waiters() const {
  MutexLock l(&mu_);
  size_t n = 0;
  for (const auto& [thread, w] : waiters_) n += w.waiting ? 1 : 0;
  return n;
}

}  // namespace bm
