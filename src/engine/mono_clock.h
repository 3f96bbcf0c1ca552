// A monotonic clock that tests can replace.  The MAC table and the
// duplicate cache take one of these so that expiry can be driven by a fake
// clock instead of sleeping.
#pragma once

#include <chrono>
#include <cmath>
#include <functional>

namespace bm {

using MonoTime = std::chrono::steady_clock::time_point;
using TimeSource = std::function<MonoTime()>;

inline MonoTime SteadyNow() { return std::chrono::steady_clock::now(); }

// Configured intervals are floating-point seconds.  NaN and negative values
// give zero; values too large for the duration type saturate (about 292
// years) instead of overflowing.
inline std::chrono::nanoseconds SecondsToDuration(double seconds) {
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  constexpr double kMaxSeconds = 9.2e9;
  if (seconds >= kMaxSeconds)
    return std::chrono::nanoseconds(static_cast<int64_t>(kMaxSeconds * 1e9));
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace bm
