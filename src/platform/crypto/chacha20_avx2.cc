#include "platform/crypto/chacha20_avx2.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto/poly1305.h"

// Every function below that touches a vector register carries this target, so
// the rest of the program keeps the baseline instruction set; aead.cc calls
// in only when the processor has AVX2 and BMI2 (cpu.h). The Poly1305 code is
// inlined here, so it is compiled for the same target: its 128-bit products
// become mulx, which leaves the flags to the carry chains.
#define VD_AVX2 __attribute__((target("avx2,bmi2")))

namespace vd::platform::crypto::internal {
namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// The constant row in both halves of a register, in one broadcast load. Left
// to itself the compiler, which knows the constant, loads one half and
// copies it to the other, a few cycles longer, and a pass's first round
// waits for it (256 bytes sealed: about 1 % of the time).
VD_AVX2 inline __m256i SigmaRow() {
  __m256i r;
  asm("vbroadcasti128 %[m], %[r]" : [r] "=x"(r) : [m] "m"(kSigma));
  return r;
}

// Word j of the nonce (its bytes 4j to 4j + 3, little-endian).
[[gnu::always_inline]] inline int NonceWord(const uint8_t nonce[12], int j) {
  uint32_t w;
  std::memcpy(&w, nonce + 4 * j, 4);
  return static_cast<int>(w);
}

// Byte shuffles that turn each 32-bit word left by 16 and by 8 bits.
alignas(32) constexpr uint8_t kRol16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                            2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) constexpr uint8_t kRol8[32] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                           3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};

