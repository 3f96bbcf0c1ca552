// Time helpers of the engine: the monotonic clock that tests can replace,
// wall-clock nanoseconds, and configured seconds as a duration.
//
// Durations here are std::chrono types; common/gotime.h keeps the int64
// nanosecond Duration of the log and record texts.  Both can be included
// together.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>

namespace bm {

using MonoTime = std::chrono::steady_clock::time_point;
// Where a table reads "now"; the MAC table and the duplicate cache take one
// so that tests drive expiry with a fake clock instead of sleeping.
using TimeSource = std::function<MonoTime()>;

inline MonoTime SteadyNow() { return std::chrono::steady_clock::now(); }

// Wall-clock time as Unix nanoseconds.
inline int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
