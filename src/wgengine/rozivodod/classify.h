// Sorting a received datagram before the WireGuard device sees it: a STUN
// binding reply (for the network probe), a disco message (plain or inside a
// peer relay's Geneve header) or WireGuard (plain or inside Geneve). Reads
// at most the first 14 bytes; never fails on any input.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vd::rozivodod {

// The first bytes of every disco message: "VD" and a sparkles emoji.
inline constexpr std::array<uint8_t, 6> kDiscoMagic = {'V', 'D', 0xF0, 0x9F, 0x92, 0xAC};
// Magic and the sender's 32-byte disco public key.
inline constexpr size_t kDiscoHeaderLen = kDiscoMagic.size() + 32;
inline constexpr size_t kGeneveHeaderLen = 8;
inline constexpr uint16_t kGeneveProtocolDisco = 0x7A11;
inline constexpr uint16_t kGeneveProtocolWireGuard = 0x7A12;

enum class PacketKind : uint8_t { kWireGuard, kSTUN, kDisco };

struct PacketClass {
  PacketKind kind = PacketKind::kWireGuard;
  // The datagram starts with an 8-byte Geneve header.
  bool geneve = false;
  friend bool operator==(const PacketClass&, const PacketClass&) = default;
};

PacketClass packetLooksLike(std::span<const uint8_t> b);

// Whether b starts with the disco magic and is long enough for a disco header.
bool looksLikeDisco(std::span<const uint8_t> b);

}  // namespace vd::rozivodod
