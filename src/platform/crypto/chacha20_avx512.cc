#include "platform/crypto/chacha20_avx512.h"

#include <algorithm>
#include <cstring>

// Every function below that touches a vector register carries this target, so
// the rest of the program keeps the baseline instruction set; the callers
// check HaveAvx512 (cpu.h) first.
#define VD_AVX512 __attribute__((target("avx512f,avx512vl")))

namespace vd::platform::crypto::internal {
namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// 16-lane vectors (zmm) and 8-lane vectors (ymm) through one set of names, so
// the rounds are written once. The code uses the compiler's vector types
// rather than intrinsics (g++ 12's AVX-512 intrinsics trip false
// -Wuninitialized warnings); every operation below compiles to one
// instruction: shifts and ORs into vprold, each shuffle into an unpack or a
// 128-bit lane shuffle.
struct Zmm {
  using V [[gnu::vector_size(64)]] = uint32_t;
  VD_AVX512 static V Set1(uint32_t x) { return V{} + x; }
  VD_AVX512 static V Lanes(uint32_t base) { return V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15} + base; }
  // Within each 128-bit lane: the low or high halves of a and b interleaved,
  // by 32-bit words or by 64-bit pairs.
  VD_AVX512 static V Lo32(V a, V b) {
    return __builtin_shufflevector(a, b, 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
  }
  VD_AVX512 static V Hi32(V a, V b) {
    return __builtin_shufflevector(a, b, 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
  }
  VD_AVX512 static V Lo64(V a, V b) {
    return __builtin_shufflevector(a, b, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
  }
  VD_AVX512 static V Hi64(V a, V b) {
    return __builtin_shufflevector(a, b, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
  }
};

struct Ymm {
  using V [[gnu::vector_size(32)]] = uint32_t;
  VD_AVX512 static V Set1(uint32_t x) { return V{} + x; }
  VD_AVX512 static V Lanes(uint32_t base) { return V{0, 1, 2, 3, 4, 5, 6, 7} + base; }
  VD_AVX512 static V Lo32(V a, V b) { return __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13); }
  VD_AVX512 static V Hi32(V a, V b) { return __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15); }
  VD_AVX512 static V Lo64(V a, V b) { return __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13); }
  VD_AVX512 static V Hi64(V a, V b) { return __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15); }
};

template <int N, class V>
VD_AVX512 inline V Rol(V a) {
  return (a << N) | (a >> (32 - N));
}

template <class V>
VD_AVX512 inline void Store(uint8_t* out, V v) {
  std::memcpy(out, &v, sizeof v);
}

template <class S>
VD_AVX512 inline void QuarterRound(typename S::V& a, typename S::V& b, typename S::V& c, typename S::V& d) {
  a += b;
  d = Rol<16>(d ^ a);
  c += d;
  b = Rol<12>(b ^ c);
  a += b;
  d = Rol<8>(d ^ a);
  c += d;
  b = Rol<7>(b ^ c);
}

// x[w] holds word w of consecutive blocks, one per lane of S::V (lane i:
// block counter + i).
// The input words are broadcast again for the final addition rather than
// kept, so the state vectors have the register file to themselves.
template <class S>
VD_AVX512 inline typename S::V Input(int i, const uint32_t key[8], const uint32_t nonce[3], uint32_t counter) {
  if (i < 4) return S::Set1(kSigma[i]);
  if (i < 12) return S::Set1(key[i - 4]);
  if (i == 12) return S::Lanes(counter);
  return S::Set1(nonce[i - 13]);
}

template <class S>
VD_AVX512 inline void DoubleRound(typename S::V x[16]) {
  QuarterRound<S>(x[0], x[4], x[8], x[12]);
  QuarterRound<S>(x[1], x[5], x[9], x[13]);
  QuarterRound<S>(x[2], x[6], x[10], x[14]);
  QuarterRound<S>(x[3], x[7], x[11], x[15]);
  QuarterRound<S>(x[0], x[5], x[10], x[15]);
  QuarterRound<S>(x[1], x[6], x[11], x[12]);
  QuarterRound<S>(x[2], x[7], x[8], x[13]);
  QuarterRound<S>(x[3], x[4], x[9], x[14]);
}

// The first two steps of both transposes: within each 128-bit lane j, u[4k+r]
// ends up holding words 4k..4k+3 of block 4j+r.
template <class S>
VD_AVX512 inline void Interleave(typename S::V x[16]) {
  using V = typename S::V;
  V t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 16; i += 2) {
    t[i] = S::Lo32(x[i], x[i + 1]);
    t[i + 1] = S::Hi32(x[i], x[i + 1]);
  }
#pragma GCC unroll 4
  for (int k = 0; k < 16; k += 4) {
    x[k] = S::Lo64(t[k], t[k + 2]);
    x[k + 1] = S::Hi64(t[k], t[k + 2]);
    x[k + 2] = S::Lo64(t[k + 1], t[k + 3]);
    x[k + 3] = S::Hi64(t[k + 1], t[k + 3]);
  }
}

