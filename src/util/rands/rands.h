// Random helpers: a seeded, reproducible choice (IntN), random hex texts from
// the operating system's cryptographic source, and the process-wide
// non-cryptographic source that shuffles and jittered delays draw from.
#pragma once

#include <cstdint>
#include <string>

namespace vd::rands {

// The PCG-DXSM generator with a 128-bit state (the standard 128-bit PCG
// multiplier and increment). Not safe for concurrent use.
class PCG {
 public:
  PCG(uint64_t seed_hi, uint64_t seed_lo) : state_((static_cast<unsigned __int128>(seed_hi) << 64) | seed_lo) {}
  uint64_t Uint64();
  // A uniform number in [0, n), n >= 1: masking for powers of two, otherwise
  // the multiply-high method with rejection.
  uint64_t Uint64N(uint64_t n);

 private:
  unsigned __int128 state_;
};

// A number in [0, n) that depends only on seed and n: the first choice of a
// PCG seeded with (seed, seed). n must be at least 1 (callers check).
int64_t IntN(uint64_t seed, int64_t n);

// n lower-case hexadecimal digits from ceil(n/2) bytes of the operating
// system's cryptographic random source, high nibble first, cut to n.
std::string HexString(int n);

// The process-wide pseudo-random source (not cryptographic): a generator per
// thread, seeded from the operating system. Safe from any thread.
uint64_t Uint64();
// Uniform in [0, n), n >= 1.
uint64_t Uint64N(uint64_t n);

// Fills buf with bytes from the operating system's cryptographic source.
// Stops the process if the source fails, which only a broken system causes.
void CryptoRandom(void* buf, size_t len);

}  // namespace vd::rands
