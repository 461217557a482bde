/*
 * Turns a packet buffer of the userspace stack into what the device side needs: a flat copy of its
 * bytes, a checksum field that address rewriting can update, and segmentation options.
 * StackGSOToDevice reads the TCP header from the copy, so CopyStackPacket has to run first.
 */
#include "net/vdtun/stack_packet.h"

#include <algorithm>
#include <cstring>

#include "platform/fmt/fmt.h"

namespace vd::vdtun {

std::string String(StackGSOType t) {
  switch (t) {
    case StackGSOType::None:
      return "none";
    case StackGSOType::TCPv4:
      return "TCPv4";
    case StackGSOType::TCPv6:
      return "TCPv6";
    case StackGSOType::Generic:
      return "generic";
  }
  return platform::Sprintf("unknown(%d)", static_cast<int>(t));
}

size_t CopyStackPacket(const StackPacket& p, std::span<uint8_t> out) {
  if (const std::span<const uint8_t> whole = p.Contiguous(); !whole.empty()) {
    const size_t k = std::min(whole.size(), out.size());
    std::memcpy(out.data(), whole.data(), k);
    return k;
  }
  size_t n = 0;
  for (std::span<const uint8_t> part : {p.NetworkHeader(), p.TransportHeader()}) {
    const size_t k = std::min(part.size(), out.size() - n);
    if (k > 0) std::memcpy(out.data() + n, part.data(), k);
    n += k;
  }
  return n + p.CopyPayload(out.subspan(n));
}

void FlipPartialChecksum(std::span<uint8_t> pkt, const StackGSO& gso) {
  const size_t at = size_t{gso.L3HdrLen} + gso.CsumOffset;
  // With a 20-byte IP header and CsumOffset 16 the field is bytes 36 and 37, so pkt needs at least
  // 38 bytes.
  if (!gso.NeedsCsum || at + 2 > pkt.size()) return;
  pkt[at] = static_cast<uint8_t>(~pkt[at]);
  pkt[at + 1] = static_cast<uint8_t>(~pkt[at + 1]);
}

platform::Result<tun::GSOOptions> StackGSOToDevice(const StackGSO& gso, std::span<const uint8_t> pkt) {
  tun::GSOOptions o;
  o.CsumStart = gso.L3HdrLen;
  o.CsumOffset = gso.CsumOffset;
  o.GSOSize = gso.MSS;
  o.NeedsCsum = gso.NeedsCsum;
  switch (gso.Type) {
    case StackGSOType::None:
      o.GSOType = tun::GSOType::GSONone;
      o.HdrLen = 0;
      return o;
    case StackGSOType::TCPv4:
      o.GSOType = tun::GSOType::GSOTCPv4;
      break;
    case StackGSOType::TCPv6:
      o.GSOType = tun::GSOType::GSOTCPv6;
      break;
    default:
      return platform::Errorf("unsupported GSO type %s", String(gso.Type));
  }
  const size_t l3 = gso.L3HdrLen;
  if (pkt.size() < l3 + 20) {
    return platform::Errorf("TCP GSO packet of %d bytes is shorter than its headers (%d + 20)", pkt.size(), l3);
  }
  // The high four bits count 32-bit words: 0x80 behind a 20-byte IP header gives 20 + 8 * 4 = 52.
  const size_t hdr = l3 + static_cast<size_t>(pkt[l3 + 12] >> 4) * 4;
  o.HdrLen = static_cast<uint16_t>(hdr);
  // Without payload there is nothing to split, so segment size 0 is accepted and the type falls
  // back to GSONone; HdrLen and NeedsCsum stay as set.
  if (gso.MSS == 0) {
    if (pkt.size() > hdr) return platform::Errorf("TCP GSO packet with %d payload bytes has segment size 0", pkt.size() - hdr);
    o.GSOType = tun::GSOType::GSONone;
  }
  return o;
}

}  // namespace vd::vdtun
