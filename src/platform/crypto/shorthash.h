// A 64-bit keyed hash for hash tables whose keys outside parties choose
// (names derived from a peer's host name, for example): without the key,
// nobody can make two keys share a hash on purpose, as they can with an
// unkeyed hash whose collisions are known.
#pragma once

#include <array>
#include <cstdint>

#include "platform/crypto/types.h"

namespace vd::platform::crypto {

using ShortHashKey = std::array<uint8_t, 16>;

// SipHash-2-4 of data under k.
uint64_t ShortHash(const ShortHashKey& k, ByteView data);

// One random key for the whole process, drawn at its first use.
const ShortHashKey& ProcessShortHashKey();

}  // namespace vd::platform::crypto
