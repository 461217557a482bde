/*
 * Turns raw address and mask bytes into a Prefix by counting the mask's leading ones.
 */
#include "net/netaddr/netaddr.h"

namespace vd::netaddr {

std::optional<Prefix> FromStdIPNet(std::span<const uint8_t> ip, std::span<const uint8_t> mask) {
  if (ip.size() != 4 && ip.size() != 16) return std::nullopt;
  if (mask.size() != 4 && mask.size() != 16) return std::nullopt;
  int ones = 0;
  bool in_zeros = false;
  for (uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      if (byte >> bit & 1) {
        if (in_zeros) return std::nullopt;
        ++ones;
      } else {
        in_zeros = true;
      }
    }
  }
  return platform::net::PrefixFrom(Addr::FromStdIP(ip), ones);
}

}  // namespace vd::netaddr
