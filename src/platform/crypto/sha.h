// SHA-256, SHA-384 and SHA-512 (FIPS 180-4), one-shot and incremental.
//
// The state lives inside the object (no heap), so hashing allocates nothing.
// An object is used by one thread at a time. Final returns the digest and
// leaves the object reset, ready for the next message.
//
//   Sha256::Digest d = Sha256::Sum(data);
//   Sha512 h; h.Update(a); h.Update(b); Sha512::Digest d = h.Final();
#pragma once

#include "platform/crypto/types.h"

namespace vd::platform::crypto {

// One class for the three digests: they differ only in their sizes and in
// the libcrypto functions behind them (sha.cc). StateSize is the size of
// libcrypto's context, checked there.
template <size_t Size, size_t BlockSize, size_t StateSize>
class ShaHash {
 public:
  static constexpr size_t kSize = Size;
  static constexpr size_t kBlockSize = BlockSize;
  using Digest = std::array<uint8_t, kSize>;

  ShaHash() { Reset(); }
  void Reset();
  void Update(ByteView data);
  Digest Final();
  static Digest Sum(ByteView data);

 private:
  alignas(8) unsigned char state_[StateSize];
};

using Sha256 = ShaHash<32, 64, 112>;
using Sha384 = ShaHash<48, 128, 216>;
using Sha512 = ShaHash<64, 128, 216>;

// Defined for these three only, in sha.cc.
extern template class ShaHash<32, 64, 112>;
extern template class ShaHash<48, 128, 216>;
extern template class ShaHash<64, 128, 216>;

}  // namespace vd::platform::crypto
