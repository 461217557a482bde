// Decoding of raw IPv4 and IPv6 packets.
//
// Parsed is one decoded packet: a view into the caller's buffer (never
// copied) plus the fields the packet path reads (version, protocol,
// addresses and ports, TCP flags). Decode never fails and never allocates:
// a packet it cannot use ends with IPProto 0, and one that is no IPv4 or
// IPv6 packet at all with IPVersion 0 as well.
//
// A Parsed belongs to one task at a time; the buffer must outlive it, and
// the address rewriters (packet/checksum) change the buffer in place.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "net/packet/header.h"
#include "platform/net/addr_port.h"
#include "platform/time/time.h"
#include "types/ipproto/ipproto.h"

namespace vd::packet {

using platform::net::Addr;
using platform::net::AddrPort;

// Where a captured packet was seen.
enum class CapturePath : uint8_t {
  FromLocal = 0,         // read from the local TUN device, toward a peer
  FromPeer = 1,          // received from a peer, toward the local device
  SynthesizedToLocal = 2,  // made by the userspace stack, toward the local device
  SynthesizedToPeer = 3,   // made by the userspace stack, toward a peer
  PathDisco = 254,         // a discovery message the peer transport received
};

// What was rewritten in a captured packet.
struct CaptureMeta {
  bool DidSNAT = false;
  AddrPort OriginalSrc;
  bool DidDNAT = false;
  AddrPort OriginalDst;
};

using CaptureCallback =
    std::function<void(CapturePath, platform::Time, std::span<const uint8_t> packet, const CaptureMeta&)>;

// TCP flag bits of TCPFlags.
inline constexpr uint8_t TCPFin = 0x01;
inline constexpr uint8_t TCPSyn = 0x02;
inline constexpr uint8_t TCPRst = 0x04;
inline constexpr uint8_t TCPPsh = 0x08;
inline constexpr uint8_t TCPAck = 0x10;
inline constexpr uint8_t TCPSynAck = TCPSyn | TCPAck;

class Parsed {
 public:
  // Fills the record from b (a view, not a copy); clears CaptureMeta.
  void Decode(std::span<uint8_t> b);

  std::span<uint8_t> Buffer() const { return b_; }
  // The bytes from the transport header on (empty past the buffer).
  std::span<uint8_t> Transport() const;
  // The transport payload up to the declared length; empty when the
  // offsets do not fit.
  std::span<uint8_t> Payload() const;
  // The declared length (IPv4 total length, IPv6 payload length + 40).
  int Length() const { return length_; }
  int TransportOffset() const { return subofs_; }

  bool IsEchoRequest() const;
  bool IsEchoResponse() const;

  // Header records of the decoded packet. The wrong family stops the
  // process ("IP4Header called on non-IPv4 Parsed" and its twin).
  packet::IP4Header IP4Header() const;
  packet::IP6Header IP6Header() const;
  packet::ICMP4Header ICMP4Header() const;
  packet::ICMP6Header ICMP6Header() const;

  // "TCP{1.2.3.4:5 > [fd7a::1]:80}"; "Unknown{???}" for neither version.
  std::string String() const;

  uint8_t IPVersion = 0;
  ipproto::Proto IPProto;
  AddrPort Src;
  AddrPort Dst;
  uint8_t TCPFlags = 0;
  packet::CaptureMeta CaptureMeta;

 private:
  friend class ParsedPeer;
  void Decode4();
  void Decode6();
  void DecodeTransport(bool v4, uint16_t frag_flags);

  std::span<uint8_t> b_;
  int subofs_ = 0;
  int dataofs_ = 0;
  int length_ = 0;
};

// A text dump: one line per 16 bytes, "  %04x  " then the bytes in hex (an
// extra blank before the ninth) and the printable characters.
std::string Hexdump(std::span<const uint8_t> b);

}  // namespace vd::packet
