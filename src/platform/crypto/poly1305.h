// Poly1305 (RFC 8439) in radix 2^64, the one-time authenticator of our own
// ChaCha20-Poly1305 (chacha20_avx2.cc). Package-internal; for code built for
// x86-64 with BMI2 only (the block step uses mulx).
//
// Everything here is inline, and always inlined: the vector code compiles it
// with its own instruction set. An out-of-line copy would be legacy SSE code
// called with the vector registers' upper halves in use, which this
// processor family makes pay several hundred cycles per call (as much as
// the whole keystream of a short message). The block step is also what the
// vector ChaCha20 passes run between their rounds: it needs only the
// integer multiplier, which the vector rounds leave idle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define VD_POLY1305_INLINE [[gnu::always_inline]] inline

namespace vd::platform::crypto::internal {

struct Poly1305 {
  uint64_t r0, r1, s1;  // the clamped key r; s1 = 5 * r1 / 4 folds 2^130 back
  uint64_t pad0, pad1;  // s, added at the end
  uint64_t h0, h1, h2;  // the accumulator, below 2^130 plus a little
};

// The accumulator and key as locals, so that a loop that absorbs blocks keeps
// them in registers; Load and Store move them from and to the state.
struct Poly1305Regs {
  uint64_t r0, r1, s1, h0, h1, h2;
  // The last block's bits 130 and up, times 5: added to h with the next
  // block's words rather than at once (see Block), and by Store.
  uint64_t fold = 0;

  VD_POLY1305_INLINE static Poly1305Regs Load(const Poly1305& p) { return {p.r0, p.r1, p.s1, p.h0, p.h1, p.h2}; }
  VD_POLY1305_INLINE void Store(Poly1305& p) {
    AddFold();
    p.h0 = h0;
    p.h1 = h1;
    p.h2 = h2;
  }

  // The key's r as read from its first 16 bytes (two little-endian words).
  VD_POLY1305_INLINE static Poly1305Regs FromKey(uint64_t k0, uint64_t k1) {
    uint64_t r0 = k0 & 0x0ffffffc0fffffff, r1 = k1 & 0x0ffffffc0ffffffc;
    return {r0, r1, r1 + (r1 >> 2), 0, 0, 0};
  }

  // Absorbs len bytes of in, the last block padded with zeros to 16 bytes:
  // how RFC 8439 lays out the additional data and the ciphertext. The padded
  // block is put together in registers: in memory, its words would be read
  // back across the stores that wrote them in pieces, which the processor
  // cannot forward (a wait of some 30 cycles, a tenth of a short message),
  // and a call of memcpy would make the caller's vector registers (a short
  // message's keystream) go to the stack around it.
  VD_POLY1305_INLINE void Padded(const uint8_t* in, size_t len) {
    // A pointer and its end, not an index: fewer registers for the loop,
    // whose counter the compiler otherwise keeps on the stack beside a
    // short message's many live values.
    const uint8_t* tail = in + (len & ~size_t{15});
    for (; in != tail; in += 16) Block(in);
    if (size_t rest = len % 16; rest != 0) {
      uint64_t whole = 0;  // the first word, when rest has 8 bytes or more
      size_t at = 0;
      if (rest & 8) {
        std::memcpy(&whole, tail, 8);
        at = 8;
      }
      uint64_t part = 0;
      unsigned shift = 0;
      if (rest & 4) {
        uint32_t v;
        std::memcpy(&v, tail + at, 4);
        part = v;
        shift = 32;
        at += 4;
      }
      if (rest & 2) {
        uint16_t v;
        std::memcpy(&v, tail + at, 2);
        part |= uint64_t{v} << shift;
        shift += 16;
        at += 2;
      }
      if (rest & 1) part |= uint64_t{tail[at]} << shift;
      // The partial word is the second when the first is whole.
      if (rest & 8) {
        Block(whole, part);
      } else {
        Block(part, 0);
      }
    }
  }

  // Absorbs the block of both lengths (64-bit little-endian each) that ends
  // an AEAD's input.
  VD_POLY1305_INLINE void Lengths(uint64_t ad_len, uint64_t ct_len) { Block(ad_len, ct_len); }

  VD_POLY1305_INLINE void Tag(const Poly1305& p, uint8_t tag[16]) { Tag(p.pad0, p.pad1, tag); }

