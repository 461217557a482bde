// Internal to the crypto package: libsodium must be initialised once before
// its first use (it picks the fastest implementations for this CPU).
#pragma once

namespace vd::platform::crypto {

// Initialises libsodium on first call; later calls cost one atomic load.
// Stops the process if the library cannot start (no entropy source).
void EnsureSodium();

// libsodium declares its buffer arguments non-null even for empty inputs;
// empty spans (whose data() may be null) are passed as this address.
inline const unsigned char* NonNull(const unsigned char* p) {
  static const unsigned char empty = 0;
  return p != nullptr ? p : &empty;
}
inline unsigned char* NonNull(unsigned char* p) {
  thread_local unsigned char empty = 0;
  return p != nullptr ? p : &empty;
}

}  // namespace vd::platform::crypto
