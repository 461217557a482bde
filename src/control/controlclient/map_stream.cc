/*
 * Reads one length-prefixed message per call into storage the caller keeps between calls.
 */
#include "control/controlclient/map_stream.h"

#include <algorithm>

#include "platform/fmt/fmt.h"

namespace vd::controlclient {

namespace {
// What is set aside before the payload has shown up.
constexpr size_t kFirstChunk = 64 << 10;
}  // namespace

platform::Result<std::span<const uint8_t>> readMapResponseMessage(platform::io::Reader& r, std::vector<uint8_t>& buf) {
  uint8_t head[4];
  // An end before the first header byte stays ErrEOF: the stream stopped between messages.
  if (platform::io::IoResult got = platform::io::ReadFull(r, head); got.err) return got.err;
  const uint32_t size = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 | uint32_t{head[3]} << 24;
  if (size > kMaxMapResponseMessageSize) {
    return platform::Errorf("map response message size %d exceeds max %d", size, kMaxMapResponseMessageSize);
  }
  size_t have = 0;
  buf.resize(std::min<size_t>(size, std::max(buf.capacity(), kFirstChunk)));
  while (have < size) {
    // Full but incomplete, so double: 300000 bytes into a new buffer go 65536, 131072, 262144,
    // 300000.
    if (have == buf.size()) buf.resize(std::min<size_t>(size, 2 * buf.size()));
    platform::io::IoResult got = platform::io::ReadFull(r, std::span(buf).subspan(have, buf.size() - have));
    have += got.n;
    // Inside a payload even a zero-byte read is a truncation.
    if (got.err) return got.err == platform::io::ErrEOF ? platform::io::ErrUnexpectedEOF : got.err;
  }
  // The span views buf, so the next call overwrites it.
  return std::span<const uint8_t>(buf.data(), size);
}

}  // namespace vd::controlclient
