// Strict decoding of arbitrary bytes: no crash, and the canonical encoding
// of whatever decodes is a fixed point (it decodes and encodes to itself).
#include <cstdint>
#include <cstdlib>

#include "platform/cbor/cbor.h"

using namespace vd::platform::cbor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = Decode(ByteView(data, size));
  if (!v.ok()) return 0;
  const std::vector<uint8_t> once = EncodeCanonical(*v);
  auto again = Decode(once);
  if (!again.ok()) std::abort();
  if (EncodeCanonical(*again) != once) std::abort();
  return 0;
}
