#include "util/deephash/deephash.h"

namespace vd::deephash {

std::string Sum::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : sum) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

namespace internal {

uint64_t Seed() {
  // Set once, at the first hash, from the wall clock.
  static const uint64_t seed = static_cast<uint64_t>(platform::Time::Now().UnixNano());
  return seed;
}

}  // namespace internal
}  // namespace vd::deephash
