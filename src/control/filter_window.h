// filterwindow: the damping filter of one peer's one-way latency samples.
//
// Each measured latency is pushed; the filter answers with the median of
// the newest samples (an odd number, at most 2 * radius + 1).  The radius
// is read at every push, so a value the super node sends takes effect with
// the next sample.  Radius 0 makes the filter transparent.  A sample of
// 99999 or more (the "unreachable" marker) is returned unchanged and never
// enters the window.
//
// Thread-safe; the lock is a leaf.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "common/mutex.h"

namespace bm {

// Radii above this are capped, so that 2r + 1 cannot overflow and one
// probe never sorts more than 2 * 64 + 1 samples.
constexpr uint64_t MaxDampingFilterRadius = 64;

// The window width for `radius` after capping: 2 * min(radius, max) + 1.
int64_t FilterWindowSize(uint64_t radius);

class filterwindow {
 public:
  // `radius` tells the current radius; it is called once per Push.
  explicit filterwindow(std::function<uint64_t()> radius);

  // Adds sample `x` (seconds) and returns the smoothed value.
  double Push(double x);
  // The last value Push returned; 99999 before the first sample.
  double GetVal() const;
  // Sets the window width; when it shrinks, only the newest `s` samples
  // are kept.
  void Resize(int64_t s);

 private:
  const std::function<uint64_t()> radius_;
  mutable RWMutex mu_;
  int64_t size_ GUARDED_BY(mu_) = 1;
  std::deque<double> element_ GUARDED_BY(mu_);  // oldest first
  double value_ GUARDED_BY(mu_);
};

}  // namespace bm
