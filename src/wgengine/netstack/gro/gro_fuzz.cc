// Hostile packets through the inbound checks: no crash, no read past them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/packet/packet.h"
#include "wgengine/netstack/gro/gro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);  // exactly the input: overreads show
  vd::packet::Parsed p;
  p.Decode(b);
  (void)vd::gro::RXChecksumOffload(p);
  return 0;
}
