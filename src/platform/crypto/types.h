// Byte types shared by the crypto wrappers.
//
// Inputs are spans so callers pass any contiguous buffer without copying;
// fixed-size keys, nonces, tags and digests are std::array values so their
// length is checked at compile time and they live on the stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vd::platform::crypto {

using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

using Key32 = std::array<uint8_t, 32>;
using Nonce12 = std::array<uint8_t, 12>;
using Nonce24 = std::array<uint8_t, 24>;
using Tag16 = std::array<uint8_t, 16>;

}  // namespace vd::platform::crypto
