// NaCl secretbox (XSalsa20-Poly1305) and box (Curve25519-XSalsa20-Poly1305),
// in the combined layout: tag (16 bytes) || ciphertext.
//
// Output spans must be exactly as long as the result (message + kBoxOverhead
// for sealing, box - kBoxOverhead for opening; a wrong length is a programming
// error that stops the process). Input and output may be the same buffer or
// overlap. Box keys are X25519 keys (see x25519.h).
#pragma once

#include "platform/crypto/types.h"
#include "platform/error/error.h"

namespace vd::platform::crypto {

inline constexpr size_t kBoxOverhead = 16;

void SecretboxSeal(MutableByteView out, ByteView message, const Nonce24& nonce, const Key32& key);
// False when box is shorter than the tag or fails authentication.
[[nodiscard]] bool SecretboxOpen(MutableByteView out, ByteView box, const Nonce24& nonce, const Key32& key);

// The shared key of box between private_key and peer_public, to seal and open
// many messages without repeating the Diffie-Hellman. ErrLowOrderPoint when
// the peer's key has small order.
Result<Key32> BoxBeforeNM(const Key32& peer_public, const Key32& private_key);
void BoxSealAfterNM(MutableByteView out, ByteView message, const Nonce24& nonce, const Key32& shared);
[[nodiscard]] bool BoxOpenAfterNM(MutableByteView out, ByteView box, const Nonce24& nonce, const Key32& shared);

// One-shot forms; they fail (or return false) for a small-order peer key.
Error BoxSeal(MutableByteView out, ByteView message, const Nonce24& nonce, const Key32& peer_public,
              const Key32& private_key);
[[nodiscard]] bool BoxOpen(MutableByteView out, ByteView box, const Nonce24& nonce, const Key32& peer_public,
                           const Key32& private_key);

}  // namespace vd::platform::crypto
