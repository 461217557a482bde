// UDP sockets: a PacketConn (ReadFrom, WriteTo and the batch forms over
// recvmmsg/sendmmsg) and, when made by Dial, also a Conn bound to one peer.
// Addresses received on a dual-stack socket are reported unmapped (IPv4 as
// IPv4); IPv4 destinations are mapped as the socket's family needs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/net/netfd.h"

struct mmsghdr;
struct iovec;

namespace vd::platform::net {

class UDPConn final : public Conn, public PacketConn {
 public:
  // Adopts a bound (and possibly connected), non-blocking UDP socket of the
  // given family (AF_INET or AF_INET6).
  static Result<std::unique_ptr<UDPConn>> Adopt(SysCalls& sys, int fd, int family, std::string network);
  ~UDPConn() override;

  // Conn: datagrams to and from the connected peer.
  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> data) override;
  NetAddr RemoteAddr() const override { return remote_; }

  // PacketConn.
  Result<ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  IoResult WriteTo(std::span<const uint8_t> data, const AddrPort& addr) override;
  Result<size_t> ReadBatch(std::span<Message> msgs) override;
  IoResult WriteBatch(std::span<Message> msgs) override;

  // Both.
  Error Close() override;
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  NetAddr LocalAddr() const override { return local_; }
  // The descriptor, for socket options set before the socket is shared.
  int RawFd() const { return fd_.RawFd(); }

 private:
  UDPConn(SysCalls& sys, int fd, int family, std::string network);
  Error Wrap(const char* op, const NetAddr& to, Error err) const;

  NetFD fd_;
  const int family_;
  std::string net_;
  NetAddr local_, remote_;
  // Scratch for the batch calls, used under the direction's lock.
  struct Scratch;
  std::unique_ptr<Scratch> read_scratch_, write_scratch_;
};

}  // namespace vd::platform::net
