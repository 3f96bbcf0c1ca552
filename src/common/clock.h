// Clock: where timers, session ages, tables and periodic loops read "now",
// and how their threads wait for a time to come.
//
// The time is monotonic (a std::chrono::steady_clock time point, MonoTime):
// it never jumps with the wall clock, so ages, timeouts and deadlines are
// measured with it.  Production code uses Clock::Real(); a test hands a
// FakeClock (common/fake_clock.h) to the objects it drives, so that their
// timers fire when the test moves the time on instead of after real sleeps.
//
// Beside the clock, the small time helpers the engine shares: wall-clock
// Unix nanoseconds and configured seconds as a duration.  The int64
// nanosecond Duration of log and record texts lives in common/gotime.h; the
// two headers can be included together.
//
// Threads: every method is safe to call from any thread.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>

#include "common/mutex.h"

namespace bm {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual MonoTime Now() const = 0;

  // Waits on `cv` (releasing `mu`, which the caller holds, meanwhile) until
  // it is signalled or Now() reaches `deadline`; MonoTime::max() waits for
  // a signal only.  False when the deadline came.  Waits may end early
  // without either: callers loop on their own condition.
  virtual bool WaitUntil(CondVar* cv, Mutex* mu, MonoTime deadline) const REQUIRES(mu) = 0;

  // Now() + d, saturating at MonoTime::max().
  MonoTime After(std::chrono::nanoseconds d) const {
    const MonoTime now = Now();
    if (d >= MonoTime::max() - now) return MonoTime::max();
    return now + std::chrono::duration_cast<MonoTime::duration>(d);
  }

  // The process's monotonic clock (std::chrono::steady_clock).
  static const Clock& Real();
};

// The process's monotonic clock as nanoseconds since its epoch, for
// timestamps kept in atomics; Clock::Real() gives the same time.
inline int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall-clock time as Unix nanoseconds.
inline int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The same from the kernel's coarse clock: within a few milliseconds of
// UnixNanos(), at a fraction of the cost of a read.
inline int64_t UnixNanosCoarse() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Configured floating-point seconds as a duration, rounded to the nearest
// nanosecond; NaN and negative values give zero and values too large for
// the duration type (about 292 years) saturate instead of overflowing.
inline std::chrono::nanoseconds SecondsToNanos(double seconds) {
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  if (seconds >= 9.2e9) return std::chrono::nanoseconds(INT64_MAX);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace bm
