// Feeds arbitrary plaintexts to the message decoder. A message it accepts
// must survive a round trip: its encoding decodes again to a message of the
// same type whose encoding is the same bytes (save the empty relay
// endpoint of a newer version's message, which cannot be encoded validly).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "disco/disco.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::disco;
  vd::platform::Result<Message> m = Parse(std::span<const uint8_t>(data, size));
  if (!m.ok()) return 0;
  std::vector<uint8_t> once;
  AppendMarshal(once, *m);
  if (once.size() != MarshalledLen(*m)) std::abort();
  vd::platform::Result<Message> again = Parse(once);
  if (!again.ok()) {
    // The one asymmetry: a relay endpoint decoded empty (a newer version's
    // message) has no address, which its encoding requires.
    const auto* via = std::get_if<CallMeMaybeVia>(&*m);
    const auto* resp = std::get_if<AllocateUDPRelayEndpointResponse>(&*m);
    const bool emptyRelay = (via && via->Endpoint.AddrPorts.empty()) || (resp && resp->Endpoint.AddrPorts.empty());
    if (!emptyRelay) std::abort();
    return 0;
  }
  if (again->index() != m->index()) std::abort();
  std::vector<uint8_t> twice;
  AppendMarshal(twice, *again);
  if (twice != once) std::abort();
  (void)MessageSummary(*m);
  return 0;
}
