/*
 * Encodes and decodes DERP frames on buffered streams. Reading takes the 5-byte header first,
 * checks the length against the caller's limit, then keeps what fits and drops the rest, so the
 * stream stands at the next header after a success or a short buffer. Writing checks the size,
 * then buffers header and payload and flushes once.
 */
#include "derp/frame.h"

#include <algorithm>

#include "platform/fmt/fmt.h"
#include "platform/io/io.h"

namespace vd::derp {

using platform::Errorf;

const Error ErrShortBuffer = platform::NewError("short buffer");

bool ValidAppName(std::string_view name) {
  if (name.size() > 32) return false;
  // Bytes of 0x80 and up fail whether char is signed (negative) or unsigned (above 0x7E).
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

FrameHeader ParseFrameHeader(std::span<const uint8_t> b) {
  // Each byte is widened before the shift, since it would otherwise promote to a signed int. Bytes
  // 00 00 01 2C give 300.
  return FrameHeader{b[0], static_cast<uint32_t>(b[1]) << 24 | static_cast<uint32_t>(b[2]) << 16 |
                               static_cast<uint32_t>(b[3]) << 8 | static_cast<uint32_t>(b[4])};
}

void PutFrameHeader(std::span<uint8_t, kFrameHeaderLen> out, FrameType t, uint32_t len) {
  out[0] = t;
  out[1] = static_cast<uint8_t>(len >> 24);
  out[2] = static_cast<uint8_t>(len >> 16);
  out[3] = static_cast<uint8_t>(len >> 8);
  out[4] = static_cast<uint8_t>(len);
}

Result<FrameHeader> ReadFrameHeader(platform::bufio::Reader& br) {
  // Peek consumes nothing, so a partial header stays in the buffer on an error.
  platform::bufio::PeekResult p = br.Peek(kFrameHeaderLen);
  if (p.err) return p.err;
  FrameHeader h = ParseFrameHeader(p.data);
  (void)br.Discard(kFrameHeaderLen);  // the bytes are buffered: this cannot fail
  return h;
}

ReadFrameResult ReadFrame(platform::bufio::Reader& br, uint32_t max_len, std::span<uint8_t> buf) {
  Result<FrameHeader> h = ReadFrameHeader(br);
  if (!h) return {0, 0, h.error()};
  ReadFrameResult res{h->type, h->len, Error()};
  if (h->len > max_len) {
    res.err = Errorf("frame header size %d exceeds reader limit of %d", h->len, max_len);
    return res;
  }
  // A 100-byte payload with a 10-byte buffer keeps 10 and discards 90.
  size_t keep = std::min<size_t>(buf.size(), h->len);
  platform::io::IoResult r = platform::io::ReadFull(br, buf.first(keep));
  if (r.err) {
    // The header promised these bytes, so an end of stream here is a cut frame, not an orderly
    // end.
    res.err = r.err == platform::io::ErrEOF ? platform::io::ErrUnexpectedEOF : r.err;
    return res;
  }
  if (keep < h->len) {
    platform::io::IoResult d = br.Discard(h->len - keep);
    if (d.err) {
      res.err = d.err == platform::io::ErrEOF ? platform::io::ErrUnexpectedEOF : d.err;
      return res;
    }
    res.err = ErrShortBuffer;
  }
  return res;
}

Error WriteFrameHeader(platform::bufio::Writer& bw, FrameType t, uint32_t len) {
  uint8_t hdr[kFrameHeaderLen];
  PutFrameHeader(hdr, t, len);
  return bw.Write(std::span<const uint8_t>(hdr, sizeof hdr)).err;
}

Error WriteFrame(platform::bufio::Writer& bw, FrameType t, std::span<const uint8_t> payload) {
  // Checked before the header is buffered, so a refusal leaves no half frame behind; it also keeps
  // the length within 32 bits.
  if (payload.size() > kMaxFrameWrite) return platform::NewError("unreasonably large frame write");
  if (Error err = WriteFrameHeader(bw, t, static_cast<uint32_t>(payload.size()))) return err;
  if (Error err = bw.Write(payload).err) return err;
  return bw.Flush();
}

}  // namespace vd::derp