  // Writes the tag of the blocks absorbed so far: h mod p, plus s (pad0 and
  // pad1, the key's last 16 bytes), mod 2^128. h (with the fold) is below
  // 2p here, so one conditional subtraction of p reduces it: g = h + 5
  // reaches 2^130 exactly when h >= p, and then h - p is g's low 130 bits.
  // The choice is a conditional move, not a branch. In assembly: h + fold
  // and h + fold + 5 are summed side by side, so the fold costs the end of
  // a message's chain one addition rather than three, and no mask is built
  // (half the instructions g++ makes of the same steps).
  VD_POLY1305_INLINE void Tag(uint64_t pad0, uint64_t pad1, uint8_t tag[16]) {
    uint64_t g0, g1, g2;
    asm("leaq 5(%[k]), %[g0]\n\t"
        "movq %[h1], %[g1]\n\t"
        "movq %[h2], %[g2]\n\t"
        "addq %[h0], %[g0]\n\t"     // g = h + fold + 5
        "adcq $0, %[g1]\n\t"
        "adcq $0, %[g2]\n\t"
        "addq %[k], %[h0]\n\t"      // h += fold (bit 128 and up are not needed)
        "adcq $0, %[h1]\n\t"
        "shrq $2, %[g2]\n\t"        // not zero when h >= p
        "cmovnzq %[g0], %[h0]\n\t"
        "cmovnzq %[g1], %[h1]\n\t"
        "addq %[p0], %[h0]\n\t"     // + s, mod 2^128
        "adcq %[p1], %[h1]"
        : [h0] "+&r"(h0), [h1] "+&r"(h1), [g0] "=&r"(g0), [g1] "=&r"(g1), [g2] "=&r"(g2)
        : [h2] "r"(h2), [k] "r"(fold), [p0] "rm"(pad0), [p1] "rm"(pad1)
        : "cc");
    fold = 0;
    std::memcpy(tag, &h0, 8);
    std::memcpy(tag + 8, &h1, 8);
  }

  // h = (h + m + 2^128) * r, partly reduced mod 2^130 - 5. Every step is a
  // plain multiply or add with carry: no branch, no table, constant time.
  // r0 and r1 are below 2^60 and r1 is a multiple of 4 (the clamp), so no
  // sum overflows and h1 * r1 * 2^128 = h1 * s1 mod p:
  //   d0 = h0 r0 + h1 s1,  d1 = h0 r1 + h1 r0 + h2 s1 + d0 / 2^64,
  //   d2 = h2 r0 + d1 / 2^64;  h = (d0 mod 2^64, d1 mod 2^64, d2 mod 4),
  // and bits 130 and up (d2 / 4) times 5 are the fold.
  //
  // The previous block's fold is added after this block's words: the words
  // go onto the low parts of the last product, which are ready early, so of
  // the two additions only the fold's is on the chain from one block to the
  // next (a tenth less time per block than folding first).
  //
  // One block of assembly, with BMI2's mulx (so only for code built for
  // BMI2): 31 instructions, where g++ makes 40 of the same steps written
  // with 128-bit products, moving the operands of each multiply through
  // one register and spilling carries. The fewer instructions let the
  // vector rounds beside it and the next message run further ahead: 4 %
  // more throughput on long messages.
  VD_POLY1305_INLINE void Block(const uint8_t* m) {
    uint64_t m0, m1;
    std::memcpy(&m0, m, 8);
    std::memcpy(&m1, m + 8, 8);
    Block(m0, m1);
  }

