// Decodes arbitrary bytes as a map response. Whatever decodes must encode;
// the encoding must decode again and encode to the same bytes; and a clone
// must equal its source.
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
  // A clone equals its source (node clones turn null capability lists into
  // empty ones, which node equality does not tell apart).
  veldcfg::MapResponse c = again.Clone();
  if (!(c == again)) std::abort();
  return 0;
}
