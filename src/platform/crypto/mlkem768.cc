/*
 * Implements key generation, encapsulation and decapsulation on polynomials whose coefficients
 * stay in [0, q) between steps. Seeds and messages are stretched by the Keccak sponges into a
 * public matrix and small noise polynomials, which are multiplied in the NTT domain and packed
 * into bytes. An encapsulation key caches its decoded vector, matrix and hash, filled either by
 * Expand or directly by FromSeed. Encrypt gives the same output for the same message and
 * randomness, and Decapsulate relies on that when it encrypts the recovered message again and
 * compares the result.
 */
#include "platform/crypto/mlkem768.h"

#include <string.h>

#include <algorithm>

#include "platform/crypto/keccak.h"
#include "platform/crypto/rand.h"

namespace vd::platform::crypto {

using mlkem_internal::kK;
using mlkem_internal::kN;
using mlkem_internal::Poly;
using mlkem_internal::Vec;

namespace {

constexpr uint32_t kQ = 3329;
constexpr size_t kPolyBytes = 384;                  // 256 coefficients × 12 bits
constexpr size_t kVecBytes = kPolyBytes * kK;       // 1152
constexpr size_t kU = 320;                          // one polynomial at 10 bits
constexpr size_t kCiphertextU = kU * kK;            // 960
constexpr size_t kEta = 2;                          // η1 = η2 = 2 for ML-KEM-768
// 128 bytes hold 256 nibbles, one for each coefficient SampleCBD makes.
constexpr size_t kPRFBytes = 64 * kEta;

// ---- arithmetic mod q, without branches ----

// r mod q for r < 2q.
inline uint16_t CondSubQ(uint32_t r) {
  // For r = 5 the subtraction wraps, the mask is all ones and adding q gives 5 back; for r = 3330,
  // t is 1 and the mask is 0.
  uint32_t t = r - kQ;
  uint32_t mask = 0u - (t >> 31);  // all ones when r < q (the subtraction wrapped)
  return static_cast<uint16_t>(t + (mask & kQ));
}

// x mod q for any 32-bit x: Barrett with m = ⌊2^32 / q⌋ leaves r in [0, 2q).
inline uint16_t Reduce(uint32_t x) {
  // The quotient can be one too small, never too large: x = 3329 gives 0, leaving r = 3329, which
  // CondSubQ turns into 0.
  uint32_t quot = static_cast<uint32_t>((uint64_t{x} * 1290167u) >> 32);
  return CondSubQ(x - quot * kQ);
}

inline uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }
inline uint16_t Add(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + b); }
// q is added first so the unsigned value cannot wrap: 0 − 1 becomes 3328.
inline uint16_t Sub(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + kQ - b); }

constexpr uint32_t PowMod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  // One multiplication per unit of e is enough here, as this runs only while the tables are built
  // at compile time, with exponents up to 255.
  for (; e > 0; --e) r = r * base % kQ;
  return r;
}
constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  // Bit b moves to bit 6 − b, so 1 becomes 64 and kZetas[1] is 17^64 mod q = 1729.
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// ζ^BitRev7(i) and the base-case factors ζ^(2·BitRev7(i)+1), ζ = 17.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(PowMod(17, BitRev7(i)));
  return z;
}();
// Entry i is the value X² stands for in coefficient pair i after the NTT: 17 for pair 0, and
// 17^129 = −17, stored as 3312, for pair 1.
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
  return g;
}();

// Shoup's precomputed quotients ⌊w·2^32/q⌋ of the twiddle factors, so that
// a product with one of them needs a single high multiplication.
constexpr std::array<uint32_t, 128> kZetasShoup = [] {
  std::array<uint32_t, 128> z{};
  for (size_t i = 0; i < 128; ++i) z[i] = static_cast<uint32_t>((uint64_t{kZetas[i]} << 32) / kQ);
  return z;
}();

// a·w mod q for a < q and a twiddle factor w with its quotient ws.
inline uint16_t MulShoup(uint16_t a, uint16_t w, uint32_t ws) {
  // The estimate is at most one below the true quotient, so the remainder lies in [0, 2q) and one
  // conditional subtraction finishes it. ws must come from the same table index as w.
  uint32_t quot = static_cast<uint32_t>((uint64_t{a} * ws) >> 32);
  return CondSubQ(uint32_t{a} * w - quot * kQ);
}

