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

class Sha256 {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kBlockSize = 64;
  using Digest = std::array<uint8_t, kSize>;

  Sha256() { Reset(); }
  void Reset();
  void Update(ByteView data);
  Digest Final();
  static Digest Sum(ByteView data);

 private:
  alignas(8) unsigned char state_[112];
};

class Sha512 {
 public:
  static constexpr size_t kSize = 64;
  static constexpr size_t kBlockSize = 128;
  using Digest = std::array<uint8_t, kSize>;

  Sha512() { Reset(); }
  void Reset();
  void Update(ByteView data);
  Digest Final();
  static Digest Sum(ByteView data);

 private:
  alignas(8) unsigned char state_[216];
};

class Sha384 {
 public:
  static constexpr size_t kSize = 48;
  static constexpr size_t kBlockSize = 128;
  using Digest = std::array<uint8_t, kSize>;

  Sha384() { Reset(); }
  void Reset();
  void Update(ByteView data);
  Digest Final();
  static Digest Sum(ByteView data);

 private:
  alignas(8) unsigned char state_[216];
};

}  // namespace vd::platform::crypto