  // The block of the two little-endian words m0 and m1 (in registers, or
  // read by the instructions that add them).
  VD_POLY1305_INLINE void Block(uint64_t m0, uint64_t m1) {
    uint64_t t0, t1, d1lo, d1hi, d0hi;
    asm("addq %[m0], %[h0]\n\t"
        "adcq %[m1], %[h1]\n\t"
        "adcq $1, %[h2]\n\t"
        "addq %[k], %[h0]\n\t"
        "adcq $0, %[h1]\n\t"
        "adcq $0, %[h2]\n\t"
        // d0 = (d0hi, h0), d1 = (d1hi, d1lo)
        "movq %[h0], %%rdx\n\t"
        "mulx %[r1], %[d1lo], %[d1hi]\n\t"   // h0 r1
        "mulx %[r0], %[h0], %[d0hi]\n\t"     // h0 r0
        "movq %[h1], %%rdx\n\t"
        "mulx %[s1], %[t0], %[t1]\n\t"       // h1 s1
        "addq %[t0], %[h0]\n\t"
        "adcq %[t1], %[d0hi]\n\t"
        "mulx %[r0], %[t0], %[t1]\n\t"       // h1 r0
        "addq %[t0], %[d1lo]\n\t"
        "adcq %[t1], %[d1hi]\n\t"
        "movq %[h2], %[t0]\n\t"
        "imulq %[s1], %[t0]\n\t"             // h2 s1
        "imulq %[r0], %[h2]\n\t"             // h2 r0
        "addq %[t0], %[d1lo]\n\t"
        "adcq $0, %[d1hi]\n\t"
        "addq %[d0hi], %[d1lo]\n\t"          // d1 += d0 >> 64
        "adcq %[d1hi], %[h2]\n\t"            // d2 = h2 r0 + d1 >> 64
        "movq %[d1lo], %[h1]\n\t"
        "movq %[h2], %[k]\n\t"
        "andq $-4, %[k]\n\t"
        "movq %[h2], %[t0]\n\t"
        "shrq $2, %[t0]\n\t"
        "addq %[t0], %[k]\n\t"               // fold = (d2 >> 2) * 5
        "andq $3, %[h2]"
        : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [k] "+&r"(fold), [t0] "=&r"(t0), [t1] "=&r"(t1),
          [d1lo] "=&r"(d1lo), [d1hi] "=&r"(d1hi), [d0hi] "=&r"(d0hi)
        : [m0] "rm"(m0), [m1] "rm"(m1), [r0] "rm"(r0), [r1] "rm"(r1), [s1] "rm"(s1)
        : "rdx", "cc");
  }

 private:
  VD_POLY1305_INLINE void AddFold() {
    asm("addq %[k], %[h0]\n\tadcq $0, %[h1]\n\tadcq $0, %[h2]"
        : [h0] "+r"(h0), [h1] "+r"(h1), [h2] "+r"(h2)
        : [k] "r"(fold)
        : "cc");
    fold = 0;
  }
};

namespace poly1305_detail {
VD_POLY1305_INLINE uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
}  // namespace poly1305_detail

// key: the 32-byte one-time key (r, then s).
VD_POLY1305_INLINE void Poly1305Init(Poly1305& p, const uint8_t key[32]) {
  using poly1305_detail::Load64;
  p.r0 = Load64(key) & 0x0ffffffc0fffffff;
  p.r1 = Load64(key + 8) & 0x0ffffffc0ffffffc;
  p.s1 = p.r1 + (p.r1 >> 2);
  p.pad0 = Load64(key + 16);
  p.pad1 = Load64(key + 24);
  p.h0 = p.h1 = p.h2 = 0;
}

// Absorbs the whole 16-byte blocks of in (len rounded down).
VD_POLY1305_INLINE void Poly1305Blocks(Poly1305& p, const uint8_t* in, size_t len) {
  Poly1305Regs regs = Poly1305Regs::Load(p);
  for (size_t i = 0; i + 16 <= len; i += 16) regs.Block(in + i);
  regs.Store(p);
}

// Absorbs in, then zeros up to a multiple of 16 bytes: how RFC 8439 pads the
// additional data and the ciphertext.
VD_POLY1305_INLINE void Poly1305Padded(Poly1305& p, const uint8_t* in, size_t len) {
  Poly1305Regs regs = Poly1305Regs::Load(p);
  regs.Padded(in, len);
  regs.Store(p);
}

// Absorbs the rest of the ciphertext (rest, padded as Poly1305Padded pads),
// then the lengths block, and writes the tag. All in registers: the state
// goes through memory once, not between the steps, which would put a store
// and a load on the chain each time. The caller wipes the state.
VD_POLY1305_INLINE void Poly1305AeadFinal(const Poly1305& p, const uint8_t* rest, size_t rest_len, uint64_t ad_len,
                                          uint64_t ct_len, uint8_t tag[16]) {
  Poly1305Regs regs = Poly1305Regs::Load(p);
  regs.Padded(rest, rest_len);
  regs.Lengths(ad_len, ct_len);
  regs.Tag(p, tag);
}

}  // namespace vd::platform::crypto::internal

#undef VD_POLY1305_INLINE
