// HKDF with SHA-256 (RFC 5869): Extract and Expand. Allocation-free.
#pragma once

#include "platform/crypto/sha.h"
#include "platform/crypto/types.h"

namespace vd::platform::crypto {

// The largest output of one Expand: 255 blocks of 32 bytes.
inline constexpr size_t kHkdfSha256MaxOutput = 255 * Sha256::kSize;

// PRK = HMAC-SHA256(salt, ikm); an empty salt means 32 zero bytes.
Sha256::Digest HkdfSha256Extract(ByteView salt, ByteView ikm);

// Fills out (at most kHkdfSha256MaxOutput bytes; longer is a programming
// error that stops the process) with the expansion of prk under info.
void HkdfSha256Expand(MutableByteView out, ByteView prk, ByteView info);

// Extract then Expand.
void HkdfSha256(MutableByteView out, ByteView ikm, ByteView salt, ByteView info);

}  // namespace vd::platform::crypto
