// Classification must accept any bytes; a Geneve result implies the header
// is there, and a disco result implies the disco header follows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wgengine/rozivodod/classify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::rozivodod;
  const std::span<const uint8_t> b(data, size);
  const auto c = packetLooksLike(b);
  const size_t skip = c.geneve ? kGeneveHeaderLen : 0;
  if (skip > size) std::abort();
  if (c.kind == PacketKind::kDisco && !looksLikeDisco(b.subspan(skip))) std::abort();
  if (c.kind == PacketKind::kSTUN && (c.geneve || size < 20)) std::abort();
  return 0;
}
