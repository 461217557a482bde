// Zstandard (RFC 8878) compression and decompression over libzstd, with
// pooled codec contexts and an exact limit on decoded size.
//
// Codec contexts hold megabytes of state, so every call borrows one from a
// process-wide pool (safe for concurrent use) and returns it when done; the
// options are applied to the borrowed context on each use. All functions may
// be called from any number of threads; a StreamEncoder or StreamDecoder is
// used by one thread at a time.
//
//   std::vector<uint8_t> frame;
//   AppendCompress(frame, data, {.level = 1});
//   std::vector<uint8_t> back;
//   if (Error err = AppendDecompress(back, frame, {.max_size = 1 << 30})) ...
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "platform/error/error.h"

namespace vd::platform::zstd {

using ByteView = std::span<const uint8_t>;

// The decoded bytes would exceed DecoderOptions::max_size.
inline const Error ErrSizeLimit = NewError("decompressed size exceeds configured limit");

struct EncoderOptions {
  // libzstd's level: 1 (fastest) to 19 (best; up to 22 with large windows),
  // 3 its default, negative levels faster still.
  int level = 3;
  // Append the frame's checksum (a 32-bit xxhash of the content).
  bool checksum = true;
  // Base-2 logarithm of the largest window, 10 to 29; 0 lets the level
  // choose. A smaller window costs the decoder less memory.
  int window_log = 0;
};

struct DecoderOptions {
  static constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
  // The most bytes one call (or one stream decoder, over its life) may
  // produce. A frame that declares a larger size is refused before any
  // memory is set aside for it; a frame without a declared size is decoded
  // with its output bounded and refused at the first byte past the limit.
  // Untrusted input needs a limit: without one, memory grows with the output.
  uint64_t max_size = kNoLimit;
  // Verify frame checksums when present.
  bool checksum = true;
  // Base-2 logarithm of the largest window a frame may ask for, 10 to 31;
  // 0 keeps libzstd's default (27, 128 MiB). Bounds the decoder's memory.
  int max_window_log = 0;
};

// Appends exactly one complete frame holding src to dst (an empty src still
// gives a frame). The frame records its content size. Never fails.
void AppendCompress(std::vector<uint8_t>& dst, ByteView src, const EncoderOptions& options = {});

// Appends the decoded contents of every frame in src (concatenated frames,
// skippable frames ignored; empty src gives nothing) to dst. Errors: the
// codec's for corrupt or truncated input, a checksum mismatch or a window
// over the limit (dst is then left as it was), or ErrSizeLimit (dst then
// holds what was decoded within the limit: nothing of a frame whose declared
// size is too large). Room for the output is set aside once, at its final
// size, so memory follows what the frames really hold and the output is
// never copied while it grows: a frame whose size is unknown, or declared
// but implausible for its length, is decoded twice, first only to count.
Error AppendDecompress(std::vector<uint8_t>& dst, ByteView src, const DecoderOptions& options = {});

// Compresses a stream into one frame (or several, with Close between them)
// without knowing its length in advance.
class StreamEncoder {
 public:
  explicit StreamEncoder(const EncoderOptions& options = {});
  ~StreamEncoder();
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  // Compresses in; whatever output is ready is appended to out.
  void Write(ByteView in, std::vector<uint8_t>& out);
  // Appends all buffered output, so that a decoder can produce everything
  // written so far.
  void Flush(std::vector<uint8_t>& out);
  // Ends the frame (appending its remainder and checksum). A later Write
  // starts a new frame.
  void Close(std::vector<uint8_t>& out);

 private:
  void Drive(ByteView in, int mode, std::vector<uint8_t>& out);
  void* ctx_;  // ZSTD_CCtx, borrowed from the pool
};

// How many codec contexts (encoders and decoders) the pools have built since
// the process started: a warm pool builds none, so a steady workload keeps
// this constant.
uint64_t ContextsBuilt();

// Decodes a stream of frames fed in pieces of any size.
class StreamDecoder {
 public:
  explicit StreamDecoder(const DecoderOptions& options = {});
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Decodes in, appending output to out. After an error the decoder refuses
  // all further input with the same error.
  Error Write(ByteView in, std::vector<uint8_t>& out);
  // Whether the input so far ends exactly at the end of a frame (true before
  // any input): a stream that ends elsewhere was truncated.
  bool AtFrameEnd() const { return at_frame_end_; }
  // Total bytes produced so far.
  uint64_t Produced() const { return produced_; }

 private:
  void* ctx_;  // ZSTD_DCtx, borrowed from the pool
  std::unique_ptr<uint8_t[]> scratch_;  // one block of output, made on first use
  uint64_t remaining_;
  uint64_t produced_ = 0;
  bool at_frame_end_ = true;
  Error err_;
};

}  // namespace vd::platform::zstd
