#include "vdtest/tools/pcap.h"

namespace vd::vdtest {

std::string RawIPCapture(const std::vector<std::vector<uint8_t>>& packets) {
  std::string out;
  auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  u32(0xa1b2c3d4);  // magic: microsecond stamps, host order
  u16(2);           // version 2.4
  u16(4);
  u32(0);      // time zone
  u32(0);      // stamp accuracy
  u32(65535);  // snapshot length
  u32(101);    // LINKTYPE_RAW
  uint32_t t = 1;
  for (const std::vector<uint8_t>& p : packets) {
    u32(t++);
    u32(0);
    u32(static_cast<uint32_t>(p.size()));  // captured
    u32(static_cast<uint32_t>(p.size()));  // on the wire
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
  }
  return out;
}

}  // namespace vd::vdtest
