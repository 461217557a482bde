// A discovery reply of any bytes is read or refused, never more.
#include <cstddef>
#include <cstdint>

#include "net/portmapper/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = vd::portmapper::parseUPnPDiscoResponse(std::span<const uint8_t>(data, size));
  if (r) {
    std::vector<vd::portmapper::uPnPDiscoResponse> two = {*r, *r};
    (void)vd::portmapper::processUPnPResponses(std::move(two));
  }
  return 0;
}
