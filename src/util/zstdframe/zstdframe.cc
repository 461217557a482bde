/*
 * Turns a list of options into settings for the platform's zstd codec and runs whole-buffer or
 * streaming coders with them. Each entry point parses its options over defaults into
 * encoderOptions or decoderOptions, and a ToPlatform overload then works out the level and window
 * that the codec is given. The streaming functions hand out a heap object together with the action
 * that deletes it.
 */
#include "util/zstdframe/zstdframe.h"

#include <algorithm>
#include <bit>
#include <string>

namespace vd::zstdframe {
namespace {

namespace pz = platform::zstd;

// Merges the lambdas given to std::visit into one callable. The empty auto handler in both parsers
// takes the kinds a coder does not read, so a new kind of option compiles but is ignored until it
// gets a handler.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr uint64_t kMinWindow = 1 << 10;
constexpr uint64_t kMaxWindow = uint64_t{1} << 29;
// libzstd's own ceiling on the windows it decodes (128 MiB) unless a window
// option says otherwise.
constexpr int kDefaultDecoderWindowLog = 27;
// The window an encoder keeps in low-memory mode.
constexpr int kLowMemoryWindowLog = 20;

// The codec levels behind the four speeds.
int CodecLevel(int speed) {
  switch (speed) {
    case 1: return 1;
    case 3: return 7;
    case 4: return 11;
    default: return 3;
  }
}

// What an encoder is made of.
struct encoderOptions {
  int level = 2;
  // 0 stands for no window option; MaxWindowSize itself yields 10 to 29.
  uint8_t maxWindowLog2 = 0;
  bool checksum = true;
  bool lowMemory = false;
};

encoderOptions parseEncoderOptions(Options options) {
  encoderOptions o;
  for (const Option& opt : options) {
    std::visit(Overloaded{
                   [&](encoderLevel v) { o.level = v.v; },
                   [&](withChecksum v) { o.checksum = v.v; },
                   [&](lowMemory v) { o.lowMemory = v.v; },
                   [&](maxWindowSizeLog2 v) { o.maxWindowLog2 = v.v; },
                   [](auto) {},
               },
               opt);
  }
  return o;
}

pz::EncoderOptions ToPlatform(const encoderOptions& o) {
  int window = o.maxWindowLog2;
  // Low memory can only lower a requested window: unset becomes 20, 24 becomes 20 and 16 stays 16.
  if (o.lowMemory) window = window == 0 ? kLowMemoryWindowLog : std::min(window, kLowMemoryWindowLog);
  return {.level = CodecLevel(o.level), .checksum = o.checksum, .window_log = window};
}

// What a decoder is made of, and the exact limit of one decode.
struct decoderOptions {
  uint8_t maxSizeLog2 = 63;
  uint8_t maxWindowLog2 = 0;
  bool checksum = true;
  bool lowMemory = false;
};

// The smallest k with 2^k >= n (0 for n <= 1).
uint8_t CeilLog2(uint64_t n) { return n <= 1 ? 0 : static_cast<uint8_t>(64 - std::countl_zero(n - 1)); }

decoderOptions parseDecoderOptions(Options options, uint64_t* maxSize) {
  decoderOptions o;
  *maxSize = uint64_t{1} << 63;
  for (const Option& opt : options) {
    std::visit(Overloaded{
                   [&](withChecksum v) { o.checksum = v.v; },
                   [&](lowMemory v) { o.lowMemory = v.v; },
                   [&](maxWindowSizeLog2 v) { o.maxWindowLog2 = v.v; },
                   [&](maxDecodedSize v) {
                     *maxSize = v.v;
                     // Rounded up for the window ceiling while *maxSize stays exact: 1,000,000
                     // gives 20. Both decoded-size handlers write both values, so the last such
                     // option leaves nothing of an earlier one.
                     o.maxSizeLog2 = CeilLog2(v.v);
                   },
                   [&](maxDecodedSizeLog2 v) {
                     o.maxSizeLog2 = v.v;
                     *maxSize = v.v >= 64 ? 0 : uint64_t{1} << v.v;
                   },
                   [](auto) {},
               },
               opt);
  }
  return o;
}

// The decoder's window ceiling follows the decoded-size limit (never below
// 1 KiB): no frame that could pass the limit needs a larger window.
pz::DecoderOptions ToPlatform(const decoderOptions& o, uint64_t max_size) {
  int window = o.maxWindowLog2 != 0 ? o.maxWindowLog2 : kDefaultDecoderWindowLog;
  // The default of 63 leaves the window at 27; a limit of 2^16 lowers it to 16, and one of 1000
  // bytes to 10.
  window = std::min<int>(window, std::max<int>(o.maxSizeLog2, 10));
  return {.max_size = max_size, .checksum = o.checksum, .max_window_log = window};
}

}  // namespace

Option MaxWindowSize(uint64_t n) {
  if (n < kMinWindow) platform::Fatal("maximum window size cannot be less than " + std::to_string(kMinWindow));
  if (n > kMaxWindow) platform::Fatal("maximum window size cannot be greater than " + std::to_string(kMaxWindow));
  if (!std::has_single_bit(n)) platform::Fatal("maximum window size must be a power-of-two");
  return maxWindowSizeLog2{static_cast<uint8_t>(std::countr_zero(n))};
}

Option MaxDecodedSize(uint64_t n) {
  if (std::has_single_bit(n)) return maxDecodedSizeLog2{static_cast<uint8_t>(std::countr_zero(n))};
  return maxDecodedSize{n};
}

std::vector<uint8_t>& AppendEncode(std::vector<uint8_t>& dst, ByteView src, Options options) {
  pz::AppendCompress(dst, src, ToPlatform(parseEncoderOptions(options)));
  return dst;
}

platform::Error AppendDecode(std::vector<uint8_t>& dst, ByteView src, Options options) {
  uint64_t max_size = 0;
  decoderOptions o = parseDecoderOptions(options, &max_size);
  return pz::AppendDecompress(dst, src, ToPlatform(o, max_size));
}

std::pair<pz::StreamEncoder*, PutBack> GetStreamingEncoder(Options options) {
  // The put-back action holds the raw pointer: running it twice would delete twice, and never
  // running it leaks the encoder.
  auto* enc = new pz::StreamEncoder(ToPlatform(parseEncoderOptions(options)));
  return {enc, [enc] { delete enc; }};
}

std::pair<pz::StreamDecoder*, PutBack> GetDecoder(Options options) {
  uint64_t max_size = 0;
  // The two arguments may be evaluated in either order, so max_size may be read before it is
  // parsed. The next line replaces that field anyway; a decoded-size option acts here only through
  // the window ceiling.
  pz::DecoderOptions po = ToPlatform(parseDecoderOptions(options, &max_size), max_size);
  po.max_size = pz::DecoderOptions::kNoLimit;
  auto* dec = new pz::StreamDecoder(po);
  return {dec, [dec] { delete dec; }};
}

}  // namespace vd::zstdframe
