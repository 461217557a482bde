// The userspace TCP/IP stack's side of the TUN wrapper: the packet buffer it
// hands over (headers, payload, segmentation options, release) and the
// receive batch it carries from packet to packet of one read or write call.
// The stack implements both; the wrapper never sees the stack's own types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/error/error.h"
#include "wireguard/tun/offload.h"

namespace vd::vdtun {

// How the stack segmented (or did not segment) a packet it sends.
enum class StackGSOType : uint8_t {
  None = 0,
  TCPv4 = 1,
  TCPv6 = 2,
  // Segmentation done by the stack in software; the device cannot split it.
  Generic = 3,
};
// "none", "TCPv4", "TCPv6", "generic", "unknown(%d)".
std::string String(StackGSOType t);

// The stack's segmentation options of one packet.
struct StackGSO {
  StackGSOType Type = StackGSOType::None;
  // The transport checksum field holds only the pseudo-header sum.
  bool NeedsCsum = false;
  // Offset of the checksum field from the transport header.
  uint16_t CsumOffset = 0;
  // Payload bytes per segment.
  uint16_t MSS = 0;
  // Length of the IP header.
  uint16_t L3HdrLen = 0;
  // The largest packet the stack may build.
  uint32_t MaxSize = 0;
};

// One packet buffer of the stack, owned by whoever holds its StackPacketPtr.
// The views stay valid until Release. The wrapper calls each method from one
// task at a time.
class StackPacket {
 public:
  virtual std::span<const uint8_t> NetworkHeader() const = 0;
  virtual std::span<const uint8_t> TransportHeader() const = 0;
  // The payload may lie in several pieces; CopyPayload copies its first
  // min(out.size(), PayloadSize()) bytes into out and returns how many.
  virtual size_t PayloadSize() const = 0;
  virtual size_t CopyPayload(std::span<uint8_t> out) const = 0;
  virtual StackGSO GSO() const = 0;
  // The whole packet (network header, transport header and payload) when
  // it lies in one piece, else empty: then CopyStackPacket copies it at once.
  virtual std::span<const uint8_t> Contiguous() const { return {}; }
  // Gives the buffer back to the stack; the object is not used afterwards.
  virtual void Release() = 0;

  size_t Size() const {
    if (const std::span<const uint8_t> whole = Contiguous(); !whole.empty()) return whole.size();
    return NetworkHeader().size() + TransportHeader().size() + PayloadSize();
  }

 protected:
  ~StackPacket() = default;
};

struct StackPacketRelease {
  void operator()(StackPacket* p) const { p->Release(); }
};
// Releases the buffer on every path that lets go of it.
using StackPacketPtr = std::unique_ptr<StackPacket, StackPacketRelease>;

// Copies the network header, the transport header and the payload one after
// another into out, each cut to the room left; the number of bytes copied.
size_t CopyStackPacket(const StackPacket& p, std::span<uint8_t> out);

// Complements the two bytes of a partial transport checksum (the stack left
// the pseudo-header sum there, NeedsCsum), when pkt holds them, so that the
// incremental updates of address translation apply to it as to a full
// checksum; a second call restores it.
void FlipPartialChecksum(std::span<uint8_t> pkt, const StackGSO& gso);

// The stack's receive batch: packets the stack's hooks took during one read
// or write call, handed to the stack together when the call ends.
class StackBatch {
 public:
  virtual void Flush() = 0;

 protected:
  ~StackBatch() = default;
};

// The device's segmentation options for a stack packet whose copy is pkt.
// Errors: an unsupported type, a TCP packet shorter than its headers, a
// segment size of 0 for a packet that carries TCP payload.
platform::Result<tun::GSOOptions> StackGSOToDevice(const StackGSO& gso, std::span<const uint8_t> pkt);

}  // namespace vd::vdtun
