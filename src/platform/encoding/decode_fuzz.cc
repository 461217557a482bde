// Base32 and base64 decoding of arbitrary text: no crash, and whatever
// decodes encodes back to a text that decodes to the same bytes (for base64
// to the very text read, since its decoding accepts one text per value).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/encoding/base32.h"
#include "platform/encoding/base64.h"

using namespace vd::platform::encoding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = Base32Decode(text); b.ok()) {
    auto again = Base32Decode(Base32Encode(*b));
    if (!again.ok() || *again != *b) std::abort();
  }
  for (Base64Encoding enc : {kStdEncoding, kRawStdEncoding, kURLEncoding, kRawURLEncoding}) {
    if (auto b = Base64Decode(enc, text); b.ok()) {
      if (Base64Encode(enc, *b) != text) std::abort();
    }
  }
  return 0;
}
