/*
 * Accepts each message counter at most once, using a ring of bitmap words indexed by block number.
 */
#include "noise/replay.h"

namespace bm {

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    uint64_t current = last_ / kBlockBits;
    uint64_t diff = block - current;
    // Without the cap a jump of millions of blocks would loop that long; 128 steps already zero
    // the whole ring.
    if (diff > kRingBlocks) diff = kRingBlocks;
    for (uint64_t i = current + 1; i <= current + diff; i++) ring_[i % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t& word = ring_[block % kRingBlocks];
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  bool fresh = (word & bit) == 0;
  word |= bit;
  return fresh;
}

}  // namespace bm
