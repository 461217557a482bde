// The replay filter of one session: whether the counter of an authenticated
// transport message is new and inside the sliding window below the highest
// counter accepted so far.
//
// The window is 8,128 counters, (128 − 1) × 64: the ring holds 128 blocks of
// 64 bits, and the block of the highest counter may be only partly used.
// Not thread-safe: one filter belongs to one session and is used by that
// peer's sequential receiver alone.
#pragma once

#include <array>
#include <cstdint>

namespace vd::replay {

class Filter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 128;
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;  // 8,128

  // Forgets every counter: last = 0 and the first block cleared (the others
  // are cleared as the window moves forward).
  void Reset();

  // True when counter is below limit, inside the window and not seen before;
  // an accepted counter is recorded.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace vd::replay
