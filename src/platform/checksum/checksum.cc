#include "platform/checksum/checksum.h"

#include <immintrin.h>

#include <cstring>

#include "platform/error/error.h"

namespace vd::platform::checksum {
namespace internal {
namespace {

// One's-complement sums are independent of byte order, so the words are
// summed as the host (little-endian) loads them and the folded result is
// byte-swapped once at the end.
inline uint16_t Fold(uint64_t sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

inline uint16_t Finish(uint64_t le_sum, uint16_t initial) {
  uint16_t be = __builtin_bswap16(Fold(le_sum));
  return Fold(uint64_t{be} + initial);
}

// The scalar tail: 8 bytes at a time with carries, then the rest.
inline uint64_t SumScalar(const uint8_t* p, size_t n, uint64_t acc) {
  unsigned __int128 sum = acc;
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    sum += w[0];
    sum += w[1];
    sum += w[2];
    sum += w[3];
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    sum += w;
    p += 8;
    n -= 8;
  }
  uint64_t rest = 0;
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    rest += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    rest += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) rest += *p;  // the high byte of a big-endian word: the low byte here
  sum += rest;
  uint64_t lo = static_cast<uint64_t>(sum), hi = static_cast<uint64_t>(sum >> 64);
  uint64_t folded = lo + hi;
  return folded + (folded < lo);  // end-around carry
}

}  // namespace

uint16_t ChecksumAMD64(std::span<const uint8_t> b, uint16_t initial) {
  return Finish(SumScalar(b.data(), b.size(), 0), initial);
}

// The vector variants widen 16-bit words to 32-bit lanes and add. A lane
// takes at most one word per step, so it cannot overflow within 2^15 steps;
// the lanes are folded into a 64-bit total after each run of that many.
__attribute__((target("sse2"))) uint16_t ChecksumSSE2(std::span<const uint8_t> b, uint16_t initial) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  uint64_t total = 0;
  const __m128i zero = _mm_setzero_si128();
  while (n >= 32) {
    __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (size_t steps = 0; n >= 32 && steps < (1u << 15); ++steps) {
      __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      a0 = _mm_add_epi32(a0, _mm_unpacklo_epi16(v0, zero));
      a1 = _mm_add_epi32(a1, _mm_unpackhi_epi16(v0, zero));
      a2 = _mm_add_epi32(a2, _mm_unpacklo_epi16(v1, zero));
      a3 = _mm_add_epi32(a3, _mm_unpackhi_epi16(v1, zero));
      p += 32;
      n -= 32;
    }
    alignas(16) uint32_t lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), a0);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), a1);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 8), a2);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 12), a3);
    for (uint32_t l : lanes) total += l;
  }
  return Finish(SumScalar(p, n, Fold(total)), initial);
}

// Sums whole 64-byte blocks of p into 64-bit lanes and out, advancing p and
// n past them (and dst, with each block stored to it, when kCopy).
template <bool kCopy>
__attribute__((target("avx2"))) inline uint64_t SumBlocksAVX2(uint8_t*& dst, const uint8_t*& p, size_t& n) {
  uint64_t total = 0;
  const __m256i zero = _mm256_setzero_si256();
  while (n >= 64) {
    __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (size_t steps = 0; n >= 64 && steps < (1u << 15); ++steps) {
      __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      if constexpr (kCopy) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), v1);
        dst += 64;
      }
      a0 = _mm256_add_epi32(a0, _mm256_unpacklo_epi16(v0, zero));
      a1 = _mm256_add_epi32(a1, _mm256_unpackhi_epi16(v0, zero));
      a2 = _mm256_add_epi32(a2, _mm256_unpacklo_epi16(v1, zero));
      a3 = _mm256_add_epi32(a3, _mm256_unpackhi_epi16(v1, zero));
      p += 64;
      n -= 64;
    }
    // Sum the 32-bit lanes into 64-bit ones, then out.
    __m256i s = _mm256_add_epi64(_mm256_unpacklo_epi32(a0, zero), _mm256_unpackhi_epi32(a0, zero));
    s = _mm256_add_epi64(s, _mm256_add_epi64(_mm256_unpacklo_epi32(a1, zero), _mm256_unpackhi_epi32(a1, zero)));
    s = _mm256_add_epi64(s, _mm256_add_epi64(_mm256_unpacklo_epi32(a2, zero), _mm256_unpackhi_epi32(a2, zero)));
    s = _mm256_add_epi64(s, _mm256_add_epi64(_mm256_unpacklo_epi32(a3, zero), _mm256_unpackhi_epi32(a3, zero)));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
    total += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
  return total;
}

