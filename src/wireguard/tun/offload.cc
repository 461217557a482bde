/*
 * Cuts one large TCP or UDP packet into segments of at most GSOSize payload bytes, each with its
 * own copy of the headers. GSOSplit checks the offsets first; a packet that needs no cutting is
 * then copied whole, with its checksum completed on request. Otherwise it works out how many
 * segments fit, and patches lengths, IPv4 identification, TCP sequence number and flags, and
 * checksums in each one. The input may lie inside the output buffer, which dictates the order of
 * the copies.
 */
#include "wireguard/tun/offload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/checksum/checksum.h"

namespace vd::tun {

using platform::Errorf;
using platform::checksum::Checksum;
using platform::checksum::PseudoHeaderChecksum;

// Reports that packets or out has too little room; it can accompany a count above zero.
const platform::Error ErrTooManySegments = platform::NewError("too many segments");

std::string String(GSOType t) {
  switch (t) {
    case GSOType::GSONone:
      return "GSONone";
    case GSOType::GSOTCPv4:
      return "GSOTCPv4";
    case GSOType::GSOTCPv6:
      return "GSOTCPv6";
    case GSOType::GSOUDPL4:
      return "GSOUDPL4";
  }
  return "unknown";
}

namespace {

constexpr int kIPv4HeaderMin = 20;
constexpr int kIPv6HeaderMin = 40;
constexpr int kTCPHeaderMin = 20;
constexpr int kUDPHeaderLen = 8;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kTCPFlagFIN = 0x01;
constexpr uint8_t kTCPFlagPSH = 0x08;

// Reading byte by byte lets a field sit at an odd address.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

BatchResult GSOSplit(std::span<const uint8_t> in, const GSOOptions& o, std::span<uint8_t> out,
                     std::span<ReadPacket> packets, int spacing) {
  const int in_len = static_cast<int>(in.size());
  const int out_len = static_cast<int>(out.size());
  if (spacing < 0) return {0, platform::NewError("spacing must be nonnegative")};
  if (o.GSOType != GSOType::GSONone && o.GSOSize == 0) {
    return {0, Errorf("invalid GSOType (%v) with zero GSOSize", String(o.GSOType))};
  }
  // Past this check 2 * spacing is at most out_len, so the room computed below cannot be negative.
  if (packets.empty() || spacing > out_len / 2) return {0, ErrTooManySegments};
  const int csum_at = int{o.CsumStart} + o.CsumOffset;
  // This binds plain packets too, even without NeedsCsum: with both offsets 0, an input of 0 or 1
  // bytes is refused.
  if (csum_at + 1 >= in_len) {
    return {0, Errorf("end of checksum offset (%d) exceeds packet length (%d)", csum_at + 1, in_len)};
  }
  const int hdr_len = o.HdrLen;
  if (in_len < hdr_len) return {0, Errorf("length of packet (%d) < GSO HdrLen (%d)", in_len, hdr_len)};
  const int payload = in_len - hdr_len;

  // A payload of exactly GSOSize takes the splitting path instead and yields one segment.
  if (o.GSOType == GSOType::GSONone || payload < o.GSOSize) {
    if (in_len > out_len - 2 * spacing) return {0, ErrTooManySegments};
    uint8_t* p = out.data() + spacing;
    std::memmove(p, in.data(), in.size());
    packets[0] = {spacing, in_len};
    if (o.NeedsCsum) {
      // The field arrives holding a partial sum, which seeds the calculation; it is zeroed so that
      // it is not counted twice.
      uint16_t initial = Get16(p + csum_at);
      Put16(p + csum_at, 0);
      uint16_t sum = Checksum(std::span<const uint8_t>(p + o.CsumStart, in_len - o.CsumStart), initial);
      Put16(p + csum_at, static_cast<uint16_t>(~sum));
    }
    return {1, {}};
  }

  if (hdr_len < o.CsumStart) return {0, Errorf("GSO HdrLen (%d) < GSO CsumStart (%d)", hdr_len, int{o.CsumStart})};
  const int version = in[0] >> 4;
  const bool ipv4 = version == 4;
  if (version == 4) {
    if (o.GSOType != GSOType::GSOTCPv4 && o.GSOType != GSOType::GSOUDPL4) {
      return {0, Errorf("ip header version: %d, GSO type: %s", version, String(o.GSOType))};
    }
    if (in_len < kIPv4HeaderMin) {
      return {0, Errorf("length of packet (%d) < minimum ipv4 header size (%d)", in_len, kIPv4HeaderMin)};
    }
  } else if (version == 6) {
    if (o.GSOType != GSOType::GSOTCPv6 && o.GSOType != GSOType::GSOUDPL4) {
      return {0, Errorf("ip header version: %d, GSO type: %s", version, String(o.GSOType))};
    }
    if (in_len < kIPv6HeaderMin) {
      return {0, Errorf("length of packet (%d) < minimum ipv6 header size (%d)", in_len, kIPv6HeaderMin)};
    }
  } else {
    return {0, Errorf("invalid ip header version: %d", version)};
  }

  const int gso = o.GSOSize;
  // Rounds up: a payload of 3000 with GSOSize 1400 needs 3 segments, of 1400, 1400 and 200 bytes.
  const int needed = (payload + gso - 1) / gso;
  const int stride = hdr_len + gso + spacing;
  int count = std::min({static_cast<int>(packets.size()), needed, (out_len - spacing) / stride});
  // The estimate above charges a full stride for each segment. With 40 header bytes, no spacing
  // and the 3000-byte payload, an out of 3120 bytes holds only 2 strides of 1440, yet 3000 + 3 *
  // 40 fits exactly, so all 3 are written.
  if (static_cast<int>(packets.size()) >= needed &&
      int64_t{out_len} >= int64_t{payload} + int64_t{needed} * hdr_len + int64_t{needed + 1} * spacing) {
    count = needed;  // the short last segment may use the exact room
  }

  const bool tcp = o.GSOType == GSOType::GSOTCPv4 || o.GSOType == GSOType::GSOTCPv6;
  uint32_t first_seq = 0;
  uint8_t protocol = kProtoUDP;
  if (tcp) {
    if (in_len < o.CsumStart + kTCPHeaderMin) {
      return {0, Errorf("length of packet (%d) < GSO CsumStart (%d) + minimum TCP header size (%d)", in_len,
                        int{o.CsumStart}, kTCPHeaderMin)};
    }
    first_seq = Get32(in.data() + o.CsumStart + 4);
    protocol = kProtoTCP;
  }
  // Only the first hdr_len bytes are replicated, so the header fields patched below must lie
  // within them, not merely within the packet.
  if (ipv4 && hdr_len < kIPv4HeaderMin) return {0, Errorf("IPv4 header exceeds GSO header length %d", hdr_len)};
  if (!ipv4 && hdr_len < kIPv6HeaderMin) return {0, Errorf("IPv6 header exceeds GSO header length %d", hdr_len)};
  if (tcp && hdr_len < o.CsumStart + kTCPHeaderMin) {
    return {0, Errorf("TCP header at offset %d exceeds GSO header length %d", int{o.CsumStart}, hdr_len)};
  }
  if (!tcp && hdr_len < o.CsumStart + kUDPHeaderLen) {
    return {0, Errorf("UDP header at offset %d exceeds GSO header length %d", int{o.CsumStart}, hdr_len)};
  }
  if (hdr_len < csum_at + 2) {
    return {0, Errorf("checksum field at offset %d exceeds GSO header length %d", csum_at, hdr_len)};
  }

  // The headers are taken once: when in lies inside out, writing the
  // segments may overwrite them. The scratch grows once per thread.
  thread_local std::vector<uint8_t> header;
  header.assign(in.begin(), in.begin() + hdr_len);
  const uint8_t* h = header.data();
  std::span<const uint8_t> src = ipv4 ? std::span(h + 12, 4) : std::span(h + 8, 16);
  std::span<const uint8_t> dst = ipv4 ? std::span(h + 16, 4) : std::span(h + 24, 16);
  const uint16_t ident = ipv4 ? Get16(h + 4) : 0;

  // Runs from last to first because segments spread out as headers are inserted: with in at out +
  // spacing, a forward pass would overwrite payload not yet copied.
  for (int i = count - 1; i >= 0; --i) {
    const int seg_start = hdr_len + i * gso;
    const int seg_end = std::min(seg_start + gso, in_len);
    const int seg_payload = seg_end - seg_start;
    const int total = hdr_len + seg_payload;
    const int offset = spacing + i * stride;
    packets[i] = {offset, total};
    uint8_t* seg = out.data() + offset;
    // The payload moves before the header is written, since the new header can land on this
    // segment's own source bytes.
    std::memmove(seg + hdr_len, in.data() + seg_start, seg_payload);
    std::memcpy(seg, h, hdr_len);

    if (ipv4) {
      // The identification wraps at 16 bits: 65535 is followed by 0.
      if (i > 0) Put16(seg + 4, static_cast<uint16_t>(ident + i));
      Put16(seg + 2, static_cast<uint16_t>(total));
      Put16(seg + 10, 0);
      Put16(seg + 10, static_cast<uint16_t>(~Checksum(std::span<const uint8_t>(seg, o.CsumStart), 0)));
    } else {
      Put16(seg + 4, static_cast<uint16_t>(total - o.CsumStart));
    }
    if (tcp) {
      // Advances by payload bytes, modulo 2^32: from 1000 with GSOSize 1400, the third segment
      // carries 3800.
      Put32(seg + o.CsumStart + 4, first_seq + static_cast<uint32_t>(i) * static_cast<uint32_t>(gso));
      // FIN and PSH stay only on the segment that reaches the end of the input; when room runs out
      // early, none keeps them.
      if (seg_end != in_len) seg[o.CsumStart + 13] &= static_cast<uint8_t>(~(kTCPFlagFIN | kTCPFlagPSH));
    } else {
      Put16(seg + o.CsumStart + 4, static_cast<uint16_t>(total - o.CsumStart));
    }
    // Unlike the whole-packet copy, this ignores the sum found in the input and starts from a
    // pseudo-header with this segment's own length.
    Put16(seg + csum_at, 0);
    const uint16_t transport_len = static_cast<uint16_t>(total - o.CsumStart);
    uint16_t pseudo = PseudoHeaderChecksum(protocol, src, dst, transport_len);
    uint16_t sum = Checksum(std::span<const uint8_t>(seg + o.CsumStart, transport_len), pseudo);
    Put16(seg + csum_at, static_cast<uint16_t>(~sum));
  }
  // The first count segments are complete despite the error; the rest of the payload is not
  // written.
  if (count < needed) return {count, ErrTooManySegments};
  return {count, {}};
}

}  // namespace vd::tun
