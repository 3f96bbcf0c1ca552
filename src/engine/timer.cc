/*
 * Arms, disarms and fires timers through a heap of timed entries served by one thread. Mod records
 * the deadline in the shared state and pushes an entry only when none is queued early enough; Run
 * pops due entries and Fire checks them against the state before calling back. Disarming leaves
 * entries in the heap, so Fire must discard stale ones. Locks are taken in the order running,
 * modifying, mu_.
 */
#include "engine/timer.h"

#include "common/thread_name.h"

namespace bm {

Timer::Timer(TimerService* service, Fn fn) : service_(service), st_(std::make_shared<State>()) {
  st_->fn = std::move(fn);
}

Timer::~Timer() {
  MutexLock r(&st_->running);
  WriterLock l(&st_->modifying);
  st_->pending.store(false, std::memory_order_release);
  st_->fn = nullptr;  // queued entries outlive the timer; they must not call back
}

void Timer::Mod(std::chrono::nanoseconds d) {
  const MonoTime when = service_->clock_.After(d);
  WriterLock l(&st_->modifying);
  st_->pending.store(true, std::memory_order_release);
  st_->deadline = when;
  // An earlier entry re-queues itself when it finds the deadline moved: armed for 100 ms, then at
  // once for 500 ms, the timer still has one entry. Going from 500 to 100 pushes a second and
  // makes the first stale.
  if (st_->queued && st_->queued_when <= when) return;
  st_->queued = true;
  st_->queued_when = when;
  service_->Schedule(when, st_);
}

void Timer::Del() {
  if (!st_->pending.load(std::memory_order_acquire)) return;
  WriterLock l(&st_->modifying);
  st_->pending.store(false, std::memory_order_release);
}

void Timer::DelSync() {
  Del();
  MutexLock r(&st_->running);
  // The expiry function just waited for may have armed the timer again.
  Del();
}

bool Timer::IsPending() { return st_->pending.load(std::memory_order_acquire); }

TimerService::TimerService(const Clock& clock) : clock_(clock), thread_([this] { Run(); }) {}

TimerService::~TimerService() {
  {
    MutexLock l(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  thread_.join();
}

void TimerService::Schedule(MonoTime when, std::shared_ptr<Timer::State> st) {
  bool wake;
  {
    MutexLock l(&mu_);
    wake = heap_.empty() || when < heap_.top().when;
    heap_.push(Entry{when, std::move(st)});
  }
  if (wake) cv_.Signal();
}

void TimerService::Fire(const Entry& e) {
  Timer::State* st = e.st.get();
  MutexLock r(&st->running);
  {
    WriterLock m(&st->modifying);
    if (!st->queued || st->queued_when != e.when) return;  // superseded entry
    st->queued = false;
    if (!st->pending.load(std::memory_order_relaxed)) return;  // disarmed meanwhile
    if (clock_.Now() < st->deadline) {
      // Re-armed to a later time since this entry was queued.
      st->queued = true;
      st->queued_when = st->deadline;
      Schedule(st->deadline, e.st);
      return;
    }
    st->pending.store(false, std::memory_order_release);
  }
  // The modifying lock is released by now, so the function can re-arm its own timer.
  if (st->fn) st->fn();
}

void TimerService::Run() {
  SetThreadName("bm-timers");
  mu_.Lock();
  while (!stop_) {
    if (heap_.empty()) {
      clock_.WaitUntil(&cv_, &mu_, MonoTime::max());
      continue;
    }
    const MonoTime when = heap_.top().when;
    if (clock_.Now() < when) {
      clock_.WaitUntil(&cv_, &mu_, when);
      continue;
    }
    Entry e = heap_.top();
    heap_.pop();
    // Fire may reach Schedule, which locks mu_ itself; holding it here would deadlock.
    mu_.Unlock();
    Fire(e);
    mu_.Lock();
  }
  mu_.Unlock();
}

}  // namespace bm
