// CRC-32 with the IEEE polynomial (as zip and Ethernet use it), for the STUN
// fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vd::stun::internal {

inline constexpr std::array<uint32_t, 256> kCRC32Table = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

inline uint32_t CRC32(std::span<const uint8_t> b) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) c = kCRC32Table[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace vd::stun::internal
