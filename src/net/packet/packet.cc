/*
 * Reads raw IP packets in place and rebuilds header records from them. Decode clears the record
 * and picks a decoder by version; that decoder sets protocol, addresses, length and subofs_, and
 * DecodeTransport then adds ports, TCP flags and dataofs_. The accessors work from these stored
 * offsets and the same buffer, so Decode has to run first, and again when a length or offset byte
 * changes. Hexdump stands apart and only prints bytes.
 */
#include "net/packet/packet.h"

#include <array>
#include <cstring>

#include "net/packet/be.h"
#include "platform/fmt/fmt.h"

namespace vd::packet {

namespace {

using be::Get16;

Addr Addr4At(const uint8_t* p) { return Addr::From4({p[0], p[1], p[2], p[3]}); }
Addr Addr16At(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return Addr::From16(b);
}

// The protocol a non-first fragment decodes to: offsets below 10 (80
// bytes) are refused outright, as they could overlap a first fragment's
// transport header; later ones are "Frag".
ipproto::Proto FragmentProto(uint16_t offset) { return offset < 10 ? ipproto::Unknown : ipproto::Fragment; }

// A flag bit of the IPv4 word at offset 6, just above the 13 bits of fragment offset.
constexpr uint16_t kMoreFragments = 0x2000;

}  // namespace

void Parsed::Decode(std::span<uint8_t> b) {
  b_ = b;
  CaptureMeta = packet::CaptureMeta{};
  Src = AddrPort();
  Dst = AddrPort();
  TCPFlags = 0;
  subofs_ = dataofs_ = length_ = 0;
  IPProto = ipproto::Unknown;
  if (b.empty()) {
    IPVersion = 0;
    return;
  }
  IPVersion = b[0] >> 4;
  switch (IPVersion) {
    case 4:
      Decode4();
      return;
    case 6:
      Decode6();
      return;
    default:
      IPVersion = 0;
  }
}

void Parsed::Decode4() {
  const uint8_t* p = b_.data();
  // The low nibble counts 4-byte words: 0x45 gives 20. Reading p[0] before the size test works
  // because Decode has already turned away an empty buffer.
  const int ihl = (p[0] & 0x0f) * 4;
  // A header length below 20 bytes is no usable IPv4 header at all.
  if (b_.size() < 20 || ihl < 20) {
    IPVersion = 0;
    return;
  }
  IPProto = p[9];
  length_ = Get16(p + 2);
  // Extra bytes after the declared length are accepted; a shortfall is refused here, before the
  // addresses are set.
  if (static_cast<int>(b_.size()) < length_) {
    IPProto = ipproto::Unknown;
    return;
  }
  Src = AddrPort(Addr4At(p + 12), 0);
  Dst = AddrPort(Addr4At(p + 16), 0);
  // With this, ihl <= length_ <= buffer size, so subofs_ lies within the buffer. A refusal here
  // keeps Src and Dst.
  if (length_ < ihl) {
    IPProto = ipproto::Unknown;
    return;
  }
  subofs_ = ihl;
  const uint16_t frag = Get16(p + 6);
  // A later fragment has no transport header at subofs_, so it must return before DecodeTransport
  // would read payload bytes as ports.
  if (const uint16_t offset = frag & 0x1fff; offset != 0) {
    IPProto = FragmentProto(offset);
    return;
  }
  DecodeTransport(true, frag);
}

void Parsed::Decode6() {
  const uint8_t* p = b_.data();
  if (b_.size() < 40) {
    IPVersion = 0;
    return;
  }
  IPProto = p[6];
  // The IPv6 field leaves out the fixed header: a field of 20 means a packet of 60 bytes.
  length_ = Get16(p + 4) + 40;
  if (static_cast<int>(b_.size()) < length_) {
    IPProto = ipproto::Unknown;
    return;
  }
  Src = AddrPort(Addr16At(p + 8), 0);
  Dst = AddrPort(Addr16At(p + 24), 0);
  subofs_ = 40;
  if (IPProto == 44) {  // a fragment header; no other extension header is walked
    if (b_.size() < 48) {
      IPProto = ipproto::Unknown;
      return;
    }
    subofs_ = 48;
    // Here the offset is the upper 13 bits: 0x0050 >> 3 is 10.
    if (const uint16_t offset = Get16(p + 42) >> 3; offset != 0) {
      IPProto = FragmentProto(offset);
      return;
    }
    IPProto = p[40];
  }
  DecodeTransport(false, 0);
}

void Parsed::DecodeTransport(bool v4, uint16_t frag_flags) {
  const int n = static_cast<int>(b_.size()) - subofs_;
  const uint8_t* t = b_.data() + subofs_;
  auto ports = [&] {
    Src = AddrPort(Src.Address(), Get16(t));
    Dst = AddrPort(Dst.Address(), Get16(t + 2));
  };
  // Clears IPProto when the transport header is cut short; callers return on false, which keeps
  // the reads through t in bounds.
  auto need = [&](int min) {
    if (n >= min) return true;
    IPProto = ipproto::Unknown;
    return false;
  };
  switch (static_cast<uint8_t>(IPProto)) {
    case ipproto::ICMPv4:
      if (!v4) return;  // ICMPv4 inside IPv6 is some other protocol
      if (need(4)) dataofs_ = subofs_ + 4;
      return;
    case ipproto::ICMPv6:
      if (v4) return;
      if (need(4)) dataofs_ = subofs_ + 4;
      return;
    case ipproto::IGMP:
      if (v4) (void)need(8);
      return;
    case ipproto::TCP:
      if (!need(20)) return;
      ports();
      TCPFlags = t[13];
      // The offset counts 4-byte words, at most 15 * 4 = 60. One that passes the declared length
      // is left for Payload to answer with an empty span.
      dataofs_ = subofs_ + (t[12] >> 4) * 4;
      return;
    case ipproto::UDP:
      if (!need(8)) return;
      ports();
      dataofs_ = subofs_ + 8;
      return;
    case ipproto::VDMP:
      // In-band messages are never reassembled.
      if (!need(7)) return;
      if (v4 && (frag_flags & kMoreFragments)) {
        IPProto = ipproto::Unknown;
        return;
      }
      dataofs_ = subofs_;
      return;
    case ipproto::SCTP:
      if (need(12)) ports();
      return;
    // A packet that carries this number itself must not pass for the marker FragmentProto hands
    // out.
    case ipproto::Fragment:
      IPProto = ipproto::Unknown;
      return;
    default:
      return;
  }
}

// Runs to the end of the buffer, even past the declared length; Payload is the one that stops at
// length_.
std::span<uint8_t> Parsed::Transport() const {
  if (static_cast<size_t>(subofs_) > b_.size()) return {};
  return b_.subspan(subofs_);
}

std::span<uint8_t> Parsed::Payload() const {
  // length_ is stored before the truncation test and dataofs_ comes from the packet, so both need
  // checking before subspan.
  if (static_cast<size_t>(dataofs_) > b_.size() || static_cast<size_t>(length_) > b_.size() || dataofs_ > length_) {
    return {};
  }
  return b_.subspan(dataofs_, length_ - dataofs_);
}

bool Parsed::IsEchoRequest() const {
  const auto t = Transport();
  // An echo header is eight bytes, while Decode accepts ICMP from four, so a decoded ICMP packet
  // can be too short for either answer.
  if (t.size() < 8 || t[1] != 0) return false;
  if (IPProto == ipproto::ICMPv4) return t[0] == static_cast<uint8_t>(ICMP4Type::EchoRequest);
  if (IPProto == ipproto::ICMPv6) return t[0] == static_cast<uint8_t>(ICMP6Type::EchoRequest);
  return false;
}

bool Parsed::IsEchoResponse() const {
  const auto t = Transport();
  if (t.size() < 8 || t[1] != 0) return false;
  if (IPProto == ipproto::ICMPv4) return t[0] == static_cast<uint8_t>(ICMP4Type::EchoReply);
  if (IPProto == ipproto::ICMPv6) return t[0] == static_cast<uint8_t>(ICMP6Type::EchoReply);
  return false;
}

packet::IP4Header Parsed::IP4Header() const {
  // Decode4 zeroes IPVersion for anything under 20 bytes, so past this test the read at offset 4
  // is in range.
  if (IPVersion != 4) platform::Fatal("IP4Header called on non-IPv4 Parsed");
  return packet::IP4Header(IPProto, Get16(b_.data() + 4), Src.Address(), Dst.Address());
}

packet::IP6Header Parsed::IP6Header() const {
  if (IPVersion != 6) platform::Fatal("IP6Header called on non-IPv6 Parsed");
  const uint8_t* p = b_.data();
  // Bytes 0x0a, 0xbc, 0xde at offsets 1 to 3 give 0xabcde; the mask drops the traffic class bits.
  const uint32_t flow = ((uint32_t{p[1]} & 0x0f) << 16) | (uint32_t{p[2]} << 8) | p[3];
  return packet::IP6Header(IPProto, flow, Src.Address(), Dst.Address());
}

packet::ICMP4Header Parsed::ICMP4Header() const {
  packet::ICMP4Header h;
  h.IP4Header = IP4Header();
  const auto t = Transport();
  // With fewer than two transport bytes, Type and Code keep their defaults, EchoReply and NoCode.
  if (t.size() >= 2) {
    h.Type = static_cast<ICMP4Type>(t[0]);
    h.Code = static_cast<ICMP4Code>(t[1]);
  }
  return h;
}

packet::ICMP6Header Parsed::ICMP6Header() const {
  packet::ICMP6Header h;
  h.IP6Header = IP6Header();
  const auto t = Transport();
  if (t.size() >= 2) {
    h.Type = static_cast<ICMP6Type>(t[0]);
    h.Code = static_cast<ICMP6Code>(t[1]);
  }
  return h;
}

std::string Parsed::String() const {
  if (IPVersion != 4 && IPVersion != 6) return "Unknown{???}";
  return IPProto.String() + "{" + Src.String() + " > " + Dst.String() + "}";
}

std::string Hexdump(std::span<const uint8_t> b) {
  std::string out;
  for (size_t off = 0; off < b.size(); off += 16) {
    if (off) out += '\n';
    out += platform::Sprintf("  %04x  ", off);
    const size_t n = std::min<size_t>(16, b.size() - off);
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      // Blanks stand in for missing bytes, so the text column of a short last row stays aligned.
      out += i < n ? platform::Sprintf("%02x ", b[off + i]) : std::string("   ");
    }
    out += ' ';
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = b[off + i];
      out += (c < 32 || c >= 128) ? '.' : static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vd::packet
