// The framing of the map stream: each message is a 4-byte little-endian
// length and that many bytes of payload (one zstd-compressed map response).
// The stream has no end marker; it ends when the server closes it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "platform/io/io.h"

namespace vd::controlclient {

// The largest payload a message may announce (256 MiB; exactly that is
// allowed).
inline constexpr uint32_t kMaxMapResponseMessageSize = 1u << 28;

// Reads the next message's payload into buf (reusing its storage, growing
// it as the payload arrives, so a large length that is not followed by data
// costs no more than the data that came) and returns it. A short read gives
// the reader's error (ErrEOF, ErrUnexpectedEOF or the stream's own); a
// length over the maximum gives "map response message size %d exceeds max
// %d".
platform::Result<std::span<const uint8_t>> readMapResponseMessage(platform::io::Reader& r, std::vector<uint8_t>& buf);

}  // namespace vd::controlclient