__attribute__((target("avx2"))) uint16_t ChecksumAVX2(std::span<const uint8_t> b, uint16_t initial) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  uint8_t* unused = nullptr;
  const uint64_t total = SumBlocksAVX2<false>(unused, p, n);
  return Finish(SumScalar(p, n, Fold(total)), initial);
}

// As ChecksumAVX2, storing each 64 bytes to dst as they are summed.
__attribute__((target("avx2"))) uint16_t CopyAndChecksumAVX2(uint8_t* dst, std::span<const uint8_t> src,
                                                             uint16_t initial) {
  const uint8_t* p = src.data();
  size_t n = src.size();
  const uint64_t total = SumBlocksAVX2<true>(dst, p, n);
  // The last bytes are summed where they were copied to, still in cache.
  if (n > 0) std::memcpy(dst, p, n);
  return Finish(SumScalar(dst, n, Fold(total)), initial);
}

bool HaveAVX2() {
  return __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}
bool HaveSSE2() { return __builtin_cpu_supports("sse2"); }

}  // namespace internal

namespace {
using ChecksumFunc = uint16_t (*)(std::span<const uint8_t>, uint16_t);
using CopyChecksumFunc = uint16_t (*)(uint8_t*, std::span<const uint8_t>, uint16_t);
ChecksumFunc Choose() {
  __builtin_cpu_init();
  if (internal::HaveAVX2()) return internal::ChecksumAVX2;
  if (internal::HaveSSE2()) return internal::ChecksumSSE2;
  return internal::ChecksumAMD64;
}
CopyChecksumFunc ChooseCopy() {
  __builtin_cpu_init();
  if (internal::HaveAVX2()) return internal::CopyAndChecksumAVX2;
  return internal::CopyThenChecksum;
}
// Chosen while the program's static objects are made, before any task runs.
const ChecksumFunc chosen = Choose();
const CopyChecksumFunc chosen_copy = ChooseCopy();
}  // namespace

namespace internal {
uint16_t CopyThenChecksum(uint8_t* dst, std::span<const uint8_t> src, uint16_t initial) {
  if (!src.empty()) std::memcpy(dst, src.data(), src.size());
  return Checksum(std::span<const uint8_t>(dst, src.size()), initial);
}
}  // namespace internal

uint16_t Checksum(std::span<const uint8_t> b, uint16_t initial) {
  // A use from another static initialiser may come before `chosen` is set.
  ChecksumFunc f = chosen ? chosen : Choose();
  return f(b, initial);
}

uint16_t CopyAndChecksum(std::span<uint8_t> dst, std::span<const uint8_t> src, uint16_t initial) {
  if (dst.size() < src.size()) platform::Fatal("checksum: copy into a shorter buffer");
  CopyChecksumFunc f = chosen_copy ? chosen_copy : ChooseCopy();
  return f(dst.data(), src, initial);
}

uint16_t PseudoHeaderChecksum(uint8_t protocol, std::span<const uint8_t> src, std::span<const uint8_t> dst,
                              uint16_t length) {
  if ((src.size() != 4 && src.size() != 16) || dst.size() != src.size()) platform::Fatal("bad addr length");
  uint16_t sum = Checksum(src, 0);
  sum = Checksum(dst, sum);
  uint32_t s = uint32_t{sum} + protocol + length;
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

}  // namespace vd::platform::checksum
