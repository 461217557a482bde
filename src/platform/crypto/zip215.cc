#include "platform/crypto/zip215.h"

#include <cstring>

#include "platform/crypto/sha.h"

namespace vd::platform::crypto {
namespace {

// ---- the field GF(2^255 - 19): five limbs of 51 bits ----

using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

struct Fe {
  uint64_t v[5];
};

constexpr Fe kZero{{0, 0, 0, 0, 0}};
constexpr Fe kOne{{1, 0, 0, 0, 0}};

// Carries so that every limb is below 2^51 (limb 0 a little above after the
// wrap of limb 4's carry, which the next operation absorbs).
inline Fe Carry(Fe a) {
  uint64_t c;
  c = a.v[0] >> 51, a.v[0] &= kMask51, a.v[1] += c;
  c = a.v[1] >> 51, a.v[1] &= kMask51, a.v[2] += c;
  c = a.v[2] >> 51, a.v[2] &= kMask51, a.v[3] += c;
  c = a.v[3] >> 51, a.v[3] &= kMask51, a.v[4] += c;
  c = a.v[4] >> 51, a.v[4] &= kMask51, a.v[0] += c * 19;
  return a;
}

inline Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; i++) r.v[i] = a.v[i] + b.v[i];
  return Carry(r);
}

// a - b + 4p, so no limb goes below zero for carried inputs.
inline Fe Sub(const Fe& a, const Fe& b) {
  Fe r;
  r.v[0] = a.v[0] + 0x1FFFFFFFFFFFB4 - b.v[0];
  for (int i = 1; i < 5; i++) r.v[i] = a.v[i] + 0x1FFFFFFFFFFFFC - b.v[i];
  return Carry(r);
}

inline Fe Neg(const Fe& a) { return Sub(kZero, a); }

inline Fe Mul(const Fe& a, const Fe& b) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  u128 r0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19;
  u128 r1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19;
  u128 r2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19;
  u128 r3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
  u128 r4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  Fe r;
  r1 += (uint64_t)(r0 >> 51), r.v[0] = (uint64_t)r0 & kMask51;
  r2 += (uint64_t)(r1 >> 51), r.v[1] = (uint64_t)r1 & kMask51;
  r3 += (uint64_t)(r2 >> 51), r.v[2] = (uint64_t)r2 & kMask51;
  r4 += (uint64_t)(r3 >> 51), r.v[3] = (uint64_t)r3 & kMask51;
  const uint64_t c = (uint64_t)(r4 >> 51);
  r.v[4] = (uint64_t)r4 & kMask51;
  r.v[0] += c * 19;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask51;
  return r;
}

inline Fe Sq(const Fe& a) { return Mul(a, a); }

Fe Pow2k(Fe a, int k) {
  for (int i = 0; i < k; i++) a = Sq(a);
  return a;
}

// a^(2^252 - 3) = a^((p - 5) / 8), for square roots.
Fe Pow22523(const Fe& z) {
  Fe t0 = Sq(z);
  Fe t1 = Mul(z, Pow2k(t0, 2));  // z^9
  t0 = Mul(t0, t1);              // z^11
  t0 = Mul(t1, Sq(t0));          // z^31 = z^(2^5 - 1)
  t1 = Pow2k(t0, 5);
  t0 = Mul(t1, t0);  // 2^10 - 1
  t1 = Mul(Pow2k(t0, 10), t0);  // 2^20 - 1
  t1 = Mul(Pow2k(t1, 20), t1);  // 2^40 - 1
  t0 = Mul(Pow2k(t1, 10), t0);  // 2^50 - 1
  t1 = Mul(Pow2k(t0, 50), t0);  // 2^100 - 1
  t1 = Mul(Pow2k(t1, 100), t1);  // 2^200 - 1
  t0 = Mul(Pow2k(t1, 50), t0);  // 2^250 - 1
  return Mul(Pow2k(t0, 2), z);  // 2^252 - 3
}

// Reads 255 bits (the top bit is ignored); values of p and above are taken
// as they are, which arithmetic mod p reduces.
Fe FromBytes(const uint8_t* s) {
  uint64_t w[4];
  std::memcpy(w, s, 32);  // little-endian host (x86-64, as the build requires)
  Fe r;
  r.v[0] = w[0] & kMask51;
  r.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask51;
  r.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask51;
  r.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask51;
  r.v[4] = (w[3] >> 12) & kMask51;
  return r;
}

