/*
 * Runs the Keccak permutation and a sponge that XORs input into the first Rate bytes of its state
 * and later reads output from the same bytes. Absorb fills blocks, the first squeeze of either
 * kind closes the message through Pad, and later ones permute whenever a block is used up. Both
 * phases share pos_, and squeezing_ tells them apart, so all input must come before output until
 * Reset starts a new message.
 */
#include "platform/crypto/keccak.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vd::platform::crypto {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// Zero needs its own case, since lane 0 has offset 0 and a shift by 64 is undefined. n comes from
// constants, so the test does not depend on data.
inline uint64_t Rotl(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

// Lane i of the state is A[x][y] with i = x + 5y.
constexpr int kRho[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

static_assert(std::endian::native == std::endian::little, "lanes are loaded and stored in host order");

inline uint64_t LoadLE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Byte i sits in lane i / 8, lowest byte first: byte 135 is the top byte of lane 16.
inline void XorByte(std::array<uint64_t, 25>& s, size_t i, uint8_t b) { s[i / 8] ^= uint64_t{b} << (8 * (i % 8)); }
inline uint8_t GetByte(const std::array<uint64_t, 25>& s, size_t i) {
  return static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8)));
}

}  // namespace

// Where ρ and π send lane i (= x + 5y): to lane y + 5((2x + 3y) mod 5).
constexpr std::array<int, 25> kPi = [] {
  std::array<int, 25> p{};
  for (int x = 0; x < 5; ++x) {
    // Lane 1 (x = 1, y = 0) goes to 0 + 5 × 2 = 10.
    for (int y = 0; y < 5; ++y) p[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  }
  return p;
}();

void KeccakF1600(std::array<uint64_t, 25>& state) {
  // The loops have constant bounds and are unrolled, so the lanes live in
  // registers and every index below is a constant.
  uint64_t a[25], b[25], c[5];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = state[i];
  for (int round = 0; round < 24; ++round) {
    // θ
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // ρ and π
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) b[kPi[i]] = Rotl(a[i], kRho[i]);
    // χ
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      // Reads only b, because each output needs two neighbours' values from before this step.
      for (int x = 0; x < 5; ++x) a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    }
    // ι
    a[0] ^= kRoundConstants[round];
  }
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) state[i] = a[i];
}

template <size_t Rate, uint8_t Suffix>
void KeccakSponge<Rate, Suffix>::Reset() {
  // Volatile stores so the compiler keeps the wipe of a dying object.
  volatile uint64_t* s = state_.data();
  for (size_t i = 0; i < state_.size(); ++i) s[i] = 0;
  pos_ = 0;
  squeezing_ = false;
}

template <size_t Rate, uint8_t Suffix>
void KeccakSponge<Rate, Suffix>::Absorb(ByteView data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // Whole blocks skip the byte loop. With Rate 136, pos_ at 100 and 200 new bytes, 36 complete
    // the block, 136 go through here and 28 wait.
    if (pos_ == 0 && n >= Rate) {
      for (size_t i = 0; i < Rate / 8; ++i) state_[i] ^= LoadLE(p + 8 * i);
      KeccakF1600(state_);
      p += Rate;
      n -= Rate;
      continue;
    }
    size_t take = std::min(n, Rate - pos_);
    for (size_t i = 0; i < take; ++i) XorByte(state_, pos_ + i, p[i]);
    pos_ += take;
    p += take;
    n -= take;
    // A full block is permuted at once, so pos_ stays below Rate and Pad has a free byte.
    if (pos_ == Rate) {
      KeccakF1600(state_);
      pos_ = 0;
    }
  }
}

template <size_t Rate, uint8_t Suffix>
void KeccakSponge<Rate, Suffix>::Pad() {
  // With one byte free both XORs hit the same byte, so 0x06 and 0x80 combine to 0x86.
  XorByte(state_, pos_, Suffix);
  XorByte(state_, Rate - 1, 0x80);
  KeccakF1600(state_);
  squeezing_ = true;
  pos_ = 0;
}

template <size_t Rate, uint8_t Suffix>
void KeccakSponge<Rate, Suffix>::Squeeze(MutableByteView out) {
  if (!squeezing_) Pad();
  for (uint8_t& b : out) {
    // Permuting waits until another byte is wanted, so pos_ may rest at Rate between calls.
    if (pos_ == Rate) {
      KeccakF1600(state_);
      pos_ = 0;
    }
    b = GetByte(state_, pos_++);
  }
}

template <size_t Rate, uint8_t Suffix>
void KeccakSponge<Rate, Suffix>::SqueezeBlocks(uint8_t* out, size_t n) {
  if (!squeezing_) Pad();
  for (size_t blk = 0; blk < n; ++blk) {
    // pos_ is 0 right after Pad, when a block is ready, and Rate once a block is used up.
    if (pos_ == Rate) KeccakF1600(state_);
    std::memcpy(out + blk * Rate, state_.data(), Rate);  // little-endian lanes are the byte order
    pos_ = Rate;
  }
}

// The member bodies are visible only here, so a new rate or suffix needs a line here and an extern
// one in the header.
template class KeccakSponge<136, 0x06>;
template class KeccakSponge<72, 0x06>;
template class KeccakSponge<168, 0x1f>;
template class KeccakSponge<136, 0x1f>;

std::array<uint8_t, 32> Sha3_256(ByteView data) {
  Sha3_256Sponge s;
  s.Absorb(data);
  std::array<uint8_t, 32> out;
  s.Squeeze(out);
  return out;
}

std::array<uint8_t, 64> Sha3_512(ByteView data) {
  Sha3_512Sponge s;
  s.Absorb(data);
  std::array<uint8_t, 64> out;
  s.Squeeze(out);
  return out;
}

}  // namespace vd::platform::crypto
