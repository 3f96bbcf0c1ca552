// Time helpers of the engine.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace bm {

// Wall-clock time as Unix nanoseconds.
inline int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Configured floating-point seconds as a duration; NaN and negative values
// give zero and huge values saturate instead of overflowing.
inline std::chrono::nanoseconds SecondsToNanos(double seconds) {
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  if (seconds >= 9.2e9) return std::chrono::nanoseconds(INT64_MAX);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace bm