// The canonical encoding (fully reduced mod p).
void ToBytes(uint8_t* s, Fe a) {
  // Three passes leave every limb below 2^51 (a second wrap of limb 4's
  // carry can only happen once, and the third pass absorbs it).
  a = Carry(Carry(Carry(a)));
  // q = 1 exactly when a >= p.
  uint64_t q = (a.v[0] + 19) >> 51;
  q = (a.v[1] + q) >> 51;
  q = (a.v[2] + q) >> 51;
  q = (a.v[3] + q) >> 51;
  q = (a.v[4] + q) >> 51;
  a.v[0] += 19 * q;
  a.v[1] += a.v[0] >> 51, a.v[0] &= kMask51;
  a.v[2] += a.v[1] >> 51, a.v[1] &= kMask51;
  a.v[3] += a.v[2] >> 51, a.v[2] &= kMask51;
  a.v[4] += a.v[3] >> 51, a.v[3] &= kMask51;
  a.v[4] &= kMask51;
  uint64_t w[4];
  w[0] = a.v[0] | (a.v[1] << 51);
  w[1] = (a.v[1] >> 13) | (a.v[2] << 38);
  w[2] = (a.v[2] >> 26) | (a.v[3] << 25);
  w[3] = (a.v[3] >> 39) | (a.v[4] << 12);
  std::memcpy(s, w, 32);
}

bool IsZero(const Fe& a) {
  uint8_t s[32];
  ToBytes(s, a);
  uint8_t acc = 0;
  for (uint8_t b : s) acc |= b;
  return acc == 0;
}

bool Equal(const Fe& a, const Fe& b) { return IsZero(Sub(a, b)); }

Fe FromHex(const char* hex) {
  uint8_t b[32];
  for (int i = 0; i < 32; i++) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    b[i] = static_cast<uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }
  return FromBytes(b);
}

// ---- the curve -x^2 + y^2 = 1 + d x^2 y^2, extended coordinates ----

struct Point {
  Fe X, Y, Z, T;
};

// A point prepared for additions: (Y + X, Y - X, 2Z, 2dT).
struct Cached {
  Fe YplusX, YminusX, Z2, T2d;
};

struct Constants {
  Fe d, d2, sqrt_m1;
  Point base;
};

const Constants& K() {
  static const Constants k = [] {
    Constants c;
    c.d = FromHex("a3785913ca4deb75abd841414d0a700098e879777940c78c73fe6f2bee6c0352");
    c.d2 = FromHex("59f1b226949bd6eb56b183829a14e00030d1f3eef2808e19e7fcdf56dcd90624");
    c.sqrt_m1 = FromHex("b0a00e4a271beec478e42fad0618432fa7d7fb3d99004d2b0bdfc14f8024832b");
    c.base.X = FromHex("1ad5258f602d56c9b2a7259560c72c695cdcd6fd31e2a4c0fe536ecdd3366921");
    c.base.Y = FromHex("5866666666666666666666666666666666666666666666666666666666666666");
    c.base.Z = kOne;
    c.base.T = Mul(c.base.X, c.base.Y);
    return c;
  }();
  return k;
}

constexpr Point kIdentity{kZero, kOne, kOne, kZero};

Cached ToCached(const Point& p) {
  return Cached{Add(p.Y, p.X), Sub(p.Y, p.X), Add(p.Z, p.Z), Mul(p.T, K().d2)};
}

// The unified addition of Hisil, Wong, Carter and Dawson for a = -1: complete
// on this curve, so it also serves for small-order points and the identity.
Point AddCached(const Point& p, const Cached& q) {
  const Fe a = Mul(Sub(p.Y, p.X), q.YminusX);
  const Fe b = Mul(Add(p.Y, p.X), q.YplusX);
  const Fe c = Mul(p.T, q.T2d);
  const Fe d = Mul(p.Z, q.Z2);
  const Fe e = Sub(b, a), f = Sub(d, c), g = Add(d, c), h = Add(b, a);
  return Point{Mul(e, f), Mul(g, h), Mul(f, g), Mul(e, h)};
}

