// ICMP echo messages (RFC 792 for IPv4, RFC 4443 for IPv6) as the pinger
// sends and reads them: type, code, checksum, then for echoes the 16-bit
// identifier and sequence number and the payload, all big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/error/error.h"

namespace vd::ping {

inline constexpr uint8_t kEchoReply4 = 0;
inline constexpr uint8_t kEchoRequest4 = 8;
inline constexpr uint8_t kEchoRequest6 = 128;
inline constexpr uint8_t kEchoReply6 = 129;

// An echo request or reply of the given type. With checksum (ICMPv4) the
// checksum is computed; ICMPv6 leaves it 0 for the kernel to fill in.
std::vector<uint8_t> MarshalEcho(uint8_t type, uint16_t id, uint16_t seq, std::span<const uint8_t> data,
                                 bool checksum);

struct Echo {
  uint16_t id = 0;
  uint16_t seq = 0;
  std::span<const uint8_t> data;
};

// One received ICMP message: a view into the caller's bytes.
struct Message {
  uint8_t type = 0;
  uint8_t code = 0;
  std::span<const uint8_t> body;
  // Set for the echo types whose body holds identifier and sequence.
  std::optional<Echo> echo;
};

// Reads an ICMP message; fails ("message too short") only when the bytes
// cannot hold the 4-byte head. The checksum is not checked.
platform::Result<Message> ParseMessage(std::span<const uint8_t> b);

}  // namespace vd::ping
