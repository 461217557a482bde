// X25519 Diffie-Hellman (RFC 7748).
#pragma once

#include "platform/crypto/types.h"
#include "platform/error/error.h"

namespace vd::platform::crypto {

// The shared secret came out all zeros: the peer's point has small order, so
// the exchange would give an attacker-known key. Such exchanges are refused.
inline const Error ErrLowOrderPoint = NewError("x25519: low-order point");

// Clamps a private scalar as RFC 7748 decodes it (clear the low three bits and
// the top bit, set bit 254). X25519 clamps internally as well; storing keys
// clamped keeps their bytes the same as other implementations'.
void ClampX25519Private(Key32& scalar);

// A new random private key, clamped.
Key32 NewX25519Private();

// The public key scalar * 9.
Key32 X25519Public(const Key32& private_key);

// The shared secret scalar * point. Fails with ErrLowOrderPoint when the
// result is all zeros. The top bit of the point is ignored.
Result<Key32> X25519(const Key32& private_key, const Key32& peer_public);

}  // namespace vd::platform::crypto
