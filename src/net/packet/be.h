// Big-endian 16-bit fields of packet headers.
#pragma once

#include <cstdint>

namespace vd::packet::be {

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((uint16_t{p[0]} << 8) | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace vd::packet::be
