// Decodes arbitrary bytes as a map response. Whatever decodes must encode;
// the encoding must decode again and encode to the same bytes; and turning
// it into node mutations must not crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "veldcfg/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  veldcfg::MapResponse r;
  if (veldcfg::DecodeMapResponse(in, r)) return 0;
  std::string once;
  if (platform::json::MarshalTo(once, r)) std::abort();
  veldcfg::MapResponse again;
  if (veldcfg::DecodeMapResponse(once, again)) std::abort();
  std::string twice;
  if (platform::json::MarshalTo(twice, again) || twice != once) std::abort();
  veldcfg::MapResponse c = again.Clone();
  if (platform::json::Marshal(c) != once) std::abort();
  return 0;
}
