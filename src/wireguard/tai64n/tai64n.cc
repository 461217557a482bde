/*
 * Packs a time into its 12 wire bytes and back by shifting, whatever the host's byte order.
 */
#include "wireguard/tai64n/tai64n.h"

namespace vd::tai64n {

Timestamp Timestamp::Of(platform::Time t) {
  std::array<uint8_t, kTimestampSize> b;
  // Seconds before 1970 wrap modulo 2^64: -1 is stored as kBase - 1, and the subtraction in String
  // turns it back into -1.
  uint64_t secs = kBase + static_cast<uint64_t>(t.Unix());
  uint32_t nanos = static_cast<uint32_t>(t.Nanosecond()) & ~kWhitenerMask;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return Timestamp(b);
}

Timestamp Now() { return Timestamp::Of(platform::Time::Now()); }

std::string Timestamp::String() const {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  for (int i = 0; i < 8; ++i) secs = secs << 8 | b_[i];
  for (int i = 8; i < 12; ++i) nanos = nanos << 8 | b_[i];
  return platform::Time::FromUnix(static_cast<int64_t>(secs - kBase), nanos).Local().String();
}

}  // namespace vd::tai64n