// The wide pass: 8 blocks side by side, x[w] holding word w of every block
// (lane i: block counter + i). Rotations by 16 and 8 are byte shuffles (one
// instruction); by 12 and 7, two shifts and an OR.
struct X8 {
  using V = __m256i;
  static constexpr size_t kBlocks = 8;
  VD_AVX2 static V Set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  VD_AVX2 static V Lanes(uint32_t base) {
    return _mm256_add_epi32(Set1(base), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  VD_AVX2 static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  VD_AVX2 static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  VD_AVX2 static V Rol16(V a) {
    return _mm256_shuffle_epi8(a, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1,
                                                   6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  VD_AVX2 static V Rol8(V a) {
    return _mm256_shuffle_epi8(a, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2,
                                                   7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
  }
  template <int N>
  VD_AVX2 static V Rol(V a) {
    return _mm256_or_si256(_mm256_slli_epi32(a, N), _mm256_srli_epi32(a, 32 - N));
  }

  // x[w] holds word w of the 8 blocks (lane i: block i); writes the blocks in
  // order. The unpacks transpose within each 128-bit half, which holds
  // blocks 0-3 in the low half and 4-7 in the high; the 128-bit permutes
  // then join the two halves of each block's 32-byte rows.
  VD_AVX2 static void Write(V x[16], uint8_t* out) {
#pragma GCC unroll 4
    for (int g = 0; g < 4; g++) {
      V t0 = _mm256_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
      V t1 = _mm256_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
      V t2 = _mm256_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
      V t3 = _mm256_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
      // x[4g + j]: words 4g..4g+3 of block j (low half) and of block j + 4.
      x[4 * g] = _mm256_unpacklo_epi64(t0, t2);
      x[4 * g + 1] = _mm256_unpackhi_epi64(t0, t2);
      x[4 * g + 2] = _mm256_unpacklo_epi64(t1, t3);
      x[4 * g + 3] = _mm256_unpackhi_epi64(t1, t3);
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
      auto* lo = reinterpret_cast<V*>(out + 64 * j);
      auto* hi = reinterpret_cast<V*>(out + 64 * (j + 4));
      _mm256_storeu_si256(lo, _mm256_permute2x128_si256(x[j], x[4 + j], 0x20));
      _mm256_storeu_si256(lo + 1, _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x20));
      _mm256_storeu_si256(hi, _mm256_permute2x128_si256(x[j], x[4 + j], 0x31));
      _mm256_storeu_si256(hi + 1, _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x31));
    }
  }
};

// Two quarter rounds side by side, on independent words.
VD_AVX2 inline void QuarterRounds(__m256i& a1, __m256i& b1, __m256i& c1, __m256i& d1, __m256i& a2, __m256i& b2,
                                  __m256i& c2, __m256i& d2) {
  a1 = X8::Add(a1, b1);
  a2 = X8::Add(a2, b2);
  d1 = X8::Rol16(X8::Xor(d1, a1));
  d2 = X8::Rol16(X8::Xor(d2, a2));
  c1 = X8::Add(c1, d1);
  c2 = X8::Add(c2, d2);
  b1 = X8::Rol<12>(X8::Xor(b1, c1));
  b2 = X8::Rol<12>(X8::Xor(b2, c2));
  a1 = X8::Add(a1, b1);
  a2 = X8::Add(a2, b2);
  d1 = X8::Rol8(X8::Xor(d1, a1));
  d2 = X8::Rol8(X8::Xor(d2, a2));
  c1 = X8::Add(c1, d1);
  c2 = X8::Add(c2, d2);
  b1 = X8::Rol<7>(X8::Xor(b1, c1));
  b2 = X8::Rol<7>(X8::Xor(b2, c2));
}

// Word i of the input state of blocks counter, counter + 1, ... (one per
// lane). The words are broadcast again for the final addition rather than
// kept, so the state has the register file to itself.
VD_AVX2 inline __m256i Input(int i, const uint32_t key[8], const uint8_t nonce[12], uint32_t counter) {
  if (i < 4) return X8::Set1(kSigma[i]);
  if (i < 12) return X8::Set1(key[i - 4]);
  if (i == 12) return X8::Lanes(counter);
  return X8::Set1(static_cast<uint32_t>(NonceWord(nonce, i - 13)));
}

// Absorbs blocks [done, until) of in: the Poly1305 work spread among the
// vector work that hides it.
VD_AVX2 inline void Absorb(Poly1305Regs& r, const uint8_t* in, size_t& done, size_t until) {
  for (; done < until; done++) r.Block(in + 16 * done);
}

// Writes 8 keystream blocks from block counter on into out. While the rounds
// run, absorbs mac_blocks 16-byte blocks of mac_in into mac (none when
// mac_blocks is 0), a tenth of them after each double round (spread finer,
// or in a fixed pattern, they measured slower).
//
// The 16 state vectors and a temporary need more registers than there are,
// and left to itself the compiler spills and reloads several vectors in
// every double round. Here only two of the four c words (8 to 11) are in
// registers at a time: the column round's first pair of quarter rounds and
// the diagonal round's second use words 8 and 9, the other two pairs words
// 10 and 11, so each double round swaps them through memory twice. The
// empty assembly statements make the compiler take them from memory as
// written. A tenth less time than the plain form.
VD_AVX2 void WidePass(const uint32_t key[8], const uint8_t nonce[12], uint32_t counter, uint8_t* out, Poly1305& mac,
                      const uint8_t* mac_in, size_t mac_blocks) {
  __m256i x[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) x[i] = Input(i, key, nonce, counter);
  alignas(32) __m256i spill[4] = {x[8], x[9], x[10], x[11]};
  __m256i c8 = x[8], c9 = x[9], c10, c11;
  // The state is read only when there is something to absorb: a first pass
  // runs before the key it makes is in it.
  Poly1305Regs r = mac_blocks > 0 ? Poly1305Regs::Load(mac) : Poly1305Regs{};
  size_t done = 0;
  for (int round = 0; round < 10; round++) {
    QuarterRounds(x[0], x[4], c8, x[12], x[1], x[5], c9, x[13]);
    spill[0] = c8;
    spill[1] = c9;
    asm("" : "+m"(spill));
    c10 = spill[2];
    c11 = spill[3];
    QuarterRounds(x[2], x[6], c10, x[14], x[3], x[7], c11, x[15]);
    QuarterRounds(x[0], x[5], c10, x[15], x[1], x[6], c11, x[12]);
    spill[2] = c10;
    spill[3] = c11;
    asm("" : "+m"(spill));
    c8 = spill[0];
    c9 = spill[1];
    QuarterRounds(x[2], x[7], c8, x[13], x[3], x[4], c9, x[14]);
    Absorb(r, mac_in, done, mac_blocks * (round + 1) / 10);
  }
  if (mac_blocks > 0) r.Store(mac);
  x[8] = c8;
  x[9] = c9;
  x[10] = spill[2];
  x[11] = spill[3];
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) x[i] = X8::Add(x[i], Input(i, key, nonce, counter));
  X8::Write(x, out);
}

// The short pass: 2 blocks per register, a row of 4 words of each in each
// 128-bit half (block counter in the low half, counter + 1 in the high);
// kPairs such sets side by side. For messages of a few blocks, where the 20
// rounds' chain of dependent instructions rather than their number sets the
// time: 2 blocks take a third of the instructions of the wide pass, which
// computes 8 however few are needed.
template <int kPairs>
struct Rows {
  static constexpr size_t kBlocks = 2 * kPairs;

  // The byte shuffles take their masks from memory: kept in registers, the
  // two masks leave too few for the state of three pairs, and the compiler
  // spills state rows, whose reloads sit on the rounds' chain. A load of a
  // constant is off the chain.
  VD_AVX2 static __m256i Shuffle(__m256i a, const uint8_t (&mask)[32]) {
    __m256i r;
    asm("vpshufb %[m], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [m] "m"(mask));
    return r;
  }
  VD_AVX2 static __m256i Rol16(__m256i a) { return Shuffle(a, kRol16); }
  VD_AVX2 static __m256i Rol8(__m256i a) { return Shuffle(a, kRol8); }

  // One quarter round on every column (or diagonal) of one set. The
  // rotations by 12 and 7 take two shifts and an OR, and this processor
  // family cannot always issue both shifts in one cycle. The shifted halves
  // share no bits, so with kSplit the addition after the rotation by 12
  // takes them one at a time (a + lo + hi), the first as soon as it is
  // there, rather than waiting for their OR: a few percent off a short
  // message whose rounds are bound by their chain. It costs an instruction,
  // so where the rounds share the core with a Poly1305 chain or with other
  // sets the plain form is faster: the staggered passes split only set 0,
  // whose end the chain waits for. (The same split for the rotation by 7,
  // whose halves would have to live on into the next quarter round, measured
  // no faster with one set and a tenth slower with three.)
  template <bool kSplit = true>
  [[gnu::always_inline]] VD_AVX2 static void Quarter(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = _mm256_add_epi32(a, b);
    d = Rol16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d);
    if constexpr (kSplit) {
      __m256i x = _mm256_xor_si256(b, c);
      __m256i lo = _mm256_slli_epi32(x, 12), hi = _mm256_srli_epi32(x, 20);
      b = _mm256_or_si256(lo, hi);
      a = _mm256_add_epi32(_mm256_add_epi32(a, lo), hi);
    } else {
      b = X8::Rol<12>(_mm256_xor_si256(b, c));
      a = _mm256_add_epi32(a, b);
    }
    d = Rol8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d);
    b = X8::Rol<7>(_mm256_xor_si256(b, c));
  }

  // One quarter round on every column (or diagonal) of every set at once.
  VD_AVX2 static void Quarter(__m256i a[], __m256i b[], __m256i c[], __m256i d[]) {
#pragma GCC unroll 4
    for (int k = 0; k < kPairs; k++) Quarter(a[k], b[k], c[k], d[k]);
  }

  // Lines the diagonals up as columns and back. Row b stays put and rows a,
  // c and d turn instead: b is the last row a quarter round finishes, so
  // turning it would put the shuffle on the chain that sets the pace.
  template <int kA, int kC, int kD>
  [[gnu::always_inline]] VD_AVX2 static void Turn(__m256i& a, __m256i& c, __m256i& d) {
    a = _mm256_shuffle_epi32(a, kA);
    c = _mm256_shuffle_epi32(c, kC);
    d = _mm256_shuffle_epi32(d, kD);
  }
  template <int kA, int kC, int kD>
  VD_AVX2 static void Turn(__m256i a[], __m256i c[], __m256i d[]) {
#pragma GCC unroll 4
    for (int k = 0; k < kPairs; k++) Turn<kA, kC, kD>(a[k], c[k], d[k]);
  }

  // A column round and a diagonal round of one set, as Keystream makes them
  // on all sets at once.
  template <bool kSplit = true>
  [[gnu::always_inline]] VD_AVX2 static void DoubleRound(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    Quarter<kSplit>(a, b, c, d);
    Turn<0x93, 0x39, 0x4e>(a, c, d);
    Quarter<kSplit>(a, b, c, d);
    Turn<0x39, 0x93, 0x4e>(a, c, d);
  }

  // Row 3 (counter and nonce) of blocks counter and counter + 1.
  // Built from two broadcast loads, a shift and a blend, not word by word:
  // it is the first round's input, and the inserts of eight words took
  // several cycles longer than the loads of the other rows.
  VD_AVX2 static __m256i Row3(uint32_t counter, const uint8_t nonce[12]) {
    int64_t n01;
    std::memcpy(&n01, nonce, 8);
    __m256i words01 = _mm256_slli_si256(_mm256_set1_epi64x(n01), 4);  // 0, n0, n1, n0 in each half
    __m256i row = _mm256_blend_epi32(words01, _mm256_set1_epi32(NonceWord(nonce, 2)), 0x88);
    return _mm256_add_epi32(row, _mm256_setr_epi32(static_cast<int>(counter), 0, 0, 0, static_cast<int>(counter + 1), 0,
                                                   0, 0));
  }

  // The keystream of blocks counter to counter + kBlocks - 1, as 32-byte
  // chunks in order (ks[2j], ks[2j + 1]: block j), left in registers. While
  // the rounds run, absorbs mac_blocks 16-byte blocks of mac_in into r.
  [[gnu::always_inline]] VD_AVX2 static void Keystream(const uint32_t key[8], const uint8_t nonce[12],
                                                       uint32_t counter, __m256i ks[2 * kBlocks], Poly1305Regs& r,
                                                       const uint8_t* mac_in, size_t mac_blocks) {
    __m256i sigma = SigmaRow();
    __m256i k0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
    __m256i k1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 4)));
    __m256i d0 = Row3(counter, nonce);
    __m256i a[kPairs], b[kPairs], c[kPairs], d[kPairs];
