// In-band node-to-node messages: IP packets of protocol 99 between node
// addresses, told apart by their first payload byte. Builders are Headers
// (Generate with an empty payload makes the packet); recognisers read a
// decoded packet's payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/packet/header.h"
#include "net/packet/packet.h"
#include "types/key/disco.h"

namespace vd::packet {

// The first payload byte of each kind.
inline constexpr uint8_t kVDMPRejectedConn = '!';
inline constexpr uint8_t kVDMPPing = 'p';
inline constexpr uint8_t kVDMPPong = 'o';
inline constexpr uint8_t kVDMPDiscoAdvertisement = 'a';

// Why a connection was refused (one byte on the wire).
class VeldrosinRejectReason {
 public:
  constexpr VeldrosinRejectReason() = default;
  constexpr explicit VeldrosinRejectReason(uint8_t b) : b_(b) {}
  constexpr uint8_t Byte() const { return b_; }
  bool IsZero() const { return b_ == 0; }
  // "acl", "shields", ... or "0x%02x" for an unnamed byte.
  std::string String() const;
  friend bool operator==(const VeldrosinRejectReason&, const VeldrosinRejectReason&) = default;

 private:
  uint8_t b_ = 0;
};

inline constexpr VeldrosinRejectReason RejectedDueToACLs{'A'};
inline constexpr VeldrosinRejectReason RejectedDueToShieldsUp{'S'};
inline constexpr VeldrosinRejectReason RejectedDueToIPForwarding{'F'};
inline constexpr VeldrosinRejectReason RejectedDueToHostFirewall{'W'};
inline constexpr VeldrosinRejectReason RejectedDueToUnknownTransitIP{'T'};

// "Your connection was refused": sent by the refusing node to the node that
// tried to connect.
class VeldrosinRejectedHeader : public Header {
 public:
  Addr IPSrc;      // the refusing node
  Addr IPDst;      // the node whose attempt was refused
  AddrPort Src;    // the refused flow's source (IPDst's side)
  AddrPort Dst;    // the refused flow's destination (IPSrc's side)
  ipproto::Proto Proto;
  VeldrosinRejectReason Reason;
  bool MaybeBroken = false;  // sends the flags byte

  // 27 (IPv4), 47 (IPv6) or 7 (no address); one more with MaybeBroken.
  int Len() const override;
  // The IP family follows Src; the zero Src fails with "bogus src IP".
  platform::Error Marshal(std::span<uint8_t> buf) const override;
  // "VDMP-reject-flow{TCP 1.2.3.4:5 > 5.6.7.8:80}: acl".
  std::string String() const;
};

// The answer to a ping: the ping's header turned around, its data, and the
// peer API port of the address pinged.
class VDMPPongReply : public Header {
 public:
  std::variant<std::monostate, packet::IP4Header, packet::IP6Header> IPHeader;
  std::array<uint8_t, 8> Data{};
  uint16_t PeerAPIPort = 0;

  int Len() const override;
  platform::Error Marshal(std::span<uint8_t> buf) const override;
};

// The sender's disco key, sent first in every new WireGuard session.
struct VDMPDiscoKeyAdvertisement {
  Addr Src;
  Addr Dst;
  key::DiscoPublic Key;

  // The whole packet (IPv4 when Src is IPv4, IPv6 otherwise).
  std::vector<uint8_t> Marshal() const;
};

// The recognisers; each reads the payload of a decoded packet.
// A ping's 8 data bytes (the caller checks the protocol).
std::optional<std::array<uint8_t, 8>> AsVDMPPing(const Parsed& p);
// A pong (protocol 99); PeerAPIPort is 0 unless 11 payload bytes are there.
std::optional<VDMPPongReply> AsVDMPPong(const Parsed& p);
// A disco-key advertisement (protocol 99, 33 payload bytes).
std::optional<VDMPDiscoKeyAdvertisement> AsVDMPDiscoAdvertisement(const Parsed& p);
// A refusal (the caller checks the protocol).
std::optional<VeldrosinRejectedHeader> AsVeldrosinRejectedHeader(const Parsed& p);

}  // namespace vd::packet
