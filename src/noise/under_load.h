// "Is this node under handshake load?"
//
// The engine asks this for every handshake message, giving the current
// length of its handshake queue.  A queue one eighth full (128 of 1024)
// puts the node under load for the next second; during that time MAC2 is
// required and the rate limiter applies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bm {

class UnderLoadTracker {
 public:
  static constexpr size_t kQueueThreshold = 1024 / 8;
  static constexpr int64_t kUnderLoadAfterTime = 1000000000;  // 1 s in ns

  // `now` is nanoseconds on any fixed scale (the engine uses Unix time).
  bool IsUnderLoad(size_t queueLen, int64_t now) {
    if (queueLen >= kQueueThreshold) {
      underLoadUntil_.store(now + kUnderLoadAfterTime, std::memory_order_relaxed);
      return true;
    }
    return now < underLoadUntil_.load(std::memory_order_relaxed);
  }

  int64_t underLoadUntil() const { return underLoadUntil_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> underLoadUntil_{0};
};

}  // namespace bm
