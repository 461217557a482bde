// The gateway-device readers take any document: the first byte picks the
// reader (description, SOAP answer, UPnP error detail), the rest is the
// document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/portmapper/igd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::portmapper::igd;
  if (size == 0) return 0;
  const std::string_view doc(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      static const URL loc = *vd::platform::http::ParseURL("http://192.168.1.1:5000/rootDesc.xml");
      auto rd = ParseRootDevice(doc, loc);
      if (rd) rd->Device.VisitServices([](const Service&) {});
      break;
    }
    case 1: {
      auto r = ParseSOAPResponse(doc, "AddPortMapping");
      if (!r) {
        if (const auto* f = vd::platform::As<SOAPFaultError>(r.error())) (void)ParseUPnPError(f->DetailXML);
      }
      break;
    }
    default:
      (void)ParseUPnPError(doc);
  }
  return 0;
}
