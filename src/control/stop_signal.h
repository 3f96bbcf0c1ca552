// StopSignal: lets the control plane's loops sleep and be woken for good.
//
// A loop sleeps with SleepFor, which returns false once Stop was called;
// Stop wakes every sleeper at once.  Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bm {

class StopSignal {
 public:
  // Sleeps `seconds` (nothing for 0 or less).  False when stopped.
  bool SleepFor(double seconds) {
    std::unique_lock<std::mutex> l(mu_);
    if (seconds > 0) {
      // Capped so that the conversion to nanoseconds cannot overflow.
      auto d = std::chrono::duration<double>(seconds < 1e9 ? seconds : 1e9);
      cv_.wait_for(l, std::chrono::duration_cast<std::chrono::nanoseconds>(d),
                   [this] { return stopped_; });
    }
    return !stopped_;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool stopped() const {
    std::lock_guard<std::mutex> l(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace bm
