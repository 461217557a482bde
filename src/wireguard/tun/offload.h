// Segmentation offload: GSOSplit cuts one large TCP or UDP packet that
// carries offload metadata (in the manner of the VIRTIO network header) into
// wire-sized IP packets with correct lengths, identifications, sequence
// numbers and checksums, or completes the checksum of an ordinary packet.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/error/error.h"
#include "wireguard/tun/tun.h"

namespace vd::tun {

enum class GSOType : int {
  GSONone = 0,
  GSOTCPv4 = 1,
  GSOTCPv6 = 2,
  GSOUDPL4 = 3,
};
// "GSONone", "GSOTCPv4", "GSOTCPv6", "GSOUDPL4"; "unknown" for other values.
std::string String(GSOType t);

struct GSOOptions {
  tun::GSOType GSOType = tun::GSOType::GSONone;
  // IP header plus TCP or UDP header: the bytes every segment repeats.
  uint16_t HdrLen = 0;
  // Offset of the TCP or UDP header (so also the IP header's length).
  uint16_t CsumStart = 0;
  // Offset of the transport checksum field from CsumStart.
  uint16_t CsumOffset = 0;
  // Payload bytes per segment (the last may be shorter).
  uint16_t GSOSize = 0;
  // GSONone only: the checksum field holds just the pseudo-header sum.
  bool NeedsCsum = false;
};

// "too many segments": the output had no room for every segment. Compared
// by identity.
extern const platform::Error ErrTooManySegments;

// Writes the segments of in into out, each with spacing free bytes before
// and after it, and records their places in packets. Returns how many were
// written; with fewer than needed, also ErrTooManySegments. in may lie inside
// out (segments are written last first). Allocates nothing once warm.
BatchResult GSOSplit(std::span<const uint8_t> in, const GSOOptions& options, std::span<uint8_t> out,
                     std::span<ReadPacket> packets, int spacing);

}  // namespace vd::tun
