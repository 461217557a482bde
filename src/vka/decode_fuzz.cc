// The key authority's records from arbitrary bytes (an update, a node-key
// signature, a store file): no crash, and every record that decodes
// re-encodes to a fixed point, with a hash that survives the round trip.
#include <cstdint>
#include <cstdlib>

#include "vka/aum.h"
#include "vka/fs.h"
#include "vka/sig.h"

using namespace vd::vka;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  AUM a;
  if (!a.Unserialize(in)) {
    const MarshaledAUM once = a.Serialize();
    AUM b;
    if (b.Unserialize(once) || b.Serialize() != once || b.Hash() != a.Hash()) std::abort();
    (void)a.StaticValidate();
  }
  NodeKeySignature s;
  if (!s.Unserialize(in)) {
    const auto once = s.Serialize();
    NodeKeySignature t;
    if (t.Unserialize(once) || t.Serialize() != once || t.SigHash() != s.SigHash()) std::abort();
    (void)s.String();
    (void)s.rotationDetails();
  }
  if (auto f = fsHashInfo::Decode(in); f.ok()) {
    const std::vector<uint8_t> once = f->Encode();
    auto g = fsHashInfo::Decode(once);
    if (!g.ok() || g->Encode() != once) std::abort();
  }
  return 0;
}
