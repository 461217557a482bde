// The NAT-PMP and PCP reply readers accept any bytes; what they accept obeys
// the lengths and versions of the messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/portmapper/pxp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::portmapper;
  const std::span<const uint8_t> b(data, size);
  if (auto [r, ok] = parsePMPResponse(b); ok) {
    if (size < 12 || data[0] != 0) std::abort();
    if (r.OpCode == 128 && size != 12) std::abort();
    if (r.OpCode == 129 && size != 16) std::abort();
    if (r.PublicAddr.IsValid() && (r.OpCode != 128 || r.PublicAddr.IsUnspecified())) std::abort();
  }
  if (auto [r, ok] = parsePCPResponse(b); ok && (size < 24 || data[0] != 2)) std::abort();
  if (auto m = parsePCPMapResponse(b, vd::platform::Time::FromUnix(1000)); m) {
    if (size < 60 || data[0] != 2 || data[3] != 0) std::abort();
    if (m->GoodUntil().Before(m->RenewAfter())) std::abort();
    if (m->External().Address().Is4In6()) std::abort();
  }
  return 0;
}
