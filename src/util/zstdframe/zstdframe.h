// zstdframe: the one place where the program makes and reads Zstandard
// frames (the control server's map stream, log uploads, the web client's
// file server), with a handful of options and an exact limit on the size a
// decode may produce.
//
//   std::vector<uint8_t> out;
//   if (Error err = AppendDecode(out, payload, {MaxDecodedSize(1 << 30)})) ...
//   AppendEncode(frame, body, {FastestCompression, LowMemory(true)});
//
// Options apply in order, so a later option of a kind replaces an earlier
// one; an option that a coder does not read is ignored. The codec state is
// borrowed from the platform's process-wide pools (platform/zstd) and given
// back when a call ends, so a warm process builds no codec state per
// message. Every function may be called from any number of threads; a
// coder handed out by GetStreamingEncoder or GetDecoder belongs to its
// caller until the put-back action runs.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "platform/zstd/zstd.h"

namespace vd::zstdframe {

using ByteView = std::span<const uint8_t>;

// "decompressed size exceeds configured limit": AppendDecode produced more
// than the limit allows (the bytes within the limit are still appended).
inline const platform::Error& ErrSizeLimit = platform::zstd::ErrSizeLimit;

// The kinds of option. They are made by the constants and functions below.
struct encoderLevel {
  int v;  // 1 fastest, 2 default, 3 better, 4 best
};
struct withChecksum {
  bool v;
};
struct lowMemory {
  bool v;
};
struct maxWindowSizeLog2 {
  uint8_t v;
};
struct maxDecodedSize {
  uint64_t v;
};
struct maxDecodedSizeLog2 {
  uint8_t v;
};
using Option = std::variant<encoderLevel, withChecksum, lowMemory, maxWindowSizeLog2, maxDecodedSize, maxDecodedSizeLog2>;
using Options = std::initializer_list<Option>;

// Encoder speed levels (the default is DefaultCompression).
inline constexpr Option FastestCompression = encoderLevel{1};
inline constexpr Option DefaultCompression = encoderLevel{2};
inline constexpr Option BetterCompression = encoderLevel{3};
inline constexpr Option BestCompression = encoderLevel{4};

// Encoders append each frame's checksum and decoders verify it (default
// true).
inline Option WithChecksum(bool on) { return withChecksum{on}; }
// Trades speed for memory (default false): encoders keep a window of at
// most 1 MiB unless MaxWindowSize asks for less.
inline Option LowMemory(bool on) { return lowMemory{on}; }
// The largest window an encoder uses or a decoder accepts. n is a power of
// two from 1024 to 2^29; anything else is a programming error that stops
// the process.
Option MaxWindowSize(uint64_t n);
// The most bytes one AppendDecode may produce (exactly n).
Option MaxDecodedSize(uint64_t n);

// Appends one complete frame holding src to dst (an empty src still gives a
// frame) and returns dst. Never fails. Reads the level, checksum, low-memory
// and window options.
std::vector<uint8_t>& AppendEncode(std::vector<uint8_t>& dst, ByteView src, Options options = {});

// Appends the decoded contents of every frame in src to dst. Errors are the
// codec's (corrupt or truncated data, a checksum mismatch, a window over the
// limit; dst is then as it was) or ErrSizeLimit. Reads the checksum,
// window and decoded-size options; with a decoded-size limit the decoder
// also refuses windows larger than the limit's power of two (at least 1
// KiB), so a limited decoder allocates little.
platform::Error AppendDecode(std::vector<uint8_t>& dst, ByteView src, Options options = {});

// Runs once, after the caller is done with the coder it came with.
using PutBack = std::function<void()>;

// A streaming encoder for the options (see platform::zstd::StreamEncoder):
// the caller writes through it, closes the frame, then runs the put-back
// action exactly once and does not touch the encoder again.
std::pair<platform::zstd::StreamEncoder*, PutBack> GetStreamingEncoder(Options options = {});
// A streaming decoder for the options, with the same rule. It has only the
// window limit: the exact decoded-size limit belongs to AppendDecode.
std::pair<platform::zstd::StreamDecoder*, PutBack> GetDecoder(Options options = {});

}  // namespace vd::zstdframe
