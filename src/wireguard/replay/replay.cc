/*
 * Accepts a message counter at most once, keeping one bit per counter in a ring of 64-bit blocks
 * that slides forward with the highest one.
 */
#include "wireguard/replay/replay.h"

namespace vd::replay {

void Filter::Reset() {
  last_ = 0;
  ring_[0] = 0;
}

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    // Clear the blocks the window moves past, at most the whole ring.
    uint64_t current = last_ / kBlockBits;
    uint64_t diff = block - current;
    if (diff > kRingBlocks) diff = kRingBlocks;
    // Going from 64 to 8256 moves block 1 to 129; both share slot 1, so stale bits there would
    // refuse new counters.
    for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t& slot = ring_[block % kRingBlocks];
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  uint64_t old = slot;
  slot |= bit;
  return (old & bit) == 0;
}

}  // namespace vd::replay
