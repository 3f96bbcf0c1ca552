// StopToken and PeriodicTask: how long-lived loops sleep and end.
//
// An owner that starts loops keeps one StopSource; each loop gets a
// StopToken and sleeps only through StopToken::SleepFor, which returns
// early once the owner calls RequestStop().  A PeriodicTask is the common
// case written once: a thread that runs a function, sleeps an interval and
// repeats until stopped, e.g.
//
//   task_ = PeriodicTask::Start("l2fib", [&] { return cfg.L2FIBTimeout; },
//                               [&](const StopToken&) { ExpireMacs(); });
//   ...
//   task_->Stop();  // or destroy it
//
// Waits are measured on a Clock (the real one unless the owner passes
// another): a test that starts a task on a FakeClock runs it by advancing
// the clock.
//
// Intervals are floating-point seconds, as configured.  An interval that is
// not a positive finite number (0, negative, NaN, infinite) means "off": the
// function is not run and the task asks again after kIdleRecheck, so a bad
// or missing setting never turns into a busy loop.  Positive intervals below
// kMinInterval are raised to it.
//
// Threads: StopToken and StopSource are safe to use from any thread, and so
// is PeriodicTask::RunNow.  A PeriodicTask's function runs on the task's own
// thread, one call at a time;
// Stop() waits for a running call to return, so it must not be called from
// the function itself (the function returns early when its token says so).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/mutex.h"

namespace bm {

class StopToken {
 public:
  // A token that is never stopped.
  StopToken();

  bool stop_requested() const;
  // Sleeps for `d` or until a stop is requested.  True when the whole time
  // passed without a stop request (the loop goes on); false when stopped.
  bool SleepFor(std::chrono::nanoseconds d) const;

 private:
  friend class StopSource;
  struct State;
  explicit StopToken(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

class StopSource {
 public:
  // The tokens sleep on `clock`, which must outlive them.
  explicit StopSource(const Clock& clock = Clock::Real());
  StopToken token() const { return StopToken(st_); }
  // Idempotent; wakes every sleeping token at once.
  void RequestStop();
  bool stop_requested() const;

 private:
  std::shared_ptr<StopToken::State> st_;
};

class PeriodicTask {
 public:
  using Fn = std::function<void(const StopToken&)>;
  // Seconds to wait after each call; asked again before every wait.
  using IntervalFn = std::function<double()>;

  static constexpr std::chrono::milliseconds kMinInterval{10};
  static constexpr std::chrono::seconds kIdleRecheck{1};

  // Starts a thread that calls `fn` at once (when the interval is on) and
  // then once per interval of `clock` (which must outlive the task) until
  // stopped.  `name` is for logs and debugging.
  static std::unique_ptr<PeriodicTask> Start(std::string name, IntervalFn interval, Fn fn,
                                             const Clock& clock = Clock::Real());
  // The same with a fixed interval; when it is off, no thread is started at
  // all and the task is inert (running() is false).
  static std::unique_ptr<PeriodicTask> Start(std::string name, double interval_seconds, Fn fn,
                                             const Clock& clock = Clock::Real());

  ~PeriodicTask();  // Stop()
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Requests the stop and waits for the thread to end.  Idempotent.
  void Stop();
  // Runs the function once more as soon as the running call (if any)
  // returns, instead of waiting out the interval, which then starts over.
  // Also while the interval is off (the loop stays paused afterwards).
  // Requests made before the run are one run.  No effect on a task without
  // a thread or once stopped.
  void RunNow();
  // True from Start until Stop for a task that has a thread.
  bool running() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }

  // The wait an interval of `seconds` stands for: zero when it is off,
  // otherwise at least kMinInterval (and at most about 290 years).
  static std::chrono::nanoseconds WaitOf(double seconds);

 private:
  PeriodicTask(std::string name, const Clock& clock)
      : name_(std::move(name)), clock_(clock), stop_(clock) {}
  void Run(IntervalFn interval, Fn fn);

  // Sleeps `d`; false once stopped.  Returns early with `*woken` set when
  // RunNow was called.
  bool Wait(const StopToken& token, std::chrono::nanoseconds d, bool* woken);

  const std::string name_;
  const Clock& clock_;
  StopSource stop_;
  // RunNow requests; wake_mu_ is a leaf lock.
  Mutex wake_mu_;
  CondVar wake_cv_;
  bool wake_ GUARDED_BY(wake_mu_) = false;
  std::thread thread_;
};

}  // namespace bm
