// The 8-byte Geneve header (RFC 8926, without options) that the peer
// transport's relay paths put in front of their packets.
#pragma once

#include <cstdint>
#include <span>

#include "platform/error/error.h"

namespace vd::packet {

// A 24-bit virtual network identifier and whether it was set.
class VirtualNetworkID {
 public:
  void Set(uint32_t vni) { v_ = (vni & 0x00ffffff) | kSet; }
  uint32_t Get() const { return v_ & 0x00ffffff; }
  bool IsSet() const { return (v_ & kSet) != 0; }

 private:
  static constexpr uint32_t kSet = 1u << 24;
  uint32_t v_ = 0;
};

struct GeneveHeader {
  uint8_t Version = 0;  // 0..3
  uint16_t Protocol = 0;
  VirtualNetworkID VNI;
  bool Control = false;

  // Writes the 8 header bytes: "short buffer", "VNI is unset" or "version
  // must be <= 3" on failure.
  platform::Error Encode(std::span<uint8_t> b) const;
};

}  // namespace vd::packet
