// Keccak-f[1600] and the FIPS 202 sponges built on it: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256, with incremental absorbing and squeezing.
//
// ML-KEM needs a XOF it can squeeze block by block (its matrix sampling
// rejects candidates until a polynomial is full), which OpenSSL 3.0's SHAKE
// cannot do, so the sponge is our own. It is constant-time: nothing branches
// on the data absorbed.
//
//   Shake128 x;
//   x.Absorb(seed);
//   x.SqueezeBlocks(out, 3);   // 3 × 168 bytes, more may follow
//
// An object is used by one thread at a time, holds no heap memory and zeroes
// its state when destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/crypto/types.h"

namespace vd::platform::crypto {

// The permutation itself, on 25 little-endian lanes.
void KeccakF1600(std::array<uint64_t, 25>& state);

// A sponge of the given rate (bytes) and domain-separation suffix.
template <size_t Rate, uint8_t Suffix>
class KeccakSponge {
 public:
  static constexpr size_t kRate = Rate;

  KeccakSponge() = default;
  ~KeccakSponge() { Reset(); }
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void Reset();
  // Absorbs more input; only before the first squeeze.
  void Absorb(ByteView data);
  // Squeezes out.size() bytes, continuing where the last squeeze stopped.
  void Squeeze(MutableByteView out);
  // Squeezes n whole blocks of kRate bytes into out (out.size() ≥ n × kRate);
  // must not follow a Squeeze that stopped inside a block.
  void SqueezeBlocks(uint8_t* out, size_t n);

 private:
  void Pad();

  std::array<uint64_t, 25> state_{};
  size_t pos_ = 0;  // absorbing: bytes of the current block; squeezing: bytes used
  bool squeezing_ = false;
};

using Sha3_256Sponge = KeccakSponge<136, 0x06>;
using Sha3_512Sponge = KeccakSponge<72, 0x06>;
using Shake128 = KeccakSponge<168, 0x1f>;
using Shake256 = KeccakSponge<136, 0x1f>;

std::array<uint8_t, 32> Sha3_256(ByteView data);
std::array<uint8_t, 64> Sha3_512(ByteView data);

extern template class KeccakSponge<136, 0x06>;
extern template class KeccakSponge<72, 0x06>;
extern template class KeccakSponge<168, 0x1f>;
extern template class KeccakSponge<136, 0x1f>;

}  // namespace vd::platform::crypto
