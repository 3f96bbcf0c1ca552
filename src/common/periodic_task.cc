/*
 * Runs a function on its own thread at intervals until stopped, and gives other loops a sleep that
 * a stop request cuts short. A StopSource and its tokens share one State, whose flag only ever
 * goes from false to true. The task loop sleeps on wake_cv_ rather than on the State's condition
 * variable, so that RunNow and Stop can both wake it. Run asks for the interval, calls the
 * function and then enters Wait, which reports a RunNow back through woken.
 */
#include "common/periodic_task.h"

#include <cmath>

#include "common/mutex.h"

namespace bm {

struct StopToken::State {
  explicit State(const Clock& c) : clock(c) {}
  const Clock& clock;
  Mutex mu;
  CondVar cv;
  bool stopped GUARDED_BY(mu) = false;
};

StopToken::StopToken() : st_(std::make_shared<State>(Clock::Real())) {}

bool StopToken::stop_requested() const {
  MutexLock l(&st_->mu);
  return st_->stopped;
}

bool StopToken::SleepFor(std::chrono::nanoseconds d) const {
  const MonoTime deadline = st_->clock.After(d);
  MutexLock l(&st_->mu);
  while (!st_->stopped) {
    // The deadline is fixed before the loop, so early wakeups do not lengthen the sleep. At the
    // deadline the flag is read once more, so a stop arriving just then still gives false.
    if (!st_->clock.WaitUntil(&st_->cv, &st_->mu, deadline)) return !st_->stopped;
  }
  return false;
}

StopSource::StopSource(const Clock& clock) : st_(std::make_shared<StopToken::State>(clock)) {}

void StopSource::RequestStop() {
  {
    MutexLock l(&st_->mu);
    st_->stopped = true;
  }
  st_->cv.SignalAll();
}

bool StopSource::stop_requested() const {
  MutexLock l(&st_->mu);
  return st_->stopped;
}

std::chrono::nanoseconds PeriodicTask::WaitOf(double seconds) {
  // Written as !(seconds > 0) so that NaN, which fails every comparison, also counts as off.
  if (!(seconds > 0) || !std::isfinite(seconds)) return std::chrono::nanoseconds(0);
  constexpr double kMaxSeconds = 9.0e9;  // below the int64 nanosecond limit
  // 9.0e9 s becomes 9.0e18 ns, under the int64 limit of about 9.22e18; without the cap, converting
  // a larger double would be undefined.
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  auto d = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  return d < kMinInterval ? std::chrono::nanoseconds(kMinInterval) : d;
}

std::unique_ptr<PeriodicTask> PeriodicTask::Start(std::string name, IntervalFn interval, Fn fn,
                                                  const Clock& clock) {
  std::unique_ptr<PeriodicTask> t(new PeriodicTask(std::move(name), clock));
  t->thread_ = std::thread(&PeriodicTask::Run, t.get(), std::move(interval), std::move(fn));
  return t;
}

std::unique_ptr<PeriodicTask> PeriodicTask::Start(std::string name, double interval_seconds, Fn fn,
                                                  const Clock& clock) {
  if (WaitOf(interval_seconds).count() == 0) {
    return std::unique_ptr<PeriodicTask>(new PeriodicTask(std::move(name), clock));
  }
  return Start(
      std::move(name), [interval_seconds] { return interval_seconds; }, std::move(fn), clock);
}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Stop() {
  // The flag must be set before wake_mu_ is taken and released. Wait tests the token while holding
  // that mutex, so it either sees the stop or is already waiting when the signal comes; otherwise
  // the wakeup could be lost.
  stop_.RequestStop();
  { MutexLock l(&wake_mu_); }
  wake_cv_.SignalAll();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PeriodicTask::RunNow() {
  {
    MutexLock l(&wake_mu_);
    wake_ = true;
  }
  wake_cv_.SignalAll();
}

bool PeriodicTask::Wait(const StopToken& token, std::chrono::nanoseconds d, bool* woken) {
  const MonoTime deadline = clock_.After(d);
  MutexLock l(&wake_mu_);
  while (!token.stop_requested()) {
    if (wake_) {
      wake_ = false;
      *woken = true;
      return true;
    }
    if (!clock_.WaitUntil(&wake_cv_, &wake_mu_, deadline)) return !token.stop_requested();
  }
  return false;
}

void PeriodicTask::Run(IntervalFn interval, Fn fn) {
  const StopToken token = stop_.token();
  bool woken = false;
  while (!token.stop_requested()) {
    std::chrono::nanoseconds wait = WaitOf(interval());
    if (wait.count() != 0 || woken) {
      // A request made before this call is served by it.
      {
        // Cleared before the call, not after it: a RunNow arriving while fn runs stays set, and
        // Wait then returns at once for another run.
        MutexLock l(&wake_mu_);
        wake_ = false;
      }
      woken = false;
      fn(token);
    }
    if (wait.count() == 0) wait = kIdleRecheck;
    if (!Wait(token, wait, &woken)) break;
  }
}

}  // namespace bm