// explicit_bzero is used because the compiler may drop a plain memset of an object that is not
// read again.
void Wipe(void* p, size_t n) { explicit_bzero(p, n); }
// T must hold its data inline, as the arrays here do; for a pointer or a vector, sizeof would
// cover just the handle.
template <class T>
void Wipe(T& v) {
  Wipe(&v, sizeof v);
}

// ---- the number-theoretic transform (FIPS 203 algorithms 9 to 12) ----

void NTT(Poly& f) {
  // Blocks take twiddles 1 to 127 in order. The layers stop at len 2, which leaves 128 pairs
  // instead of single values, so products must go through InnerProduct.
  size_t k = 1;
  for (size_t len = 128; len >= 2; len /= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[k];
      uint32_t zs = kZetasShoup[k++];
      for (size_t j = start; j < start + len; ++j) {
        uint16_t t = MulShoup(f[j + len], zeta, zs);
        // The upper half is written first because both lines need the old f[j].
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

// Undoes NTT layer by layer, from the smallest blocks up, taking the twiddles backwards from 127
// to 1.
void InvNTT(Poly& f) {
  size_t k = 127;
  for (size_t len = 2; len <= 128; len *= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[k];
      uint32_t zs = kZetasShoup[k--];
      for (size_t j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        // The difference is upper minus lower, which supplies the sign that lets the forward table
        // serve as its own inverse: kZetas[2] · kZetas[3] = 17^32 · 17^96 = −1 mod q.
        f[j + len] = MulShoup(Sub(f[j + len], t), zeta, zs);
      }
    }
  }
  // Each of the seven layers doubles the values, 128 times in all, and 128 · 3303 = 127 · 3329 +
  // 1.
  for (uint16_t& c : f) c = Mul(c, 3303);  // 128⁻¹ mod q
}

// out = init + Σ_j f[j] ∘ g[j] (products in the NTT domain). Each term is
// below 2q², so the sums of the three terms are reduced once, at the end.
void InnerProduct(Poly& out, const Poly* init, const Poly* const f[kK], const Vec& g) {
  for (size_t i = 0; i < 128; ++i) {
    // A null init starts the sum at zero; FromSeed passes its noise polynomial here.
    uint32_t c0 = init ? (*init)[2 * i] : 0, c1 = init ? (*init)[2 * i + 1] : 0;
    for (int j = 0; j < kK; ++j) {
      uint32_t a0 = (*f[j])[2 * i], a1 = (*f[j])[2 * i + 1], b0 = g[j][2 * i], b1 = g[j][2 * i + 1];
      // a1 · b1 is reduced before it meets the gamma factor, since a product of three coefficients
      // can reach about 3.7 · 10^10 and would overflow 32 bits.
      c0 += a0 * b0 + uint32_t{Mul(static_cast<uint16_t>(a1), static_cast<uint16_t>(b1))} * kGammas[i];
      c1 += a0 * b1 + a1 * b0;
    }
    out[2 * i] = Reduce(c0);
    out[2 * i + 1] = Reduce(c1);
  }
}

// Row i of Â (rows) or its column i (Âᵀ).
std::array<const Poly*, kK> Row(const std::array<Vec, kK>& a, int i) { return {&a[i][0], &a[i][1], &a[i][2]}; }
// The arrays hold pointers into the caller's matrix, so the transpose needs no copy, but the
// matrix must outlive them.
std::array<const Poly*, kK> Column(const std::array<Vec, kK>& a, int i) { return {&a[0][i], &a[1][i], &a[2][i]}; }
std::array<const Poly*, kK> Elements(const Vec& v) { return {&v[0], &v[1], &v[2]}; }

// ---- encodings ----

void Encode12(const Poly& f, uint8_t* out) {
  // Two coefficients fill three bytes: 0xABC and 0x123 become BC 3A 12, which Decode12 turns back.
  for (size_t i = 0; i < kN; i += 2) {
    uint16_t a = f[i], b = f[i + 1];
    *out++ = static_cast<uint8_t>(a);
    *out++ = static_cast<uint8_t>((a >> 8) | (b << 4));
    *out++ = static_cast<uint8_t>(b >> 4);
  }
}

// The raw 12-bit values (up to 4095); the caller checks or reduces them.
void Decode12(const uint8_t* in, Poly& f) {
  for (size_t i = 0; i < kN; i += 2) {
    f[i] = static_cast<uint16_t>(in[0] | ((in[1] & 0x0f) << 8));
    f[i + 1] = static_cast<uint16_t>((in[1] >> 4) | (in[2] << 4));
    in += 3;
  }
}

// d-bit values, least significant bit first.
void EncodeBits(const Poly& f, int d, uint8_t* out) {
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < kN; ++i) {
    // f[i] must already be below 2^d, or its high bits would spill into the next value. Compress
    // guarantees that for both callers.
    acc |= uint64_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void DecodeBits(const uint8_t* in, int d, Poly& f) {
  uint64_t acc = 0;
  int bits = 0;
  const uint64_t mask = (uint64_t{1} << d) - 1;
  for (size_t i = 0; i < kN; ++i) {
    // Reads exactly 32 · d bytes, 320 for d = 10 and 128 for d = 4, with no bits left over.
    while (bits < d) {
      acc |= uint64_t{*in++} << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// Compress_d(x) = ⌈2^d·x/q⌋ mod 2^d, by multiplication with a reciprocal of
// q (exact for x < q; the tests check every value) so no division by q runs
// on secret coefficients.
}  // namespace

uint16_t mlkem_internal::Compress(uint16_t x, int d) {
  if (d == 10) {
    // Adding half of q makes the division round to nearest. The 10-bit case needs a 64-bit
    // product, as t reaches about 3.4 million.
    uint64_t t = (uint64_t{x} << 10) + (kQ + 1) / 2;
    return static_cast<uint16_t>(((t * 1290167u) >> 32) & 0x3ff);
  }
  uint32_t t = (uint32_t{x} << d) + (kQ + 1) / 2;
  // For d = 4 and x near q the product passes 2^32, but the lost bit lies above the four that are
  // kept: x = 3328 rounds to 16, which is 0 mod 16 either way.
  return static_cast<uint16_t>(((t * 80635u) >> 28) & ((1u << d) - 1));
}

namespace {
using mlkem_internal::Compress;

inline uint16_t Decompress(uint16_t y, int d) {
  // The added term is half of 2^d, for rounding: y = 8 at d = 4 gives 26640 >> 4 = 1665. Results
  // stay below q, so they can enter NTT as they are.
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// ---- sampling ----

// Â[i][j] from SHAKE128(ρ ‖ j ‖ i), by rejection of 12-bit candidates ≥ q
// (public data: the loop may branch).
void SampleNTT(const uint8_t rho[32], uint8_t j, uint8_t i, Poly& a) {
  Shake128 xof;
  xof.Absorb(ByteView(rho, 32));
  // The column byte comes first; swapping the two would sample the transposed matrix.
  const uint8_t ji[2] = {j, i};
  xof.Absorb(ji);
  uint8_t buf[3 * Shake128::kRate];
  xof.SqueezeBlocks(buf, 3);
  size_t have = sizeof buf, pos = 0, n = 0;
  while (n < static_cast<size_t>(kN)) {
    // 504 and 168 are both multiples of 3, so a refill happens just when the buffer is fully used
    // and no candidate pair is split.
    if (pos + 3 > have) {
      xof.SqueezeBlocks(buf, 1);
      have = Shake128::kRate;
      pos = 0;
    }
    uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) a[n++] = d1;
    // The first candidate may have filled the last place, hence the second test of n.
    if (d2 < kQ && n < static_cast<size_t>(kN)) a[n++] = d2;
  }
}

// SamplePolyCBD_2(PRF_2(s, b)).
void SampleCBD(const uint8_t s[32], uint8_t b, Poly& f) {
  Shake256 prf;
  prf.Absorb(ByteView(s, 32));
  prf.Absorb(ByteView(&b, 1));
  uint8_t buf[kPRFBytes];
  prf.Squeeze(buf);
  for (size_t i = 0; i < kPRFBytes; ++i) {
    for (int half = 0; half < 2; ++half) {
      uint32_t nib = buf[i] >> (4 * half);
      uint32_t x = (nib & 1) + ((nib >> 1) & 1);
      uint32_t y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
      // Each nibble gives x − y between −2 and 2, stored mod q: nibble 0100 has x = 0 and y = 1
      // and becomes 3328.
      f[2 * i + half] = CondSubQ(x + kQ - y);
    }
  }
  Wipe(buf);
}

// Hashes a ‖ b without joining them in memory. Callers split the result into halves: shared key
// and randomness, or ρ and σ.
std::array<uint8_t, 64> G(ByteView a, ByteView b) {
  Sha3_512Sponge g;
  g.Absorb(a);
  g.Absorb(b);
  std::array<uint8_t, 64> out;
  g.Squeeze(out);
  return out;
}

}  // namespace

// ---- encapsulation key ----

void MLKEM768EncapsulationKey::Expand() {
  for (int i = 0; i < kK; ++i) Decode12(bytes_.data() + kPolyBytes * i, t_[i]);
  const uint8_t* rho = bytes_.data() + kVecBytes;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) SampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a_[i][j]);
  }
  // Kept because every encapsulation and decapsulation feeds the hash into G.
  h_ = Sha3_256(bytes_);
}

Result<MLKEM768EncapsulationKey> MLKEM768EncapsulationKey::FromBytes(ByteView ek) {
  if (ek.size() != kMLKEM768EncapsulationKeySize) return NewError("mlkem: invalid encapsulation key length");
  MLKEM768EncapsulationKey key;
  std::copy(ek.begin(), ek.end(), key.bytes_.begin());
  // The modulus check: every 12-bit value must be a coefficient below q.
  for (int i = 0; i < kK; ++i) {
    // p is scratch for the check; Expand decodes again into t_, whose values the arithmetic needs
    // below q.
    Poly p;
    Decode12(key.bytes_.data() + kPolyBytes * i, p);
    for (uint16_t c : p) {
      if (c >= kQ) return NewError("mlkem: invalid encapsulation key");
    }
  }
  key.Expand();
  return key;
}

void MLKEM768EncapsulationKey::Encrypt(const std::array<uint8_t, 32>& m, const std::array<uint8_t, 32>& r,
                                       MLKEM768Ciphertext& c) const {
  Vec y, e1;
  Poly e2;
  uint8_t nonce = 0;
  // The nonce runs 0 to 2 for y, 3 to 5 for e1 and 6 for e2. Another order would change the
  // ciphertext and break agreement with other implementations.
  for (int i = 0; i < kK; ++i) SampleCBD(r.data(), nonce++, y[i]);
  for (int i = 0; i < kK; ++i) SampleCBD(r.data(), nonce++, e1[i]);
  SampleCBD(r.data(), nonce++, e2);
  for (Poly& p : y) NTT(p);

  for (int i = 0; i < kK; ++i) {
    Poly u;
    // The pointer array is a temporary that lives until InnerProduct returns.
    InnerProduct(u, nullptr, Column(a_, i).data(), y);  // Âᵀ ∘ ŷ
    InvNTT(u);
    for (int n = 0; n < kN; ++n) u[n] = Compress(Add(u[n], e1[i][n]), 10);
    EncodeBits(u, 10, c.data() + kU * i);
  }
  Poly v;
  InnerProduct(v, nullptr, Elements(t_).data(), y);
  InvNTT(v);
  for (int n = 0; n < kN; ++n) {
    uint16_t bit = (m[n / 8] >> (n % 8)) & 1;
    // A set bit gives an all-ones mask and so 1665, about q / 2; a clear bit gives 0, with no
    // branch on the message.
    uint16_t mu = static_cast<uint16_t>((0u - bit) & ((kQ + 1) / 2));  // Decompress_1
    v[n] = Compress(Add(Add(v[n], e2[n]), mu), 4);
  }
  EncodeBits(v, 4, c.data() + kCiphertextU);
  Wipe(y);
  Wipe(e1);
  Wipe(e2);
  Wipe(v);
}

std::pair<MLKEM768SharedKey, MLKEM768Ciphertext> MLKEM768EncapsulationKey::EncapsulateWithMessage(
    const std::array<uint8_t, 32>& m) const {
  // Hashing h_ along with m ties both the shared key and the encryption randomness to this
  // particular key.
  std::array<uint8_t, 64> kr = G(m, h_);
  std::array<uint8_t, 32> r;
  std::copy(kr.begin() + 32, kr.end(), r.begin());
  std::pair<MLKEM768SharedKey, MLKEM768Ciphertext> out;
  std::copy(kr.begin(), kr.begin() + 32, out.first.begin());
  Encrypt(m, r, out.second);
  Wipe(kr);
  Wipe(r);
  return out;
}

std::pair<MLKEM768SharedKey, MLKEM768Ciphertext> MLKEM768EncapsulationKey::Encapsulate() const {
  std::array<uint8_t, 32> m = RandomArray<32>();
  auto out = EncapsulateWithMessage(m);
  // m and the public key are enough to recompute the shared key, so m is cleared as well.
  Wipe(m);
  return out;
}

// ---- decapsulation key ----

MLKEM768DecapsulationKey::~MLKEM768DecapsulationKey() {
  Wipe(s_);
  Wipe(z_);
}

MLKEM768DecapsulationKey MLKEM768DecapsulationKey::Generate() {
  MLKEMSeed seed = RandomArray<kMLKEMSeedSize>();
  MLKEM768DecapsulationKey dk = FromSeed(seed);
  Wipe(seed);
  return dk;
}

MLKEM768DecapsulationKey MLKEM768DecapsulationKey::FromSeed(const MLKEMSeed& seed) {
  MLKEM768DecapsulationKey dk;
  std::copy(seed.begin() + 32, seed.end(), dk.z_.begin());
  const uint8_t k = kK;
  // The seed's first half is d and its second half z; the extra byte keeps other ML-KEM parameter
  // sets from deriving the same values from d.
  std::array<uint8_t, 64> rs = G(ByteView(seed.data(), 32), ByteView(&k, 1));  // (ρ, σ) = G(d ‖ k)
  const uint8_t* rho = rs.data();
  const uint8_t* sigma = rs.data() + 32;

  MLKEM768EncapsulationKey& ek = dk.ek_;
  std::copy(rho, rho + 32, ek.bytes_.begin() + kVecBytes);
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) SampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), ek.a_[i][j]);
  }
  Vec e;
  uint8_t nonce = 0;
  for (int i = 0; i < kK; ++i) SampleCBD(sigma, nonce++, dk.s_[i]);
  for (int i = 0; i < kK; ++i) SampleCBD(sigma, nonce++, e[i]);
  for (Poly& p : dk.s_) NTT(p);
  for (Poly& p : e) NTT(p);
  for (int i = 0; i < kK; ++i) {
    // Computes Â ∘ ŝ + ê by rows, where Encrypt uses columns. The result fills t_ and, encoded,
    // bytes_, so Expand is not needed.
    InnerProduct(ek.t_[i], &e[i], Row(ek.a_, i).data(), dk.s_);
    Encode12(ek.t_[i], ek.bytes_.data() + kPolyBytes * i);
  }
  // Must come last, once ρ and all three encoded polynomials are in bytes_.
  ek.h_ = Sha3_256(ek.bytes_);
  Wipe(e);
  Wipe(rs);
  return dk;
}

