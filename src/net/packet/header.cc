/*
 * Builds IPv4, IPv6 and ICMP packets in one contiguous buffer. Generate allocates it, places the
 * payload behind the header space, and then has the header marshal itself over the front. The ICMP
 * headers delegate their first bytes to a copy of the embedded IP header. Marshal takes lengths
 * from the size of the span, so it must cover the whole packet and nothing more. Checksums share
 * one path: Sum adds words, Fold brings the carries back in, and Checksum complements the result.
 */
#include "net/packet/header.h"

#include <cstring>

#include "net/packet/be.h"

namespace vd::packet {

namespace {

const platform::Error& ErrTooSmall() {
  static const platform::Error e = platform::NewError("buffer too small");
  return e;
}
const platform::Error& ErrTooLarge() {
  static const platform::Error e = platform::NewError("packet too large");
  return e;
}

using be::Put16;

// The caller must leave room for 4 or 16 bytes, depending on the address family.
void PutAddr(uint8_t* p, const Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    std::memcpy(p, b.data(), 4);
  } else {
    const auto b = a.As16();
    std::memcpy(p, b.data(), 16);
  }
}

// Carries pile up in the upper half of the result and are left for Fold. The bytes 12 34 56 (hex)
// give 0x1234 + 0x5600 = 0x6834.
uint32_t Sum(std::span<const uint8_t> b, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += (uint32_t{b[i]} << 8) | b[i + 1];
  if (i < b.size()) sum += uint32_t{b[i]} << 8;  // an odd last byte is the high half of a word
  return sum;
}

// One pass can itself carry, hence the loop: 0x1ffff becomes 0x10000, then 1.
uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // namespace

// A partial sum, such as that of a pseudo-header, goes in through initial uncomplemented; only the
// final result is inverted.
uint16_t Checksum(std::span<const uint8_t> b, uint32_t initial) {
  uint64_t sum = initial;
  // Word sums of at most 64 KiB cannot overflow 64 bits.
  sum = Sum(b, 0) + sum;
  return static_cast<uint16_t>(~Fold(sum));
}

std::string String(ICMP4Type t) {
  switch (t) {
    case ICMP4Type::EchoReply: return "EchoReply";
    case ICMP4Type::Unreachable: return "Unreachable";
    case ICMP4Type::EchoRequest: return "EchoRequest";
    case ICMP4Type::TimeExceeded: return "TimeExceeded";
    case ICMP4Type::ParamProblem: return "ParamProblem";
  }
  return "Unknown";
}

std::string String(ICMP6Type t) {
  switch (t) {
    case ICMP6Type::Unreachable: return "Unreachable";
    case ICMP6Type::PacketTooBig: return "PacketTooBig";
    case ICMP6Type::TimeExceeded: return "TimeExceeded";
    case ICMP6Type::ParamProblem: return "ParamProblem";
    case ICMP6Type::EchoRequest: return "EchoRequest";
    case ICMP6Type::EchoReply: return "EchoReply";
  }
  return "Unknown";
}

platform::Error IP4Header::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < 20) return ErrTooSmall();
  if (buf.size() > 65535) return ErrTooLarge();
  if (!Src.Is4() || !Dst.Is4()) return platform::NewError("wrong address family for src/dst IP");
  uint8_t* p = buf.data();
  // Version 4 and a header length of five 32-bit words, which is 20 bytes without options.
  p[0] = 0x45;
  p[1] = 0;
  Put16(p + 2, static_cast<uint16_t>(buf.size()));
  Put16(p + 4, IPID);
  Put16(p + 6, 0);
  p[8] = 64;
  p[9] = IPProto;
  // The checksum is computed over the header including its own field, so the field must be zero
  // first; the buffer may hold old bytes.
  Put16(p + 10, 0);
  PutAddr(p + 12, Src);
  PutAddr(p + 16, Dst);
  Put16(p + 10, Checksum(buf.first(20)));
  return platform::Error();
}

void IP4Header::ToResponse() {
  std::swap(Src, Dst);
  // The complement gives the reply a different ID from the request, for example 0x1234 becomes
  // 0xedcb.
  IPID = static_cast<uint16_t>(~IPID);
}