#pragma GCC unroll 4
    for (int k = 0; k < kPairs; k++) {
      a[k] = sigma;
      b[k] = k0;
      c[k] = k1;
      d[k] = _mm256_add_epi32(d0, _mm256_setr_epi32(2 * k, 0, 0, 0, 2 * k, 0, 0, 0));
    }
    size_t done = 0;
    for (size_t round = 1; round <= 10; round++) {
      Quarter(a, b, c, d);
      // Lane i takes diagonal i - 1: a from lane i - 1, c from i + 1, d
      // from i + 2.
      Turn<0x93, 0x39, 0x4e>(a, c, d);
      Quarter(a, b, c, d);
      Turn<0x39, 0x93, 0x4e>(a, c, d);
      Absorb(r, mac_in, done, mac_blocks * round / 10);
    }
    // The input rows are loaded again for the final addition rather than
    // kept: held through the rounds, they leave the state of three pairs
    // too few registers, and the compiler spills state rows in every round.
    // The empty assembly statement claims to change memory, so the loads
    // are made here.
    asm volatile("" ::: "memory");
    sigma = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kSigma)));
    k0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
    k1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 4)));
    d0 = Row3(counter, nonce);
#pragma GCC unroll 4
    for (int k = 0; k < kPairs; k++) {
      __m256i ra = _mm256_add_epi32(a[k], sigma);
      __m256i rb = _mm256_add_epi32(b[k], k0);
      __m256i rc = _mm256_add_epi32(c[k], k1);
      __m256i rd = _mm256_add_epi32(d[k], _mm256_add_epi32(d0, _mm256_setr_epi32(2 * k, 0, 0, 0, 2 * k, 0, 0, 0)));
      ks[4 * k] = _mm256_permute2x128_si256(ra, rb, 0x20);
      ks[4 * k + 1] = _mm256_permute2x128_si256(rc, rd, 0x20);
      ks[4 * k + 2] = _mm256_permute2x128_si256(ra, rb, 0x31);
      ks[4 * k + 3] = _mm256_permute2x128_si256(rc, rd, 0x31);
    }
  }

  VD_AVX2 static void Pass(const uint32_t key[8], const uint8_t nonce[12], uint32_t counter, uint8_t* out,
                           Poly1305& mac, const uint8_t* mac_in, size_t mac_blocks) {
    // The state is read only when there is something to absorb: a first
    // pass runs before the key it makes is in it.
    Poly1305Regs r = mac_blocks > 0 ? Poly1305Regs::Load(mac) : Poly1305Regs{};
    __m256i ks[2 * kBlocks];
    Keystream(key, nonce, counter, ks, r, mac_in, mac_blocks);
    if (mac_blocks > 0) r.Store(mac);
#pragma GCC unroll 12
    for (size_t i = 0; i < 2 * kBlocks; i++) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + i, ks[i]);
  }
};

