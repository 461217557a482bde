/*
 * Turns a 128-bit state into 64-bit pseudo-random numbers, reduces them to a range without bias,
 * and reads kernel random bytes for hex texts and seeds. IntN builds a new generator on each call,
 * so equal arguments give equal results. The free Uint64 and Uint64N share one generator per
 * thread, seeded on that thread's first call, and so need no lock.
 */
#include "util/rands/rands.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "platform/error/error.h"
#include "platform/strings/hex.h"

namespace vd::rands {
namespace {

constexpr unsigned __int128 kMul = (static_cast<unsigned __int128>(0x2360ed051fc65da4ULL) << 64) | 0x4385df649fccf645ULL;
constexpr unsigned __int128 kInc = (static_cast<unsigned __int128>(0x5851f42d4c957f2dULL) << 64) | 0x14057b7ef767814fULL;

}  // namespace

uint64_t PCG::Uint64() {
  state_ = state_ * kMul + kInc;
  uint64_t hi = static_cast<uint64_t>(state_ >> 64);
  const uint64_t lo = static_cast<uint64_t>(state_);
  hi ^= hi >> 32;
  hi *= 0xda942042e4dd58b5ULL;
  hi ^= hi >> 48;
  // The forced low bit keeps the multiplier odd, so this step loses no information modulo 2^64.
  hi *= lo | 1;
  return hi;
}

uint64_t PCG::Uint64N(uint64_t n) {
  if ((n & (n - 1)) == 0) return Uint64() & (n - 1);
  auto mul = [n](uint64_t x) { return static_cast<unsigned __int128>(x) * n; };
  unsigned __int128 p = mul(Uint64());
  if (static_cast<uint64_t>(p) < n) {
    // This is 2^64 mod n, the number of low words to reject; for n = 6 it is 4. It is below n, so
    // the check above skips the division for most small n.
    const uint64_t thresh = (0 - n) % n;
    while (static_cast<uint64_t>(p) < thresh) p = mul(Uint64());
  }
  return static_cast<uint64_t>(p >> 64);
}

int64_t IntN(uint64_t seed, int64_t n) {
  PCG g(seed, seed);
  return static_cast<int64_t>(g.Uint64N(static_cast<uint64_t>(n)));
}

void CryptoRandom(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // The kernel may deliver fewer bytes than asked, so the loop continues after what arrived.
    ssize_t got = getrandom(p, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      platform::Fatal("getrandom failed");
    }
    p += got;
    len -= static_cast<size_t>(got);
  }
}

std::string HexString(int n) {
  if (n <= 0) return std::string();
  // Rounded up for odd n: 5 digits take 3 bytes, and the sixth digit is cut off at the end.
  const size_t nbytes = (static_cast<size_t>(n) + 1) / 2;
  unsigned char bytes[64];
  std::string out;
  out.reserve(nbytes * 2);
  for (size_t done = 0; done < nbytes;) {
    const size_t chunk = std::min(nbytes - done, sizeof(bytes));
    CryptoRandom(bytes, chunk);
    platform::strings::AppendHex(out, std::span(bytes, chunk));
    done += chunk;
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

PCG& ThreadSource() {
  thread_local PCG g = [] {
    uint64_t seed[2];
    CryptoRandom(seed, sizeof(seed));
    return PCG(seed[0], seed[1]);
  }();
  return g;
}

}  // namespace

uint64_t Uint64() { return ThreadSource().Uint64(); }
uint64_t Uint64N(uint64_t n) { return ThreadSource().Uint64N(n); }

}  // namespace vd::rands
