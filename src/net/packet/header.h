// Packet headers that the node builds itself, and Generate, which makes a
// whole packet from one of them and a payload with the checksums filled.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "types/ipproto/ipproto.h"

namespace vd::packet {

using platform::net::Addr;

// A header written at the start of a packet buffer. Marshal takes the whole
// packet (lengths come from the buffer's size) and fails with "buffer too
// small", "packet too large" (over 65535 bytes) or a header's own error.
class Header {
 public:
  virtual ~Header() = default;
  virtual int Len() const = 0;
  virtual platform::Error Marshal(std::span<uint8_t> buf) const = 0;
};

// A header whose checksum covers the finished packet.
class HeaderChecksummer : public Header {
 public:
  virtual void WriteChecksum(std::span<uint8_t> buf) const = 0;
};

// ICMP types (named constants; the packet filter tests the error types).
enum class ICMP4Type : uint8_t {
  EchoReply = 0,
  Unreachable = 3,
  EchoRequest = 8,
  TimeExceeded = 11,
  ParamProblem = 12,
};
enum class ICMP4Code : uint8_t { NoCode = 0 };
enum class ICMP6Type : uint8_t {
  Unreachable = 1,
  PacketTooBig = 2,
  TimeExceeded = 3,
  ParamProblem = 4,
  EchoRequest = 128,
  EchoReply = 129,
};
enum class ICMP6Code : uint8_t { NoCode = 0 };
std::string String(ICMP4Type t);
std::string String(ICMP6Type t);

class IP4Header : public Header {
 public:
  IP4Header() = default;
  IP4Header(ipproto::Proto proto, uint16_t id, Addr src, Addr dst) : IPProto(proto), IPID(id), Src(src), Dst(dst) {}
  int Len() const override { return 20; }
  platform::Error Marshal(std::span<uint8_t> buf) const override;
  // Swaps the addresses and complements the identification.
  void ToResponse();

  ipproto::Proto IPProto;
  uint16_t IPID = 0;
  Addr Src, Dst;
};

class IP6Header : public Header {
 public:
  IP6Header() = default;
  IP6Header(ipproto::Proto proto, uint32_t id, Addr src, Addr dst) : IPProto(proto), IPID(id), Src(src), Dst(dst) {}
  int Len() const override { return 40; }
  platform::Error Marshal(std::span<uint8_t> buf) const override;
  // Swaps the addresses and complements the flow label (20 bits).
  void ToResponse();

  ipproto::Proto IPProto;
  uint32_t IPID = 0;  // the low 20 bits are the flow label
  Addr Src, Dst;
};

class ICMP4Header : public Header {
 public:
  int Len() const override { return 24; }
  platform::Error Marshal(std::span<uint8_t> buf) const override;
  // An echo reply to this header's packet.
  void ToResponse();

  packet::IP4Header IP4Header;
  ICMP4Type Type = ICMP4Type::EchoReply;
  ICMP4Code Code = ICMP4Code::NoCode;
};

class ICMP6Header : public HeaderChecksummer {
 public:
  int Len() const override { return 44; }
  platform::Error Marshal(std::span<uint8_t> buf) const override;
  // The ICMPv6 checksum over the pseudo-header and the message; a buffer
  // shorter than 44 bytes stops the process.
  void WriteChecksum(std::span<uint8_t> buf) const override;
  void ToResponse();

  packet::IP6Header IP6Header;
  ICMP6Type Type = ICMP6Type::EchoReply;
  ICMP6Code Code = ICMP6Code::NoCode;
};

// A new packet: h's Len zero bytes, then payload; h marshalled over the
// whole (a failure leaves the header bytes zero) and its checksum written
// last. One allocation.
std::vector<uint8_t> Generate(const Header& h, std::span<const uint8_t> payload);

// The Internet checksum (RFC 1071) of b, continuing from a partial sum.
uint16_t Checksum(std::span<const uint8_t> b, uint32_t initial = 0);

}  // namespace vd::packet
