// Byte streams: the result of one read or write, the end-of-stream error, and
// the reader and writer interfaces that connections, bodies and files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error/error.h"

namespace vd::platform::io {

// End of stream: a Read that returns it has no more data to give. Returned
// bare (never wrapped), so callers may compare with ==.
inline const Error ErrEOF = NewError("EOF");
// The stream ended inside a unit that needed more bytes (ReadFull).
inline const Error ErrUnexpectedEOF = NewError("unexpected EOF");

// The outcome of one Read or Write: how many bytes moved, and the failure if
// any. Both can be set (a write that failed after part of the data, a read that
// returns its last bytes with ErrEOF).
struct IoResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Blocks until at least one byte, end of
  // stream (ErrEOF) or a failure. A zero-length buf returns {0, no error}.
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data unless it fails; n is what was written before.
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
};

// Reads at a given offset without moving any position, so that several
// readers can share one source.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to buf.size() bytes at offset; ErrEOF when offset is at or past
  // the end (possibly with the last bytes).
  virtual IoResult ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
};

// Reads exactly buf.size() bytes: ErrEOF when nothing was read before the end,
// ErrUnexpectedEOF when the end came part-way.
inline IoResult ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult step = r.Read(buf.subspan(got));
    got += step.n;
    if (step.err) {
      if (step.err == ErrEOF && got == buf.size()) break;
      if (step.err == ErrEOF && got > 0) return {got, ErrUnexpectedEOF};
      return {got, step.err};
    }
  }
  return {got, Error()};
}

}  // namespace vd::platform::io