// The narrowest pass that covers the blocks; returns its width. Inlined: as
// a call of its own it costs the short messages a tenth of their time.
[[gnu::always_inline]] VD_AVX2 inline size_t PassFor(size_t blocks, const uint32_t key[8], const uint8_t nonce[12],
                                                     uint32_t counter, uint8_t* out, Poly1305& mac,
                                                     const uint8_t* mac_in, size_t mac_blocks) {
  if (blocks <= 2) {
    Rows<1>::Pass(key, nonce, counter, out, mac, mac_in, mac_blocks);
    return 2;
  }
  if (blocks <= 4) {
    Rows<2>::Pass(key, nonce, counter, out, mac, mac_in, mac_blocks);
    return 4;
  }
  if (blocks <= 6) {
    Rows<3>::Pass(key, nonce, counter, out, mac, mac_in, mac_blocks);
    return 6;
  }
  WidePass(key, nonce, counter, out, mac, mac_in, mac_blocks);
  return X8::kBlocks;
}

// data ^= ks for len bytes.
VD_AVX2 void XorBytes(uint8_t* data, const uint8_t* ks, size_t len) {
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    auto* d = reinterpret_cast<__m256i*>(data + i);
    __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ks + i));
    _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), k));
  }
  for (; i < len; i++) data[i] ^= ks[i];
}

constexpr size_t kPassBytes = X8::kBlocks * 64;

// Zeros n bytes (a multiple of 32) at p, 32-byte aligned, in stores that the
// compiler keeps: the empty assembly statement after each claims to read the
// memory. Inline rather than explicit_bzero, whose three calls per message
// would cost a short message a tenth of its time.
VD_AVX2 void Wipe(void* p, size_t n) {
  auto* v = static_cast<__m256i*>(p);
  for (size_t i = 0; i < n / 32; i++) {
    _mm256_store_si256(v + i, _mm256_setzero_si256());
    // Also keeps the compiler from making the loop a call of memset.
    asm volatile("" : : "r"(v + i) : "memory");
  }
}

// What a message's passes need besides the key: the Poly1305 state, and the
// keystream of the first pass (block 0 being the Poly1305 key) and of the
// pass after it, two buffers in turn. Wiped when done: the one-time key and
// the keystream (which with the ciphertext gives the plaintext) do not stay
// on the stack; only what was written is wiped.
struct Scratch {
  alignas(32) Poly1305 mac;
  alignas(32) uint8_t ks[2][kPassBytes];
  size_t used[2] = {0, 0};
  static_assert(sizeof(Poly1305) % 32 == 0);

