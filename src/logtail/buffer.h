// The store between a log uploader's write path and its upload task: entries
// go in one at a time from any thread, and one reader (the upload task)
// takes them out, oldest first, without waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error/error.h"
#include "platform/io/io.h"

namespace vd::logtail {

// One TryReadLine outcome: a line (err empty); nothing stored at the moment
// (no line, no error); the buffer closed for good (no line, io::ErrEOF); or
// a failure (no line, another error).
struct ReadLine {
  // Valid only until the next call on the buffer.
  std::optional<std::string_view> line;
  platform::Error err;
};

class Buffer {
 public:
  virtual ~Buffer();
  // The oldest stored entry. Only one thread calls it.
  virtual ReadLine TryReadLine() = 0;
  // Stores one entry. Thread-safe.
  virtual platform::io::IoResult Write(std::span<const uint8_t> b) = 0;
  platform::io::IoResult Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

}  // namespace vd::logtail
