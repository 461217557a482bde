// Decodes arbitrary input with a 1 MiB limit, whole and as a stream split at
// a point chosen by the input: never crashes, never produces more than the
// limit, and both forms agree on what they produce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/zstd/zstd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::platform::zstd;
  constexpr uint64_t kLimit = 1 << 20;
  DecoderOptions opts;
  opts.max_size = kLimit;
  opts.max_window_log = 22;
  std::vector<uint8_t> whole;
  vd::platform::Error err = AppendDecompress(whole, ByteView(data, size), opts);
  if (whole.size() > kLimit) abort();

  StreamDecoder dec(opts);
  std::vector<uint8_t> streamed;
  size_t split = size == 0 ? 0 : data[0] % (size + 1);
  vd::platform::Error serr = dec.Write(ByteView(data, split), streamed);
  if (!serr) serr = dec.Write(ByteView(data + split, size - split), streamed);
  if (streamed.size() > kLimit) abort();
  // A clean whole decode of complete frames decodes the same when streamed.
  if (!err && !serr && dec.AtFrameEnd() && streamed != whole) abort();
  return 0;
}
