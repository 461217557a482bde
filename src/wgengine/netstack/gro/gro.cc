#include "wgengine/netstack/gro/gro.h"

#include <algorithm>

#include "platform/checksum/checksum.h"
#include "platform/netstack/netstack.h"

namespace vd::gro {
namespace {

uint32_t Sum(std::span<const uint8_t> b, uint32_t s = 0) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (i < b.size()) s += static_cast<uint32_t>(b[i] << 8);
  return s;
}

bool AllOnes(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s == 0xffff;
}

// The transport checksum over the pseudo-header of src, dst and proto, with
// the platform's vectorised sum: it runs over every byte of every packet
// the stack takes in. (Packets are at most 64 KiB: the length fits the
// pseudo-header's 16 bits.)
bool TransportValid(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto,
                    std::span<const uint8_t> transport) {
  const uint16_t pseudo =
      platform::checksum::PseudoHeaderChecksum(proto, src, dst, static_cast<uint16_t>(transport.size()));
  return platform::checksum::Checksum(transport, pseudo) == 0xffff;
}

}  // namespace

bool RXChecksumOffload(packet::Parsed& p) {
  std::span<const uint8_t> b = p.Buffer();
  if (b.empty()) return false;
  const int version = b[0] >> 4;
  if (version == 4) {
    if (b.size() < 20) return false;
    size_t ihl = (b[0] & 0x0f) * 4u;
    if (ihl < 20 || ihl > b.size()) return false;
    if (!AllOnes(Sum(b.first(ihl)))) return false;
    if ((b[6] & 0x20) != 0) return true;  // more fragments: the transport is checked once whole
    size_t total = static_cast<size_t>(b[2] << 8 | b[3]);
    if (total < ihl || total > b.size()) return false;
    std::span<const uint8_t> t = b.subspan(ihl, total - ihl);
    if (p.IPProto == ipproto::UDP && t.size() >= 8 && t[6] == 0 && t[7] == 0) return true;  // no checksum
    if (p.IPProto != ipproto::TCP && p.IPProto != ipproto::UDP) return true;
    return TransportValid(b.subspan(12, 4), b.subspan(16, 4), p.IPProto, t);
  }
  if (version == 6) {
    if (b.size() < 40) return false;
    size_t end = std::min(b.size(), size_t{40} + (b[4] << 8 | b[5]));
    std::span<const uint8_t> t;
    uint8_t proto = b[6];
    if (proto == ipproto::TCP || proto == ipproto::UDP || proto == ipproto::ICMPv6) {
      t = b.subspan(40, end - 40);
    } else {
      // Behind extension headers. A fragment's transport is checked once
      // the datagram is whole.
      auto info = platform::netstack::FindTransport(b.first(end));
      if (!info || info->Fragment || info->Offset == 0) return true;
      if (info->Proto != ipproto::TCP && info->Proto != ipproto::UDP) return true;
      t = b.subspan(info->Offset, end - info->Offset);
      proto = info->Proto;
      p.IPProto = proto;
    }
    if (proto != ipproto::TCP && proto != ipproto::UDP) return true;
    return TransportValid(b.subspan(8, 16), b.subspan(24, 16), proto, t);
  }
  return true;
}

}  // namespace vd::gro
