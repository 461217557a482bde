/*
 * Writes the fixed Geneve header in network byte order, checking every precondition before it
 * touches the buffer.
 */
#include "net/packet/geneve.h"

namespace vd::packet {

platform::Error GeneveHeader::Encode(std::span<uint8_t> b) const {
  if (b.size() < 8) return platform::NewError("short buffer");
  if (!VNI.IsSet()) return platform::NewError("VNI is unset");
  if (Version > 3) return platform::NewError("version must be <= 3");
  // The version fills the top two bits, so version 1 gives 0x40; the zero low bits are the option
  // length.
  b[0] = static_cast<uint8_t>(Version << 6);  // no options
  b[1] = Control ? 0x80 : 0;
  b[2] = static_cast<uint8_t>(Protocol >> 8);
  b[3] = static_cast<uint8_t>(Protocol);
  const uint32_t vni = VNI.Get();
  b[4] = static_cast<uint8_t>(vni >> 16);
  b[5] = static_cast<uint8_t>(vni >> 8);
  b[6] = static_cast<uint8_t>(vni);
  b[7] = 0;
  return platform::Error();
}

}  // namespace vd::packet
