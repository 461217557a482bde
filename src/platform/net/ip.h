// ICMP sockets as PacketConns, for echo requests and replies:
//  - raw sockets, networks "ip4:icmp" and "ip6:icmp" (also "ip6:ipv6-icmp"),
//    opened by ListenConfig::ListenPacket; they need the right to raw
//    sockets (CAP_NET_RAW), else the listen fails with "socket: operation
//    not permitted" (IsErrno EPERM);
//  - datagram ("ping") sockets, networks "udp4" and "udp6", opened by
//    ListenConfig::ListenICMPDatagram; the kernel admits them for the groups
//    of net.ipv4.ping_group_range and rewrites the echo identifier.
// Either way ReadFrom gives one ICMP message without its IP header (a raw
// IPv4 socket receives the header; it is taken off here) and the sender's
// address with port 0; WriteTo sends one ICMP message to an address whose
// port is ignored. The kernel fills in ICMPv6 checksums, never ICMPv4 ones.
#pragma once

#include <memory>
#include <string>

#include "platform/net/udp.h"

namespace vd::platform::net {

class IPConn final : public PacketConn {
 public:
  // Takes over a datagram socket already wrapped as c; strip_ipv4 says that
  // its messages arrive with an IPv4 header.
  IPConn(std::unique_ptr<UDPConn> c, bool strip_ipv4) : c_(std::move(c)), strip_ipv4_(strip_ipv4) {}

  Result<ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  IoResult WriteTo(std::span<const uint8_t> data, const AddrPort& addr) override { return c_->WriteTo(data, addr); }
  Result<size_t> ReadBatch(std::span<Message> msgs) override;
  IoResult WriteBatch(std::span<Message> msgs) override { return c_->WriteBatch(msgs); }

  Error Close() override { return c_->Close(); }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }

 private:
  // The message without its IPv4 header; n unchanged when there is none.
  size_t Strip(std::span<uint8_t> buf, size_t n) const;

  std::unique_ptr<UDPConn> c_;
  const bool strip_ipv4_;
};

}  // namespace vd::platform::net
