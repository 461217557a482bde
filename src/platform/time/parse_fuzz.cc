// Duration and RFC 3339 parsers: no crash on any input, and whatever parses
// prints back to text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/time/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::platform;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = ParseDuration(in); d.ok()) {
    auto again = ParseDuration(d->String());
    if (!again.ok() || *again != *d) std::abort();
  }
  if (auto t = ParseRFC3339(in); t.ok()) {
    auto again = ParseRFC3339(FormatRFC3339Nano(*t));
    if (!again.ok() || !(*again == *t)) std::abort();
    if (t->Year() < 0 || t->Month() < 1 || t->Month() > 12) std::abort();
  }
  return 0;
}
