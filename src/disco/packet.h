// The disco packet: what travels as a UDP payload, a relay-region packet or
// after a Geneve header on a peer-relay path.
//
//   magic (6) | sender's disco public key (32) | nonce (24) | tag (16) | box
//
// The box is the plaintext message (disco.h) sealed with the NaCl box key of
// the sender's disco private key and the receiver's disco public key. The
// first 38 bytes are the disco header; the receiver reads the sender key from
// it and refuses unknown senders before any cryptography.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "disco/disco.h"
#include "types/key/disco.h"

namespace vd::disco {

// "VD" followed by the UTF-8 bytes F0 9F 92 AC.
inline constexpr std::array<uint8_t, 6> kMagic = {0x56, 0x44, 0xf0, 0x9f, 0x92, 0xac};
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 24;
inline constexpr size_t kHeaderLen = kMagic.size() + kKeyLen;
// Header, nonce and Poly1305 tag: a packet is this much longer than its
// plaintext message.
inline constexpr size_t kPacketOverhead = kHeaderLen + kNonceLen + 16;

// True for at least a disco header that starts with the magic.
bool LooksLikeDiscoWrapper(std::span<const uint8_t> p);

// The sender's key of a packet LooksLikeDiscoWrapper accepted (bytes 6..37).
key::DiscoPublic SenderKey(std::span<const uint8_t> p);

// Appends the packet carrying m from sender, sealed with shared, to out. Once
// out has the room and this thread has sealed a message of this size before,
// nothing is allocated.
void AppendPacket(std::vector<uint8_t>& out, const key::DiscoPublic& sender, const key::DiscoShared& shared,
                  const Message& m);

// Opens a packet (header included) into plaintext, resized to fit: false
// when the box is too short or does not authenticate with shared (a packet
// sealed for another key, or altered).
[[nodiscard]] bool OpenPacket(std::span<const uint8_t> p, const key::DiscoShared& shared,
                              std::vector<uint8_t>& plaintext);

}  // namespace vd::disco
