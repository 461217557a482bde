// Records of the control transport after the handshake, as pure functions:
// type 4, a 2-byte big-endian length of what follows, then the
// ChaCha20-Poly1305 ciphertext and its tag (no associated data). A record is
// at most 4096 bytes in all, so it carries at most 4077 plaintext bytes.
//
// Nonces are four zero bytes and a 64-bit big-endian counter (unlike the
// little-endian counter of the Noise framework's ChaChaPoly). Each direction
// counts from 0; the value 2^64-1 is never used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "control/controlbase/noise.h"
#include "platform/crypto/aead.h"

namespace vd::controlbase {

inline constexpr size_t kMaxMessageSize = 4096;
inline constexpr size_t kMaxCiphertextSize = kMaxMessageSize - kHeaderLen;  // 4093
inline constexpr size_t kMaxPlaintextSize = kMaxCiphertextSize - kTagLen;   // 4077

// The counter of one direction.
class NonceCounter {
 public:
  bool Exhausted() const { return n_ == std::numeric_limits<uint64_t>::max(); }
  platform::crypto::Nonce12 Bytes() const {
    platform::crypto::Nonce12 b{};
    for (int i = 0; i < 8; i++) b[4 + i] = static_cast<uint8_t>(n_ >> (56 - 8 * i));
    return b;
  }
  void Increment() { ++n_; }
  uint64_t Value() const { return n_; }
  // For tests: the counter near its end.
  void SetForTest(uint64_t n) { n_ = n; }

 private:
  uint64_t n_ = 0;
};

// The length a record header announces: the bytes after the 3-byte header.
inline size_t AnnouncedLength(std::span<const uint8_t> header) {
  return static_cast<size_t>(header[1]) << 8 | header[2];
}

// Seals plaintext (at most kMaxPlaintextSize bytes) as one record at the
// start of out, which must hold kHeaderLen + plaintext.size() + kTagLen
// bytes (plaintext may already sit at out + kHeaderLen). Returns the record's
// length.
size_t SealRecord(const platform::crypto::ChaCha20Poly1305& aead, const NonceCounter& nonce, ByteView plaintext,
                  MutableByteView out);

// Opens a record's ciphertext and tag (the bytes after its header) in place;
// on success the plaintext is the first body.size() - kTagLen bytes. False
// when the body is shorter than a tag or fails authentication.
[[nodiscard]] bool OpenRecord(const platform::crypto::ChaCha20Poly1305& aead, const NonceCounter& nonce,
                              MutableByteView body);

}  // namespace vd::controlbase
