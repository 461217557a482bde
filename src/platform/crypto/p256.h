// NIST P-256 point validation.
#pragma once

#include "platform/crypto/types.h"

namespace vd::platform::crypto {

// The length of an uncompressed point: 0x04 || X (32) || Y (32).
inline constexpr size_t kP256UncompressedSize = 65;

// Whether point is an uncompressed P-256 point (65 bytes, prefix 0x04,
// coordinates below the field prime) that lies on the curve. The point at
// infinity and compressed forms are refused.
bool P256IsOnCurve(ByteView point);

}  // namespace vd::platform::crypto
