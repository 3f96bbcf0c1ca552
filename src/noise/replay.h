// Sliding replay window for transport counters.
//
// Remembers which of the last 8128 counters below the highest one seen were
// accepted; counters may arrive in any order inside the window, each exactly
// once.  Counters older than the window and counters at or above `limit`
// are refused.
//
// Thread safety: none.  A keypair's filter is only touched by its peer's
// single sequential receiver.
#pragma once

#include <cstdint>

namespace bm {

class Filter {
 public:
  static constexpr int kBlockBits = 64;
  static constexpr int kRingBlocks = 128;
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;  // 8128

  Filter() { ResetAll(); }

  // last = 0 and the first ring block cleared; enough for a fresh filter
  // whose ring is zero already.
  void Reset() {
    last_ = 0;
    ring_[0] = 0;
  }

  // True when `counter` is below `limit`, inside the window and not seen
  // before; records it.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  void ResetAll() {
    last_ = 0;
    for (auto& b : ring_) b = 0;
  }

  uint64_t last_;
  uint64_t ring_[kRingBlocks];
};

}  // namespace bm