Result<MLKEM768DecapsulationKey> MLKEM768DecapsulationKey::FromBytes(ByteView in) {
  if (in.size() != kMLKEM768DecapsulationKeySize) return NewError("mlkem: invalid decapsulation key length");
  // The layout is ŝ at 0, the encapsulation key at 1152, its hash at 2336 and z at 2368.
  ByteView ek_bytes = in.subspan(kVecBytes, kMLKEM768EncapsulationKeySize);
  ByteView h = in.subspan(kVecBytes + kMLKEM768EncapsulationKeySize, 32);
  // The hash check: the embedded H(ek) must be the hash of the embedded key.
  std::array<uint8_t, 32> want = Sha3_256(ek_bytes);
  if (!ConstantTimeCompare(want, h)) return NewError("mlkem: invalid decapsulation key");
  Result<MLKEM768EncapsulationKey> ek = MLKEM768EncapsulationKey::FromBytes(ek_bytes);
  if (!ek) return NewError("mlkem: invalid decapsulation key");
  MLKEM768DecapsulationKey dk;
  dk.ek_ = *ek;
  for (int i = 0; i < kK; ++i) {
    Decode12(in.data() + kPolyBytes * i, dk.s_[i]);
    // One subtraction is enough for 12 bits: 4095 becomes 766, and Bytes() will then write 766.
    for (uint16_t& c : dk.s_[i]) c = CondSubQ(c);  // ByteDecode_12 is taken mod q
  }
  std::copy(in.end() - 32, in.end(), dk.z_.begin());
  return dk;
}

