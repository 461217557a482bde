/*
 * Rebuilds a Prefix from a trie key and a length, undoing KeyOf: an IPv4 address sits in the top
 * 32 bits of hi, an IPv6 one fills hi then lo.
 */
#include "net/prefixtable/table.h"

namespace vd::prefixtable::internal {

Prefix PrefixOfKey(const Key& k, int bits, bool v4) {
  if (v4) {
    const uint32_t x = static_cast<uint32_t>(k.hi >> 32);
    return *Addr::From4({uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)}).PrefixOf(bits);
  }
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(k.hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(k.lo >> (56 - 8 * i));
  }
  return *Addr::From16(b).PrefixOf(bits);
}

}  // namespace vd::prefixtable::internal
