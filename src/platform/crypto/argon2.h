// Argon2i key derivation (RFC 9106, version 0x13) with several lanes, through
// libargon2 (libsodium's Argon2i has one lane only).
//
// A derivation takes the memory it is given (memory_kib KiB, allocated and
// wiped inside the call) and, with lanes > 1, runs the lanes on threads of
// its own that end before it returns. Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/crypto/types.h"
#include "platform/error/error.h"

namespace vd::platform::crypto {

struct Argon2Params {
  uint32_t passes = 0;      // t: at least 1
  uint32_t memory_kib = 0;  // m: at least 8 KiB per lane
  uint32_t lanes = 0;       // p: at least 1
  uint32_t out_len = 0;     // at least 4 bytes
};

// Argon2i of password with salt (at least 8 bytes), no secret key and no
// associated data. Fails with libargon2's own text for parameters it refuses
// and when the memory cannot be had.
Result<std::vector<uint8_t>> Argon2i(ByteView password, ByteView salt, const Argon2Params& params);

}  // namespace vd::platform::crypto
