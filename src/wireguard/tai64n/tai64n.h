// TAI64N timestamps as a handshake initiation carries them: 12 bytes, the
// TAI64 label (0x400000000000000a + Unix seconds) then the nanoseconds, both
// big-endian, so that a byte-wise comparison is chronological. The low 24
// bits of the nanoseconds are cleared: timestamps advance in steps of about
// 16.8 ms, which keeps the exact clock of the sender private.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/time/time.h"

namespace vd::tai64n {

inline constexpr size_t kTimestampSize = 12;
inline constexpr uint64_t kBase = 0x400000000000000aULL;
inline constexpr uint32_t kWhitenerMask = 0x1000000 - 1;

class Timestamp {
 public:
  Timestamp() = default;
  explicit Timestamp(const std::array<uint8_t, kTimestampSize>& b) : b_(b) {}
  // The timestamp of t (nanoseconds rounded down to a step).
  static Timestamp Of(platform::Time t);

  const std::array<uint8_t, kTimestampSize>& Bytes() const { return b_; }
  // Strictly later than o (equal is not later).
  bool After(const Timestamp& o) const { return b_ > o.b_; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

  // The time it stands for, in local time, in the standard text form.
  std::string String() const;

 private:
  std::array<uint8_t, kTimestampSize> b_{};
};

// The timestamp of the current wall-clock time.
Timestamp Now();

}  // namespace vd::tai64n
