// ChaCha20-Poly1305 (RFC 8439, 12-byte nonce) and XChaCha20-Poly1305
// (24-byte nonce) authenticated encryption, in place and allocation-free.
//
// Both seal a buffer in place and write the 16-byte tag separately, so a
// packet laid out as header || payload || tag is sealed without copying:
//
//   ChaCha20Poly1305 aead(key);
//   aead.Seal(nonce, payload, tag, header);      // payload becomes ciphertext
//   if (!aead.Open(nonce, payload, tag, header)) // tampering: false, payload unspecified
//
// Objects are immutable after construction; Seal and Open may be called from
// any number of threads at once. The ChaCha20-Poly1305 hot path keeps one
// cipher context per thread and re-keys it only when the thread switches keys.
#pragma once

#include <cstdint>

#include "platform/crypto/types.h"

namespace vd::platform::crypto {

inline constexpr size_t kAeadTagSize = 16;

class ChaCha20Poly1305 {
 public:
  explicit ChaCha20Poly1305(const Key32& key);

  // Encrypts data in place and writes the tag over (ad, ciphertext).
  void Seal(const Nonce12& nonce, MutableByteView data, Tag16& tag, ByteView ad = {}) const;
  // Checks the tag and decrypts data in place. False (and data unspecified)
  // when the tag does not match: the data, ad, nonce or tag were changed.
  [[nodiscard]] bool Open(const Nonce12& nonce, MutableByteView data, const Tag16& tag,
                          ByteView ad = {}) const;

 private:
  Key32 key_;
  // Identifies the key to the per-thread context cache; copies share it.
  uint64_t id_;
};

class XChaCha20Poly1305 {
 public:
  explicit XChaCha20Poly1305(const Key32& key) : key_(key) {}

  void Seal(const Nonce24& nonce, MutableByteView data, Tag16& tag, ByteView ad = {}) const;
  [[nodiscard]] bool Open(const Nonce24& nonce, MutableByteView data, const Tag16& tag,
                          ByteView ad = {}) const;

 private:
  Key32 key_;
};

}  // namespace vd::platform::crypto