  Scratch() = default;
  VD_AVX2 ~Scratch() {
    Wipe(&mac, sizeof mac);
    Wipe(ks[0], used[0]);
    Wipe(ks[1], used[1]);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // A pass of the blocks that cover `bytes` (at most a pass) into buffer i,
  // absorbing mac_bytes (whole blocks) of mac_in meanwhile; returns its width.
  VD_AVX2 size_t Next(int i, size_t bytes, const uint32_t key[8], const uint8_t nonce[12], uint32_t counter,
                      const uint8_t* mac_in, size_t mac_bytes) {
    size_t width = PassFor((bytes + 63) / 64, key, nonce, counter, ks[i], mac, mac_in, mac_bytes / 16);
    used[i] = std::max(used[i], width * 64);
    return width;
  }

  // The message's first pass: block 0 and as many data blocks as it holds.
  // Keys Poly1305 with block 0 and absorbs the additional data. Returns how
  // many of the message's bytes the pass covers; ks[0] + 64 holds their
  // keystream.
  VD_AVX2 size_t First(const uint32_t key[8], const uint8_t nonce[12], size_t len, const uint8_t* ad,
                       size_t ad_len) {
    size_t width = Next(0, std::min(len, kPassBytes - 64) + 64, key, nonce, 0, nullptr, 0);
    Poly1305Init(mac, ks[0]);
    if (ad_len > 0) Poly1305Padded(mac, ad, ad_len);
    return std::min(len, (width - 1) * 64);
  }
};

// data ^= the keystream from block counter on, for len bytes.
VD_AVX2 void XorStream(const uint32_t key[8], const uint8_t nonce[12], uint32_t counter, uint8_t* data, size_t len) {
  Scratch s;
  while (len > 0) {
    size_t n = std::min(len, kPassBytes);
    counter += static_cast<uint32_t>(s.Next(0, n, key, nonce, counter, nullptr, 0));
    XorBytes(data, s.ks[0], n);
    data += n;
    len -= n;
  }
}

// In constant time: no branch on where the tags differ.
VD_AVX2 bool TagsEqual(const uint8_t a[16], const uint8_t b[16]) {
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// The keystream of a short message, blocks 0 to 2 * kPairs - 1, in kPairs
// sets of two blocks as Rows computes them, but set 1 starts kStart1 double
// rounds after set 0 and set 2 kStart2 after it, rather than beside it. So
// the sets finish in turn: set 0, with the Poly1305 key, well before the pass
// as a whole, and the Poly1305 chain (which needs that key before anything)
// runs on the integer unit beside the later sets' rounds rather than after
// them all. The processor runs the oldest ready instructions first, so the
// earlier sets' rounds, coming first in each step, keep their lead; set 0
// alone takes the split rotation (Rows::Quarter), as its end is what the
// chain waits for.
template <int kPairs, int kStart1, int kStart2>
struct Staggered {
  using R = Rows<kPairs>;
  // The steps in which set k makes its first and its last double round.
  static constexpr int Start(int k) { return k == 0 ? 0 : k == 1 ? kStart1 : kStart2; }
  static constexpr int Last(int k) { return Start(k) + 9; }
  static constexpr int kSteps = Last(kPairs - 1) + 1;

  __m256i a[kPairs], b[kPairs], c[kPairs], d[kPairs];

  [[gnu::always_inline]] VD_AVX2 Staggered(const uint32_t key[8], const uint8_t nonce[12]) {
    __m256i sigma = SigmaRow();
    __m256i k0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
    __m256i k1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 4)));
    __m256i d0 = R::Row3(0, nonce);
#pragma GCC unroll 4
    for (int k = 0; k < kPairs; k++) {
      a[k] = sigma;
      b[k] = k0;
      c[k] = k1;
      d[k] = _mm256_add_epi32(d0, _mm256_setr_epi32(2 * k, 0, 0, 0, 2 * k, 0, 0, 0));
    }
  }

  // Step t: each set that has started and not finished makes a double round.
  [[gnu::always_inline]] VD_AVX2 void Step(int t) {
#pragma GCC unroll 4
    for (int k = 0; k < kPairs; k++) StepOf(t, k);
  }

  // Step t of sets [from, to) only.
  [[gnu::always_inline]] VD_AVX2 void StepSets(int t, int from, int to) {
#pragma GCC unroll 4
    for (int k = from; k < to; k++) StepOf(t, k);
  }

  // Set k's double round of step t, if it has one.
  [[gnu::always_inline]] VD_AVX2 void StepOf(int t, int k) {
    if (t < Start(k) || t > Last(k)) return;
    if (k == 0) {
      R::template DoubleRound<true>(a[k], b[k], c[k], d[k]);
    } else {
      R::template DoubleRound<false>(a[k], b[k], c[k], d[k]);
    }
  }

  // Set k's keystream after its last round: blocks 2k and 2k + 1 as 32-byte
  // chunks in order, ks[4k] to ks[4k + 3]. The input rows are loaded again
  // rather than kept through the rounds, as in Rows::Keystream; the empty
  // assembly statement claims to change memory, so the loads are made here.
  [[gnu::always_inline]] VD_AVX2 void Finish(int k, const uint32_t key[8], const uint8_t nonce[12],
                                             __m256i ks[]) {
    asm volatile("" ::: "memory");
    __m256i sigma = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kSigma)));
    __m256i k0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
    __m256i k1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 4)));
    __m256i d0 = R::Row3(static_cast<uint32_t>(2 * k), nonce);
    __m256i ra = _mm256_add_epi32(a[k], sigma);
    __m256i rb = _mm256_add_epi32(b[k], k0);
    __m256i rc = _mm256_add_epi32(c[k], k1);
    __m256i rd = _mm256_add_epi32(d[k], d0);
    ks[4 * k] = _mm256_permute2x128_si256(ra, rb, 0x20);
    ks[4 * k + 1] = _mm256_permute2x128_si256(rc, rd, 0x20);
    ks[4 * k + 2] = _mm256_permute2x128_si256(ra, rb, 0x31);
    ks[4 * k + 3] = _mm256_permute2x128_si256(rc, rd, 0x31);
  }
};