// p - q: q negated is (Y - X, Y + X, 2Z, -2dT).
Point SubCached(const Point& p, const Cached& q) {
  const Fe a = Mul(Sub(p.Y, p.X), q.YplusX);
  const Fe b = Mul(Add(p.Y, p.X), q.YminusX);
  const Fe c = Mul(p.T, q.T2d);
  const Fe d = Mul(p.Z, q.Z2);
  const Fe e = Sub(b, a), f = Add(d, c), g = Sub(d, c), h = Add(b, a);
  return Point{Mul(e, f), Mul(g, h), Mul(f, g), Mul(e, h)};
}

Point Double(const Point& p) {
  const Fe a = Sq(p.X);
  const Fe b = Sq(p.Y);
  const Fe zz = Sq(p.Z);
  const Fe c = Add(zz, zz);
  const Fe h = Add(a, b);          // -(D - B) with D = -A
  const Fe e = Sub(h, Sq(Add(p.X, p.Y)));  // -E
  const Fe g = Sub(a, b);          // -(D + B)
  const Fe f = Add(c, g);          // -(G - C)
  // Both negations of each pair cancel in the products.
  return Point{Mul(e, f), Mul(g, h), Mul(f, g), Mul(e, h)};
}

// Decodes a point under the ZIP 215 rules: the y coordinate is read as 255
// bits and reduced, and the sign bit is applied even to x = 0. False when y
// belongs to no point.
bool Decode(const uint8_t* s, Point& out) {
  const Fe y = FromBytes(s);
  const Fe yy = Sq(y);
  const Fe u = Sub(yy, kOne);
  const Fe v = Add(Mul(yy, K().d), kOne);
  // x = u v^3 (u v^7)^((p - 5) / 8), a square root of u / v if there is one.
  const Fe v3 = Mul(Sq(v), v);
  const Fe v7 = Mul(Sq(v3), v);
  Fe x = Mul(Mul(u, v3), Pow22523(Mul(u, v7)));
  const Fe vxx = Mul(v, Sq(x));
  if (!Equal(vxx, u)) {
    if (!Equal(vxx, Neg(u))) return false;
    x = Mul(x, K().sqrt_m1);
  }
  uint8_t xb[32];
  ToBytes(xb, x);
  if ((xb[0] & 1) != (s[31] >> 7)) x = Neg(x);
  out = Point{x, y, kOne, Mul(x, y)};
  return true;
}

bool IsIdentity(const Point& p) { return IsZero(p.X) && Equal(p.Y, p.Z); }

// ---- scalars mod L = 2^252 + 27742317777372353535851937790883648493 ----

constexpr uint64_t kL[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};

// s < L, as 32 little-endian bytes.
bool ScalarCanonical(const uint8_t* s) {
  uint64_t w[4];
  std::memcpy(w, s, 32);
  for (int i = 3; i >= 0; i--) {
    if (w[i] != kL[i]) return w[i] < kL[i];
  }
  return false;  // equal to L
}

// r >= L for r of five words.
bool GeqL(const uint64_t r[5]) {
  if (r[4] != 0) return true;
  for (int i = 3; i >= 0; i--) {
    if (r[i] != kL[i]) return r[i] > kL[i];
  }
  return true;
}

// r -= m * L for a small m, with r >= m * L.
void SubMulL(uint64_t r[5], uint64_t m) {
  u128 carry = 0;
  uint64_t borrow = 0;
  for (int i = 0; i < 5; i++) {
    const u128 prod = (i < 4 ? (u128)kL[i] * m : 0) + carry;
    carry = prod >> 64;
    const uint64_t sub = (uint64_t)prod;
    const uint64_t before = r[i];
    const uint64_t d1 = before - sub;
    const uint64_t b1 = before < sub;
    const uint64_t d2 = d1 - borrow;
    const uint64_t b2 = d1 < borrow;
    r[i] = d2;
    borrow = b1 | b2;
  }
}

