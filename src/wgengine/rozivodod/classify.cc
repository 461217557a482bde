/*
 * Tries the strictest pattern first and lets whatever matches nothing fall through to plain
 * WireGuard, so no datagram is left without a class.
 */
#include "wgengine/rozivodod/classify.h"

#include <algorithm>

namespace vd::rozivodod {

namespace {

constexpr std::array<uint8_t, 4> kSTUNMagicCookie = {0x21, 0x12, 0xA4, 0x42};

bool isSTUNBinding(std::span<const uint8_t> b) {
  // The length test must stay first: it keeps the reads up to b[7] inside the span.
  return b.size() >= 20 && (b[0] & 0xC0) == 0 && std::equal(kSTUNMagicCookie.begin(), kSTUNMagicCookie.end(), &b[4]) &&
         b[1] == 0x01;
}

}  // namespace

bool looksLikeDisco(std::span<const uint8_t> b) {
  return b.size() >= kDiscoHeaderLen && std::equal(kDiscoMagic.begin(), kDiscoMagic.end(), b.begin());
}

PacketClass packetLooksLike(std::span<const uint8_t> b) {
  if (isSTUNBinding(b)) return {PacketKind::kSTUN, false};
  // The version bits, the six reserved bits of byte 1 and reserved byte 7 must all be zero. Plain
  // disco cannot pass, as 'V' is 0x56 and 0x56 & 0xC0 is 0x40.
  if (b.size() >= kGeneveHeaderLen && (b[0] & 0xC0) == 0 && (b[1] & 0x3F) == 0 && b[7] == 0) {
    const uint16_t protocol = static_cast<uint16_t>(b[2] << 8 | b[3]);
    if (protocol == kGeneveProtocolDisco) {
      // A header that announces disco without the magic behind it goes to
      // WireGuard whole, where it fails authentication.
      if (looksLikeDisco(b.subspan(kGeneveHeaderLen))) return {PacketKind::kDisco, true};
      return {PacketKind::kWireGuard, false};
    }
    if (protocol == kGeneveProtocolWireGuard) return {PacketKind::kWireGuard, true};
  }
  if (looksLikeDisco(b)) return {PacketKind::kDisco, false};
  return {PacketKind::kWireGuard, false};
}

}  // namespace vd::rozivodod