// Messages that one short pass covers: block 0 (the Poly1305 key) and up to
// 2 * kPairs - 1 blocks of data. The keystream is used as the pass leaves it
// in registers: the Poly1305 key goes straight to the integer unit and the
// data is XORed with the registers. Wiped when done: where the compiler keeps
// the keystream in memory, it does not stay there.
template <int kPairs>
struct Short {
  static constexpr size_t kMaxLen = (2 * kPairs - 1) * 64;
  static constexpr size_t kChunks = 4 * kPairs;  // 32-byte keystream chunks
  // Opening: the double rounds by which each set of the pass trails the one
  // before (Staggered), and the Poly1305 blocks absorbed after each step once
  // the key is there (about what the chain absorbs while the vector unit
  // runs a step, so that both instruction streams stay side by side in the
  // processor's window).
  static constexpr int kOpenLag = 3;
  static constexpr size_t kPerStep = 3;
  // Sealing, the same for the stagger and the blocks absorbed per step. Set
  // 1 starts a double round after set 0 and set 2 three after set 1: the
  // chain needs set 1's ciphertext four blocks after the key and set 2's
  // twelve, and each double round set 2 leaves until set 0 is done is a
  // double round of set 0 with two sets beside it rather than three (256
  // bytes: 4 % fewer cycles than set 2 a double round after set 1; one step
  // earlier or later, or 1 or 3 blocks a step, measured slower). Against the
  // sets side by side: 4-5 % fewer cycles at 128 and 192 bytes.
  static constexpr int kSealStart1 = 1;
  static constexpr int kSealStart2 = 4;
  static constexpr size_t kSealPerStep = 2;

  alignas(32) __m256i ks[kChunks];

  Short() = default;
  VD_AVX2 ~Short() { Wipe(ks, sizeof ks); }
  Short(const Short&) = delete;
  Short& operator=(const Short&) = delete;

  // Encrypts data in place and writes the tag. One set: its rounds, then
  // the Poly1305 chain. Two or three: the sets are staggered (Staggered,
  // kSealStart1 and kSealStart2) and each set's ciphertext is made as soon
  // as its rounds end, so the chain, which starts once set 0 has given the
  // key, absorbs it beside the later sets' rounds, kSealPerStep blocks ahead
  // of each step's rounds in the program (so that they are early in the
  // processor's window). It
  // gains less than in OpenTag: the chain needs every set's ciphertext, so
  // most of it still runs after the last set, and the stagger lengthens the
  // rounds (a set alone is bound by its chain of dependent instructions).
  // The Poly1305 state is local, not a member: the empty assembly
  // statements that claim to touch memory (Wipe) would otherwise put it in
  // memory, with a store and a load on its chain at every block.
  [[gnu::always_inline]] VD_AVX2 void Seal(const uint32_t key[8], const uint8_t nonce[12], uint8_t* data, size_t len,
                                           const uint8_t* ad, size_t ad_len, uint8_t tag[16]) {
    Poly1305Regs mac{};
    uint64_t pad0 = 0, pad1 = 0;
    if constexpr (kPairs == 1) {
      Rows<kPairs>::Keystream(key, nonce, 0, ks, mac, nullptr, 0);
      Keyed(mac, pad0, pad1);
      Xor(data, len);
      if (ad_len > 0) mac.Padded(ad, ad_len);
      mac.Padded(data, len);
    } else {
      using Stream = Staggered<kPairs, kSealStart1, kSealStart2>;
      Stream stream(key, nonce);
      size_t absorbed = 0, ready = 0;  // ciphertext bytes absorbed, and made
#pragma GCC unroll 16
      for (int t = 0; t < Stream::kSteps; t++) {
        for (size_t until = std::min(ready, absorbed + 16 * kSealPerStep); absorbed < until; absorbed += 16) {
          mac.Block(data + absorbed);
        }
        // Set 0's step, and after its last the key and the additional data,
        // come before the other sets' step in the program: the processor
        // runs the oldest ready instructions first, so the chain's start
        // does not wait behind their rounds.
        stream.StepSets(t, 0, 1);
        if (t == Stream::Last(0)) {
          stream.Finish(0, key, nonce, ks);
          Keyed(mac, pad0, pad1);
          if (ad_len > 0) mac.Padded(ad, ad_len);
        }
        stream.StepSets(t, 1, kPairs);
#pragma GCC unroll 4
        for (int k = 0; k < kPairs; k++) {
          if (t != Stream::Last(k)) continue;
          if (k != 0) stream.Finish(k, key, nonce, ks);
          // Set k: blocks 2k and 2k + 1, data chunks 4k - 2 to 4k + 1 (set
          // 0: the key, then chunks 0 and 1).
          XorChunks(data, len, k == 0 ? 0 : 4 * k - 2, 4 * k + 2);
          ready = std::min(len, size_t{64} * (2 * k + 1)) & ~size_t{15};
        }
      }
      mac.Padded(data + absorbed, len - absorbed);
    }
    mac.Lengths(ad_len, len);
    mac.Tag(pad0, pad1, tag);
  }

