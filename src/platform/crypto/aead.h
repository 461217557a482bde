// ChaCha20-Poly1305 (RFC 8439, 12-byte nonce) and XChaCha20-Poly1305
// (24-byte nonce) authenticated encryption, in place and allocation-free.
//
// Both seal a buffer in place and write the 16-byte tag separately, so a
// packet laid out as header || payload || tag is sealed without copying:
//
//   ChaCha20Poly1305 aead(key);
//   aead.Seal(nonce, payload, tag, header);      // payload becomes ciphertext
//   if (!aead.Open(nonce, payload, tag, header)) // forged: false
//
// The batch form seals or opens many packets under one key in one call, each
// in place with its tag after the payload and its nonce a message counter
// (the data path's layout):
//
//   std::array<AeadPacket, 64> batch;            // {counter, payload || tag room}
//   aead.SealBatch(batch);
//   size_t n = aead.OpenBatch(batch, ok);        // ok[i]: packet i was authentic
//
// Threads: an object holds only its key and never changes after construction,
// so one object per key is shared by every thread that uses the key (the
// data path keeps one per direction of a session, used by all its crypto
// workers at once). What a call needs besides the key lives on the caller's
// stack or in the calling thread's own Poly1305 (or cipher) context, created
// on the thread's first call; after that no call allocates.
//
// Paths, chosen at construction: on processors with AVX-512 the ChaCha20
// keystream is our own (chacha20_avx512.h) and Poly1305 is libcrypto's; with
// AVX2, both are our own (chacha20_avx2.h, poly1305.h); elsewhere libcrypto's
// ChaCha20-Poly1305 does both. The bytes are the same.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "platform/crypto/types.h"

namespace vd::platform::crypto {

inline constexpr size_t kAeadTagSize = 16;

// The nonce of message number `counter`: four zero bytes, then the counter in
// little-endian order. Inline, and written as two words (bytes 0-7 and
// 8-11), each of which holds whole the pieces that Seal and Open read: a
// nonce stored in other pieces (four zero bytes, then the eight of the
// counter) makes the processor wait for both stores before a word that
// spans them can be read, on the way to the cipher's first round.
inline Nonce12 CounterNonce(uint64_t counter) {
  Nonce12 nonce;
  uint64_t lo = counter << 32;
  auto hi = static_cast<uint32_t>(counter >> 32);
  std::memcpy(nonce.data(), &lo, 8);
  std::memcpy(nonce.data() + 8, &hi, 4);
  return nonce;
}

// One packet of a batch: its nonce is CounterNonce(counter); data is the
// payload followed by the kAeadTagSize bytes of its tag (room for it when
// sealing), so data.size() is at least kAeadTagSize. No additional data.
struct AeadPacket {
  uint64_t counter = 0;
  MutableByteView data;
};

class ChaCha20Poly1305 {
 public:
  // kFastest takes the fastest path this processor offers. The others force
  // one path, so that tests and benchmarks reach each path the processor
  // offers: kAvx512 and kAvx2 need those extensions (Supported), kLibrary
  // (libcrypto's own ChaCha20-Poly1305) runs everywhere.
  enum class Impl { kFastest, kAvx512, kAvx2, kLibrary };
  static bool Supported(Impl impl);

  // Forcing a path that the processor lacks stops the process.
  explicit ChaCha20Poly1305(const Key32& key, Impl impl = Impl::kFastest);
  // The path this object takes (never kFastest).
  Impl impl() const { return impl_; }
  ~ChaCha20Poly1305();  // wipes the key
  ChaCha20Poly1305(const ChaCha20Poly1305&) = default;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = default;

  // Encrypts data in place and writes the tag over (ad, ciphertext).
  void Seal(const Nonce12& nonce, MutableByteView data, Tag16& tag, ByteView ad = {}) const;
  // Checks the tag and decrypts data in place. False, with data unchanged,
  // when the tag does not match: the data, ad, nonce or tag were changed.
  [[nodiscard]] bool Open(const Nonce12& nonce, MutableByteView data, const Tag16& tag,
                          ByteView ad = {}) const;

  // Seals every packet in place: payload to ciphertext, tag after it.
  void SealBatch(std::span<const AeadPacket> packets) const;
  // Opens every packet in place; ok[i] (ok.size() >= packets.size()) tells
  // whether packet i was authentic, its payload then being the plaintext (a
  // forged packet, or one shorter than a tag, is left unchanged). Returns the
  // number of authentic packets.
  size_t OpenBatch(std::span<const AeadPacket> packets, std::span<bool> ok) const;

 private:
  uint32_t key_[8];  // the key as the cipher's eight little-endian words
  // Identifies the key to the per-thread cipher context of the library path,
  // which re-keys only when a thread switches keys; copies share it.
  uint64_t id_;
  Impl impl_;  // never kFastest

  // Seal and Open with the nonce's bytes. The key is the first member, so
  // its address is the object's, and the AVX2 path's call takes the
  // arguments where Seal's and Open's came (aead.cc).
  void SealWords(const uint8_t nonce[12], uint8_t* data, size_t len, uint8_t* tag, ByteView ad) const;
  bool OpenWords(const uint8_t nonce[12], uint8_t* data, size_t len, const uint8_t* tag, ByteView ad) const;
};

class XChaCha20Poly1305 {
 public:
  explicit XChaCha20Poly1305(const Key32& key) : key_(key) {}

  void Seal(const Nonce24& nonce, MutableByteView data, Tag16& tag, ByteView ad = {}) const;
  // False, with data unspecified, when the tag does not match.
  [[nodiscard]] bool Open(const Nonce24& nonce, MutableByteView data, const Tag16& tag,
                          ByteView ad = {}) const;

 private:
  Key32 key_;
};

}  // namespace vd::platform::crypto