// A 64-byte little-endian number mod L, one byte at a time from the top: r
// stays below L, so r * 256 + byte is below 2^261 and its quotient by L is
// known to within one from its bits above 252.
void ReduceWide(const uint8_t* in, uint64_t out[4]) {
  uint64_t r[5] = {0, 0, 0, 0, 0};
  for (int i = 63; i >= 0; i--) {
    for (int j = 4; j > 0; j--) r[j] = (r[j] << 8) | (r[j - 1] >> 56);
    r[0] = (r[0] << 8) | in[i];
    const uint64_t q = (r[4] << 4) | (r[3] >> 60);  // r >> 252
    if (q > 1) SubMulL(r, q - 1);
    while (GeqL(r)) SubMulL(r, 1);
  }
  std::memcpy(out, r, 32);
}

// The width-w non-adjacent form of a scalar below 2^256: odd digits in
// (-2^(w-1), 2^(w-1)), at most one non-zero digit in any w consecutive.
void Naf(const uint64_t scalar[4], int w, int8_t naf[257]) {
  uint64_t k[5] = {scalar[0], scalar[1], scalar[2], scalar[3], 0};
  std::memset(naf, 0, 257);
  const int64_t width = int64_t{1} << w;
  for (int i = 0; i < 257; i++) {
    if ((k[0] | k[1] | k[2] | k[3] | k[4]) == 0) break;
    if (k[0] & 1) {
      int64_t d = static_cast<int64_t>(k[0] & static_cast<uint64_t>(width - 1));
      if (d >= width / 2) d -= width;
      naf[i] = static_cast<int8_t>(d);
      if (d > 0) {
        // k -= d: only word 0 changes, since the low bits are d.
        k[0] -= static_cast<uint64_t>(d);
      } else {
        // k += -d, with carries.
        uint64_t add = static_cast<uint64_t>(-d);
        for (int j = 0; j < 5 && add; j++) {
          const uint64_t before = k[j];
          k[j] += add;
          add = k[j] < before ? 1 : 0;
        }
      }
    }
    for (int j = 0; j < 4; j++) k[j] = (k[j] >> 1) | (k[j + 1] << 63);
    k[4] >>= 1;
  }
}

constexpr int kBaseWindow = 7;  // 32 odd multiples of B
constexpr int kPointWindow = 5;  // 8 odd multiples of A

const Cached* BaseTable() {
  static const struct Table {
    Cached t[1 << (kBaseWindow - 2)];
    Table() {
      Point p = K().base;
      const Cached two = ToCached(Double(p));
      for (Cached& c : t) {
        c = ToCached(p);
        p = AddCached(p, two);
      }
    }
  } table;
  return table.t;
}

}  // namespace

bool Ed25519VerifyZIP215(const Ed25519Public& key, ByteView message, const Ed25519Signature& sig) {
  if (!ScalarCanonical(sig.data() + 32)) return false;
  Point a, r;
  if (!Decode(key.data(), a) || !Decode(sig.data(), r)) return false;

  Sha512 h;
  h.Update(ByteView(sig.data(), 32));
  h.Update(key);
  h.Update(message);
  const Sha512::Digest digest = h.Final();
  uint64_t k[4], s[4];
  ReduceWide(digest.data(), k);
  std::memcpy(s, sig.data() + 32, 32);

  int8_t naf_k[257], naf_s[257];
  Naf(k, kPointWindow, naf_k);
  Naf(s, kBaseWindow, naf_s);

  Cached a_table[1 << (kPointWindow - 2)];
  {
    const Cached two = ToCached(Double(a));
    Point p = a;
    for (Cached& c : a_table) {
      c = ToCached(p);
      p = AddCached(p, two);
    }
  }
  const Cached* b_table = BaseTable();

  // [s]B - [k]A, then minus R, times the cofactor 8.
  Point acc = kIdentity;
  int top = 256;
  while (top >= 0 && naf_k[top] == 0 && naf_s[top] == 0) top--;
  for (int i = top; i >= 0; i--) {
    acc = Double(acc);
    if (naf_s[i] > 0) acc = AddCached(acc, b_table[naf_s[i] / 2]);
    if (naf_s[i] < 0) acc = SubCached(acc, b_table[-naf_s[i] / 2]);
    if (naf_k[i] > 0) acc = SubCached(acc, a_table[naf_k[i] / 2]);
    if (naf_k[i] < 0) acc = AddCached(acc, a_table[-naf_k[i] / 2]);
  }
  acc = SubCached(acc, ToCached(r));
  acc = Double(Double(Double(acc)));
  return IsIdentity(acc);
}

}  // namespace vd::platform::crypto