  // Computes the keystream and writes the tag over (ad, data), data being
  // the ciphertext, which it leaves as it is (Xor then decrypts it). The
  // tag needs nothing of the keystream but the key, so the pass's sets are
  // staggered (Staggered): the Poly1305 chain starts once set 0 is done and
  // absorbs the ciphertext beside the later sets' rounds, kPerStep blocks
  // after each step, rather than after the whole pass.
  [[gnu::always_inline]] VD_AVX2 void OpenTag(const uint32_t key[8], const uint8_t nonce[12], const uint8_t* data,
                                              size_t len, const uint8_t* ad, size_t ad_len, uint8_t tag[16]) {
    using Stream = Staggered<kPairs, kOpenLag, 2 * kOpenLag>;
    Stream stream(key, nonce);
    Poly1305Regs mac{};  // local, as in Seal
    uint64_t pad0 = 0, pad1 = 0;
    size_t absorbed = 0, ready = 0;  // ciphertext bytes absorbed, and ready to be
    // Unrolled: as a loop, opening measured 5-7 % slower.
#pragma GCC unroll 16
    for (int t = 0; t < Stream::kSteps; t++) {
      stream.Step(t);
#pragma GCC unroll 4
      for (int k = 0; k < kPairs; k++) {
        if (t != Stream::Last(k)) continue;
        stream.Finish(k, key, nonce, ks);
        if (k == 0) {
          Keyed(mac, pad0, pad1);
          if (ad_len > 0) mac.Padded(ad, ad_len);
          ready = len & ~size_t{15};
        }
      }
      for (size_t until = std::min(ready, absorbed + 16 * kPerStep); absorbed < until; absorbed += 16) {
        mac.Block(data + absorbed);
      }
    }
    mac.Padded(data + absorbed, len - absorbed);
    mac.Lengths(ad_len, len);
    mac.Tag(pad0, pad1, tag);
  }

  // data ^= the data blocks' keystream, for len <= kMaxLen bytes.
  [[gnu::always_inline]] VD_AVX2 void Xor(uint8_t* data, size_t len) const { XorChunks(data, len, 0, kChunks - 2); }

  // data ^= the keystream of data chunks [from, to) (chunk j: bytes 32j to
  // 32j + 31), as far as they lie below len. The chunk that the end cuts goes
  // through the stack, which is wiped after.
  [[gnu::always_inline]] VD_AVX2 void XorChunks(uint8_t* data, size_t len, size_t from, size_t to) const {
    size_t whole = len / 32;
#pragma GCC unroll 12
    for (size_t i = from; i < to; i++) {
      if (i < whole) {
        auto* d = reinterpret_cast<__m256i*>(data + 32 * i);
        _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), ks[i + 2]));
        continue;
      }
      // data is null when len is 0.
      if (i == whole && len % 32 != 0) {
        alignas(32) uint8_t tail[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(tail), ks[i + 2]);
        for (size_t j = 0; j < len % 32; j++) data[32 * i + j] ^= tail[j];
        Wipe(tail, sizeof tail);
      }
      break;
    }
  }

 private:
  // Keys Poly1305 with block 0 as it is in ks[0].
  [[gnu::always_inline]] VD_AVX2 void Keyed(Poly1305Regs& mac, uint64_t& pad0, uint64_t& pad1) const {
    __m128i r = _mm256_castsi256_si128(ks[0]), pad = _mm256_extracti128_si256(ks[0], 1);
    mac = Poly1305Regs::FromKey(static_cast<uint64_t>(_mm_cvtsi128_si64(r)),
                                static_cast<uint64_t>(_mm_extract_epi64(r, 1)));
    pad0 = static_cast<uint64_t>(_mm_cvtsi128_si64(pad));
    pad1 = static_cast<uint64_t>(_mm_extract_epi64(pad, 1));
  }
};

