// RebindingUDPConn: the UDP sockets of one address family ("udp4" or
// "udp6"), all bound to one port, as a group that a rebind swaps for a fresh
// one while receive tasks and senders keep using it. The data path takes the
// current group with one atomic load (no lock); only after an error does it
// lock, to see whether its socket was swapped meanwhile and retry on the new
// one.
//
// A group that could not be bound holds placeholder sockets
// (blockForeverConn): reads wait until the group is closed, writes report
// success and drop the datagram, so receive tasks always have something to
// wait on until a later rebind succeeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/packet/geneve.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "wireguard/conn/conn.h"

namespace vd::rozivodod {

using platform::Error;
using platform::Result;
using platform::io::IoResult;
using platform::net::AddrPort;
using platform::net::Message;
using platform::net::NetAddr;
using platform::net::PacketConn;
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Messages of one batch, sendmmsg/recvmmsg's unit.
inline constexpr size_t kBatchSize = 64;

// The placeholder socket of a group that could not be bound.
class blockForeverConn final : public PacketConn {
 public:
  Result<platform::net::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override EXCLUDES(mu_);
  IoResult WriteTo(std::span<const uint8_t> data, const AddrPort& addr) override;
  Result<size_t> ReadBatch(std::span<Message> msgs) override EXCLUDES(mu_);
  IoResult WriteBatch(std::span<Message> msgs) override;
  Error Close() override EXCLUDES(mu_);
  Error SetDeadline(platform::Time t) override;
  Error SetReadDeadline(platform::Time t) override;
  Error SetWriteDeadline(platform::Time t) override;
  NetAddr LocalAddr() const override { return NetAddr("udp", AddrPort()); }

 private:
  Error waitClosed() EXCLUDES(mu_);
  platform::Mutex mu_;
  platform::CondVar cond_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Most datagrams the kernel segments from one message, or coalesces into one
// (UDP_SEGMENT, UDP_GRO), and the most bytes such a message may hold (an
// IPv4 datagram's payload at most).
inline constexpr size_t kMaxSegments = 64;
inline constexpr size_t kMaxSegmentedBytes = 65535 - 20 - 8;

// What a socket's kernel does for it: split segmented sends (tx) and
// coalesce datagrams of one sender on receive (rx).
struct UDPOffload {
  bool tx = false;
  bool rx = false;
};

// Switches coalescing on for the UDP socket fd and reports what it offers;
// a kernel without either leaves that one off.
UDPOffload enableUDPOffload(int fd);

struct socketGroup {
  std::vector<PacketConnPtr> conns;  // never empty once set
  size_t bound = 0;                  // how many at the front are real sockets
  // Per member: whether sends are segmented; cleared for good once the
  // kernel refuses segmentation on that socket.
  std::unique_ptr<std::atomic<bool>[]> tx;
  // Per member: whether the socket coalesces on receive (its reads need
  // room for a whole coalesced message).
  std::vector<bool> rx;
};

class RebindingUDPConn {
 public:
  // Locks binding, closing and currentConn.
  platform::Mutex mu;

  // A new group of socks padded with placeholders to want members; port
  // becomes the first member's local port (0 for a placeholder).
  // offload, when given, holds what each of socks offers.
  void setConnLocked(std::vector<PacketConnPtr> socks, size_t want, std::span<const UDPOffload> offload = {})
      REQUIRES(mu);
  std::shared_ptr<const socketGroup> groupLocked() const REQUIRES(mu) { return group_; }
  uint16_t portLocked() const REQUIRES(mu) { return port_; }
  // Closes every socket of the group (the group stays in place, so readers
  // see the closed sockets); errors other than the closed one are joined.
  Error closeLocked() REQUIRES(mu);
  Error Close() EXCLUDES(mu);

  // Socket i of the current group, under mu.
  PacketConnPtr currentConn(size_t i) EXCLUDES(mu);
  // The local address of socket 0; the port alone is 0 when unbound.
  NetAddr LocalAddr() EXCLUDES(mu);
  uint16_t LocalPort() EXCLUDES(mu);
  // How many sockets of the group are bound (lock-free).
  size_t bound() const;

  // Reads a batch from socket i into buf, following a swap after an error.
  // The messages are laid over buf as the socket needs: msgs.size() equal
  // slots, or, on a coalescing socket, as many messages as buf holds whole
  // coalesced ones (at least one). Each message's buffer tells where it
  // lies; its segment_size where its datagrams end.
  Result<size_t> ReadBatch(size_t i, std::span<uint8_t> buf, std::span<Message> msgs);
  // Socket 0, following a swap after an error.
  IoResult WriteToUDPAddrPort(std::span<const uint8_t> b, const AddrPort& ap);
  // Sends every buffer (each holding its message at offset 8, the room for
  // a Geneve header) to ap in one batch. With a VNI the header goes into that
  // room and the whole buffer is sent; without one the message alone. The
  // socket is flow modulo the bound count.
  //
  // With segment (and a socket whose kernel segments), each run of buffers
  // of one size (the last of a run may be shorter; at most kMaxSegments and
  // kMaxSegmentedBytes) goes as one segmented message, gathered in place.
  // A Geneve header is part of each buffer, so every datagram keeps its own.
  // When the kernel refuses segmentation (EIO: a device without checksum
  // offload), the socket sends unsegmented from then on, the unsent rest is
  // sent again that way and the result is conn::ErrUDPGSODisabled carrying
  // that resend's outcome.
  Error WriteWireGuardBatchTo(uint32_t flow, conn::Buffers bufs, int offset, const AddrPort& ap,
                              packet::VirtualNetworkID vni, bool segment = true);

 private:
  std::shared_ptr<const socketGroup> load() const { return groupAtomic_.Load(); }

  syncs::AtomicValue<std::shared_ptr<const socketGroup>> groupAtomic_;
  std::shared_ptr<const socketGroup> group_ GUARDED_BY(mu);
  uint16_t port_ GUARDED_BY(mu) = 0;
};

}  // namespace vd::rozivodod
