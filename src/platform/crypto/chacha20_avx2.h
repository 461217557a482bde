// ChaCha20-Poly1305 (RFC 8439) for processors with AVX2 and BMI2, used by
// aead.cc where the processor has them (cpu.h). Package-internal.
//
// The keystream comes in passes of 8 blocks side by side (one block per
// vector lane), or of 2, 4 or 6 (two blocks per register) where fewer are
// left. The first pass yields the Poly1305 key (block 0) with the message's
// first blocks; while each later pass computes its rounds, the integer unit
// absorbs the ciphertext of the pass before into Poly1305 (poly1305.h), so
// on long messages the tag costs little beyond the keystream. A message that
// the first pass covers alone (up to 320 bytes) is sealed or opened with
// that pass's keystream as it is in registers. Where the pass has two or
// three sets of blocks, they are staggered, so that Poly1305 absorbs the
// ciphertext beside the later sets' rounds once the first set has made the
// key (sealing, each set's ciphertext is made as soon as its rounds end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vd::platform::crypto::internal {

using AdView = std::span<const uint8_t>;

// key: the 8 key words (little-endian, as read from the bytes); nonce: the
// 12 nonce bytes. len must stay below the 32-bit block counter's bound. The
// caller checks that the processor has AVX2 and BMI2. The arguments come in
// the order of ChaCha20Poly1305::Seal's and Open's (the key being the
// object's first member), so that those call here with a jump.
void Avx2Seal(const uint32_t key[8], const uint8_t nonce[12], uint8_t* data, size_t len, uint8_t tag[16], AdView ad);
// False, with data unchanged, when the tag does not match.
bool Avx2Open(const uint32_t key[8], const uint8_t nonce[12], uint8_t* data, size_t len, const uint8_t tag[16],
              AdView ad);

}  // namespace vd::platform::crypto::internal