// The entry points below take their arguments as Avx2Seal and Avx2Open do,
// in the registers and stack slots where ChaCha20Poly1305::Seal and Open
// receive theirs, so that each call on the way here is a jump.
template <int kPairs>
[[gnu::noinline]] VD_AVX2 void ShortSeal(const uint32_t key[8], const uint8_t nonce[12], uint8_t* data, size_t len,
                                         uint8_t tag[16], AdView ad) {
  Short<kPairs> s;
  s.Seal(key, nonce, data, len, ad.data(), ad.size(), tag);
}

template <int kPairs>
[[gnu::noinline]] VD_AVX2 bool ShortOpen(const uint32_t key[8], const uint8_t nonce[12], uint8_t* data, size_t len,
                                         const uint8_t tag[16], AdView ad) {
  Short<kPairs> s;
  uint8_t want[16];
  s.OpenTag(key, nonce, data, len, ad.data(), ad.size(), want);
  if (!TagsEqual(want, tag)) return false;
  s.Xor(data, len);
  return true;
}

// Each later pass absorbs the ciphertext the pass before it made: at most a
// pass (32 Poly1305 blocks), always whole blocks.
[[gnu::noinline]] VD_AVX2 void LongSeal(const uint32_t key[8], const uint8_t nonce[12], uint8_t* data, size_t len,
                                        uint8_t tag[16], AdView ad_view) {
  const uint8_t* ad = ad_view.data();
  size_t ad_len = ad_view.size();
  Scratch s;
  size_t pos = s.First(key, nonce, len, ad, ad_len);
  XorBytes(data, s.ks[0] + 64, pos);
  size_t macced = 0;
  auto counter = static_cast<uint32_t>(pos / 64 + 1);
  while (pos < len) {
    size_t n = std::min(len - pos, kPassBytes);
    counter += static_cast<uint32_t>(s.Next(1, n, key, nonce, counter, data + macced, pos - macced));
    macced = pos;
    XorBytes(data + pos, s.ks[1], n);
    pos += n;
  }
  Poly1305AeadFinal(s.mac, data + macced, len - macced, ad_len, len, tag);
}

// The same passes, but a pass's keystream is applied only after the next
// pass has absorbed that ciphertext, and the last stretch only once the tag
// is found good. A forged message longer than the first pass is decrypted in
// part by then: running the keystream over that part once more restores it.
[[gnu::noinline]] VD_AVX2 bool LongOpen(const uint32_t key[8], const uint8_t nonce[12], uint8_t* data, size_t len,
                                        const uint8_t tag[16], AdView ad_view) {
  const uint8_t* ad = ad_view.data();
  size_t ad_len = ad_view.size();
  Scratch s;
  size_t pos = s.First(key, nonce, len, ad, ad_len);
  const uint8_t* pending = s.ks[0] + 64;  // the keystream of [done, pos)
  size_t done = 0;
  auto counter = static_cast<uint32_t>(pos / 64 + 1);
  int next = 1;
  while (pos < len) {
    size_t n = std::min(len - pos, kPassBytes);
    counter += static_cast<uint32_t>(s.Next(next, n, key, nonce, counter, data + done, pos - done));
    XorBytes(data + done, pending, pos - done);
    pending = s.ks[next];
    next ^= 1;
    done = pos;
    pos += n;
  }
  uint8_t want[16];
  Poly1305AeadFinal(s.mac, data + done, len - done, ad_len, len, want);
  if (!TagsEqual(want, tag)) {
    XorStream(key, nonce, 1, data, done);
    return false;
  }
  XorBytes(data + done, pending, len - done);
  return true;
}

}  // namespace

// The message's length picks its form; each form is a function of its own,
// with a frame of its own, so the short ones do not pay the prologue of the
// long one's (two pass buffers).
VD_AVX2 void Avx2Seal(const uint32_t key[8], const uint8_t nonce[12], uint8_t* data, size_t len, uint8_t tag[16],
                      AdView ad) {
  if (len <= Short<1>::kMaxLen) return ShortSeal<1>(key, nonce, data, len, tag, ad);
  if (len <= Short<2>::kMaxLen) return ShortSeal<2>(key, nonce, data, len, tag, ad);
  if (len <= Short<3>::kMaxLen) return ShortSeal<3>(key, nonce, data, len, tag, ad);
  LongSeal(key, nonce, data, len, tag, ad);
}

VD_AVX2 bool Avx2Open(const uint32_t key[8], const uint8_t nonce[12], uint8_t* data, size_t len,
                      const uint8_t tag[16], AdView ad) {
  if (len <= Short<1>::kMaxLen) return ShortOpen<1>(key, nonce, data, len, tag, ad);
  if (len <= Short<2>::kMaxLen) return ShortOpen<2>(key, nonce, data, len, tag, ad);
  if (len <= Short<3>::kMaxLen) return ShortOpen<3>(key, nonce, data, len, tag, ad);
  return LongOpen(key, nonce, data, len, tag, ad);
}

}  // namespace vd::platform::crypto::internal