// Writes the blocks of a finished state in order, 64 bytes each.
VD_AVX512 inline void WriteBlocks(Zmm::V x[16], uint8_t* out) {
  using V = Zmm::V;
  Interleave<Zmm>(x);
  // A 4x4 transpose of 128-bit lanes per r: block 4j+r is lane j of x[r],
  // x[4+r], x[8+r] and x[12+r].
#pragma GCC unroll 4
  for (int r = 0; r < 4; r++) {
    V s0 = __builtin_shufflevector(x[r], x[4 + r], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    V s1 = __builtin_shufflevector(x[r], x[4 + r], 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    V s2 = __builtin_shufflevector(x[8 + r], x[12 + r], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    V s3 = __builtin_shufflevector(x[8 + r], x[12 + r], 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    Store(out + 64 * (0 + r),
          __builtin_shufflevector(s0, s2, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27));
    Store(out + 64 * (4 + r),
          __builtin_shufflevector(s0, s2, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31));
    Store(out + 64 * (8 + r),
          __builtin_shufflevector(s1, s3, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27));
    Store(out + 64 * (12 + r),
          __builtin_shufflevector(s1, s3, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31));
  }
}

VD_AVX512 inline void WriteBlocks(Ymm::V x[16], uint8_t* out) {
  Interleave<Ymm>(x);
  // Block 4j+r: lane j of x[r] and x[4+r] (words 0-7), of x[8+r] and x[12+r]
  // (words 8-15).
#pragma GCC unroll 4
  for (int r = 0; r < 4; r++) {
    Store(out + 64 * r, __builtin_shufflevector(x[r], x[4 + r], 0, 1, 2, 3, 8, 9, 10, 11));
    Store(out + 64 * r + 32, __builtin_shufflevector(x[8 + r], x[12 + r], 0, 1, 2, 3, 8, 9, 10, 11));
    Store(out + 64 * (4 + r), __builtin_shufflevector(x[r], x[4 + r], 4, 5, 6, 7, 12, 13, 14, 15));
    Store(out + 64 * (4 + r) + 32, __builtin_shufflevector(x[8 + r], x[12 + r], 4, 5, 6, 7, 12, 13, 14, 15));
  }
}

// The blocks of two states (A's lanes, then B's) from counter on, written to
// out in order. The two states are independent, so their rounds overlap in
// the processor: one state alone is a chain of dependent instructions that
// leaves most of the vector units idle.
template <class A, class B>
VD_AVX512 void PassPair(const uint32_t key[8], const uint32_t nonce[3], uint32_t counter, uint8_t* out) {
  typename A::V x[16];
  typename B::V y[16];
  uint32_t counter_y = counter + sizeof(typename A::V) / 4;
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) {
    x[i] = Input<A>(i, key, nonce, counter);
    y[i] = Input<B>(i, key, nonce, counter_y);
  }
  for (int r = 0; r < 10; r++) {
    DoubleRound<A>(x);
    DoubleRound<B>(y);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) {
    x[i] += Input<A>(i, key, nonce, counter);
    y[i] += Input<B>(i, key, nonce, counter_y);
  }
  WriteBlocks(x, out);
  WriteBlocks(y, out + 64 * (sizeof(typename A::V) / 4));
}

template <class S>
VD_AVX512 void Pass(const uint32_t key[8], const uint32_t nonce[3], uint32_t counter, uint8_t* out) {
  typename S::V x[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) x[i] = Input<S>(i, key, nonce, counter);
  for (int r = 0; r < 10; r++) DoubleRound<S>(x);
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) x[i] += Input<S>(i, key, nonce, counter);
  WriteBlocks(x, out);
}

VD_AVX512 inline void Xor64(uint8_t* data, const uint8_t* ks) {
  Zmm::V d, k;
  std::memcpy(&d, data, 64);
  std::memcpy(&k, ks, 64);
  Store(data, d ^ k);
}

}  // namespace

// The narrowest pass that covers the blocks.
VD_AVX512 size_t ChaCha20Pass(const uint32_t key[8], const uint32_t nonce[3], uint32_t counter, uint8_t* out,
                              size_t blocks) {
  if (blocks <= 8) {
    Pass<Ymm>(key, nonce, counter, out);
    return 8;
  }
  if (blocks <= 16) {
    Pass<Zmm>(key, nonce, counter, out);
    return 16;
  }
  if (blocks <= 24) {
    PassPair<Zmm, Ymm>(key, nonce, counter, out);
    return 24;
  }
  PassPair<Zmm, Zmm>(key, nonce, counter, out);
  return 32;
}

VD_AVX512 void XorBytes(uint8_t* data, const uint8_t* keystream, size_t len) {
  size_t i = 0;
  for (; i + 64 <= len; i += 64) Xor64(data + i, keystream + i);
  for (; i < len; i++) data[i] ^= keystream[i];
}

VD_AVX512 void ChaCha20Xor(const uint32_t key[8], const uint32_t nonce[3], uint32_t counter, uint8_t* data,
                           size_t len) {
  alignas(64) uint8_t ks[kMaxChaCha20Blocks * 64];
  size_t used = 0;
  while (len > 0) {
    size_t width = ChaCha20Pass(key, nonce, counter, ks, (len + 63) / 64);
    used = std::max(used, width * 64);
    size_t n = std::min(len, width * 64);
    XorBytes(data, ks, n);
    data += n;
    len -= n;
    counter += static_cast<uint32_t>(width);
  }
  // The keystream with the ciphertext gives the plaintext: not left behind.
  explicit_bzero(ks, used);
}

}  // namespace vd::platform::crypto::internal