std::array<uint8_t, kMLKEM768DecapsulationKeySize> MLKEM768DecapsulationKey::Bytes() const {
  std::array<uint8_t, kMLKEM768DecapsulationKeySize> out;
  for (int i = 0; i < kK; ++i) Encode12(s_[i], out.data() + kPolyBytes * i);
  std::copy(ek_.bytes_.begin(), ek_.bytes_.end(), out.begin() + kVecBytes);
  std::copy(ek_.h_.begin(), ek_.h_.end(), out.begin() + kVecBytes + kMLKEM768EncapsulationKeySize);
  std::copy(z_.begin(), z_.end(), out.end() - 32);
  return out;
}

Result<MLKEM768SharedKey> MLKEM768DecapsulationKey::Decapsulate(ByteView c) const {
  if (c.size() != kMLKEM768CiphertextSize) return NewError("mlkem: invalid ciphertext length");
  // K-PKE.Decrypt: w = v′ − NTT⁻¹(ŝᵀ ∘ NTT(u′)).
  Vec u;
  for (int i = 0; i < kK; ++i) {
    DecodeBits(c.data() + kU * i, 10, u[i]);
    for (uint16_t& x : u[i]) x = Decompress(x, 10);
    NTT(u[i]);
  }
  Poly acc;
  InnerProduct(acc, nullptr, Elements(s_).data(), u);
  InvNTT(acc);
  Poly v;
  DecodeBits(c.data() + kCiphertextU, 4, v);
  // Starts at zero because the message bits are ORed in.
  std::array<uint8_t, 32> m{};
  for (int n = 0; n < kN; ++n) {
    uint16_t w = Sub(Decompress(v[n], 4), acc[n]);
    // Rounding removes the noise: values from 833 to 2496 count as 1, the rest as 0.
    m[n / 8] |= static_cast<uint8_t>(Compress(w, 1) << (n % 8));
  }

  // Re-encrypt and compare; a mismatch selects the implicit-rejection key.
  std::array<uint8_t, 64> kr = G(m, ek_.h_);
  std::array<uint8_t, 32> r;
  std::copy(kr.begin() + 32, kr.end(), r.begin());
  MLKEM768Ciphertext c2;
  ek_.Encrypt(m, r, c2);

  MLKEM768SharedKey reject;
  // The rejection key is computed for matching ciphertexts too, so both outcomes do the same work.
  Shake256 j;
  j.Absorb(z_);
  j.Absorb(c);
  j.Squeeze(reject);

  uint32_t diff = 0;
  for (size_t i = 0; i < c2.size(); ++i) diff |= c[i] ^ c2[i];
  // diff is at most 255. Zero wraps to all ones and gives 0xff; 1 to 255 become 0 to 254, which
  // the shift clears.
  uint8_t equal = static_cast<uint8_t>((diff - 1) >> 8);  // 0xff when the ciphertexts match
  // The empty assembly hides from the compiler that equal is only ever 0 or 0xff, so it cannot
  // turn the mask into a jump.
  __asm__("" : "+r"(equal));                              // keep the select branch-free
  MLKEM768SharedKey out;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>((kr[i] & equal) | (reject[i] & static_cast<uint8_t>(~equal)));
  }
  Wipe(acc);
  Wipe(m);
  Wipe(kr);
  Wipe(r);
  Wipe(reject);
  return out;
}

}  // namespace vd::platform::crypto
