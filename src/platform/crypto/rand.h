// Cryptographically secure random bytes and constant-time comparison.
#pragma once

#include "platform/crypto/types.h"

namespace vd::platform::crypto {

// Fills out from the operating system's CSPRNG (getrandom). Never fails; safe
// from any thread.
void RandomBytes(MutableByteView out);

// A fixed-size array of random bytes.
template <size_t N>
std::array<uint8_t, N> RandomArray() {
  std::array<uint8_t, N> a;
  RandomBytes(a);
  return a;
}

// Whether a and b hold the same bytes, in time that depends only on their
// lengths (not on where they differ). Different lengths compare unequal.
bool ConstantTimeCompare(ByteView a, ByteView b);

}  // namespace vd::platform::crypto
