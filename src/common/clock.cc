#include "common/clock.h"

namespace bm {

namespace {

class RealClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(CondVar* cv, Mutex* mu, MonoTime deadline) const override REQUIRES(mu) {
    // A deadline this far out would overflow inside the standard wait.
    if (deadline == MonoTime::max()) {
      cv->Wait(mu);
      return true;
    }
    return cv->WaitUntil(mu, deadline);
  }
};

}  // namespace

const Clock& Clock::Real() {
  static const RealClock clock;
  return clock;
}

}  // namespace bm
