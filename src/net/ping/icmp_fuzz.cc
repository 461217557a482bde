// Reads arbitrary bytes as an ICMP message; an echo that parses must come
// back the same when marshalled again without its checksum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/ping/icmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::ping;
  std::span<const uint8_t> b(data, size);
  auto m = ParseMessage(b);
  if (!m) return 0;
  if (m->echo) {
    auto again = MarshalEcho(m->type, m->echo->id, m->echo->seq, m->echo->data, false);
    if (again.size() != size) std::abort();
    for (size_t i = 4; i < size; ++i) {
      if (again[i] != data[i]) std::abort();
    }
  }
  return 0;
}
