// The ChaCha20 block function (RFC 8439) for processors with AVX-512, used by
// the ChaCha20-Poly1305 of aead.cc. Package-internal.
//
// The state of up to 32 blocks is computed side by side, one block per
// vector lane, so a packet's keystream and its Poly1305 key (block 0) come out
// of the same pass: that is what makes a short message cheap, where a separate
// call for the Poly1305 key would be a chain of dependent instructions that
// costs as much as a kilobyte of keystream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::platform::crypto::internal {

// The most blocks one pass computes.
inline constexpr size_t kMaxChaCha20Blocks = 32;

// Writes at least `blocks` (1 to kMaxChaCha20Blocks) keystream blocks of 64
// bytes, for block counters counter, counter + 1, ..., into out, which has
// room for kMaxChaCha20Blocks; returns how many it wrote (the width of the
// pass that covered them). key: the 8 key words; nonce: the 3 nonce words
// (both little-endian, as read from the bytes).
size_t ChaCha20Pass(const uint32_t key[8], const uint32_t nonce[3], uint32_t counter, uint8_t* out, size_t blocks);

// XORs len bytes of data with the keystream that starts at block counter.
void ChaCha20Xor(const uint32_t key[8], const uint32_t nonce[3], uint32_t counter, uint8_t* data, size_t len);

// data ^= keystream for len bytes (a tail of a pass's keystream).
void XorBytes(uint8_t* data, const uint8_t* keystream, size_t len);

}  // namespace vd::platform::crypto::internal
