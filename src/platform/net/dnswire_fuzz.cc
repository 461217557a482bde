// DNS answers as the stub resolver parses them: no input may crash it.
#include <cstddef>
#include <cstdint>

#include "platform/net/dnswire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::platform::net::dnswire;  // NOLINT
  std::span<const uint8_t> msg(data, size);
  (void)ParseAnswer(msg, kTypeA);
  (void)ParseAnswer(msg, kTypeAAAA);
  return 0;
}