platform::Error IP6Header::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < 40) return ErrTooSmall();
  if (buf.size() > 65535) return ErrTooLarge();
  uint8_t* p = buf.data();
  p[0] = 0x60;
  // Only the low 20 bits of IPID fit the flow label: 0xabcde is written as 0a bc de.
  p[1] = static_cast<uint8_t>((IPID >> 16) & 0x0f);
  p[2] = static_cast<uint8_t>(IPID >> 8);
  p[3] = static_cast<uint8_t>(IPID);
  // Unlike the IPv4 total length, this excludes the header: a 48-byte buffer gives 8.
  Put16(p + 4, static_cast<uint16_t>(buf.size() - 40));
  p[6] = IPProto;
  p[7] = 64;
  // Any address is written in its 16-byte form (IPv4 as IPv4-mapped).
  const auto s = Src.As16(), d = Dst.As16();
  std::memcpy(p + 8, s.data(), 16);
  std::memcpy(p + 24, d.data(), 16);
  return platform::Error();
}

void IP6Header::ToResponse() {
  std::swap(Src, Dst);
  IPID = (~IPID) & 0x000fffff;
}

platform::Error ICMP4Header::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < 24) return ErrTooSmall();
  if (buf.size() > 65535) return ErrTooLarge();
  buf[20] = static_cast<uint8_t>(Type);
  buf[21] = static_cast<uint8_t>(Code);
  // Marshal is const, so the protocol is forced on a copy and the caller's header keeps its own
  // value.
  packet::IP4Header ip = IP4Header;
  ip.IPProto = ipproto::ICMPv4;
  if (platform::Error err = ip.Marshal(buf)) return err;
  // The checksum covers the ICMP message alone (bytes 22-23 still zero).
  Put16(buf.data() + 22, Checksum(buf.subspan(20)));
  return platform::Error();
}

void ICMP4Header::ToResponse() {
  Type = ICMP4Type::EchoReply;
  Code = ICMP4Code::NoCode;
  IP4Header.ToResponse();
}

platform::Error ICMP6Header::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < 44) return ErrTooSmall();
  if (buf.size() > 65535) return ErrTooLarge();
  packet::IP6Header ip = IP6Header;
  ip.IPProto = ipproto::ICMPv6;
  if (platform::Error err = ip.Marshal(buf)) return err;
  buf[40] = static_cast<uint8_t>(Type);
  buf[41] = static_cast<uint8_t>(Code);
  // The checksum stays zero here; WriteChecksum has to follow once the payload is in place, as
  // Generate does.
  Put16(buf.data() + 42, 0);
  return platform::Error();
}

void ICMP6Header::WriteChecksum(std::span<uint8_t> buf) const {
  if (buf.size() < 44) platform::Fatal("ICMP6Header.WriteChecksum: buffer too small");
  // Pseudo-header: source, destination, the 32-bit upper-layer length,
  // three zero bytes and the next header.
  const uint32_t upper = static_cast<uint32_t>(buf.size() - 40);
  // These 32 bytes are both addresses as already marshalled, so this must run after Marshal and
  // reads nothing from the header object.
  uint32_t sum = Sum(buf.subspan(8, 32), 0);
  sum += upper >> 16;
  sum += upper & 0xffff;
  sum += static_cast<uint8_t>(ipproto::ICMPv6);
  Put16(buf.data() + 42, 0);
  Put16(buf.data() + 42, Checksum(buf.subspan(40), Fold(sum)));
}

void ICMP6Header::ToResponse() {
  Type = ICMP6Type::EchoReply;
  Code = ICMP6Code::NoCode;
  IP6Header.ToResponse();
}

std::vector<uint8_t> Generate(const Header& h, std::span<const uint8_t> payload) {
  const size_t hl = static_cast<size_t>(h.Len());
  std::vector<uint8_t> buf(hl + payload.size());
  // The payload goes in before Marshal because the ICMPv4 checksum covers it.
  if (!payload.empty()) std::memcpy(buf.data() + hl, payload.data(), payload.size());
  if (platform::Error err = h.Marshal(buf)) {
    // Callers build headers from addresses of one decoded packet or of the
    // node itself; a failed header is left as zeros for the receiver to drop.
    std::memset(buf.data(), 0, hl);
    return buf;
  }
  // Headers that need a second pass over the finished packet are recognised by their type; the
  // rest are complete after Marshal.
  if (const auto* c = dynamic_cast<const HeaderChecksummer*>(&h)) c->WriteChecksum(buf);
  return buf;
}

}  // namespace vd::packet
