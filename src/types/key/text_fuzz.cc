// Parses arbitrary text as every key type's text form (and as a mesh key's
// JSON): whatever parses must write a text that parses back to the same key,
// and that text must be the input with its hex digits in lower case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/strings/strings.h"
#include "types/key/chal.h"
#include "types/key/derp.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"

namespace vd::key {
namespace {

template <class K>
void Check(std::string_view text) {
  K k;
  if (k.UnmarshalText(text)) return;
  const std::string out = k.MarshalText();
  K back;
  if (back.UnmarshalText(out) || !back.Equal(k)) std::abort();
  // The writer's text is the input in lower case (the prefix is already).
  if constexpr (!std::is_same_v<K, VLPublic> && !std::is_same_v<K, HardwareAttestationPublic>) {
    if (out != platform::strings::Lower(text)) std::abort();
  }
}

}  // namespace
}  // namespace vd::key

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::key;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check<NodePublic>(text);
  Check<NodePrivate>(text);
  Check<MachinePublic>(text);
  Check<MachinePrivate>(text);
  Check<DiscoPublic>(text);
  Check<ChallengePublic>(text);
  Check<VLPublic>(text);
  Check<VLPrivate>(text);
  Check<HardwareAttestationPublic>(text);
  DERPMesh mesh;
  if (!vd::platform::json::Unmarshal(text, mesh)) {
    DERPMesh back;
    if (vd::platform::json::Unmarshal(vd::platform::json::Marshal(mesh), back) || !back.Equal(mesh)) std::abort();
  }
  NodePublic bin;
  if (!bin.UnmarshalBinary(std::span(data, size)) && bin.MarshalBinary() != std::vector<uint8_t>(data, data + size)) {
    std::abort();
  }
  return 0;
}
