// upstreamSocket: the socket of one UDP attempt at a plain upstream, made
// for the attempt and closed at its end. A fresh socket per attempt is the
// defence against off-path answer spoofing: its port is one the system picks
// at random when the first datagram leaves, so a forged answer must guess it
// as well as the query's ID.
//
// It costs four system calls in the usual case (socket, sendmsg, recvmsg,
// close): the socket blocks, so the attempt's task waits in its receive and
// the system wakes it with the datagram; nothing polls on its behalf.
//
// Thread-safety: one task sends and receives; Shutdown may be called from
// any thread at any time before the socket is destroyed, and wakes a send
// or a receive blocked in the system (they fail with ErrClosed), as it makes
// every later one fail. The descriptor is closed by the destructor alone,
// after the owner's last call, so no wake-up reaches a reused number.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>

#include "platform/error/error.h"
#include "platform/net/addr_port.h"
#include "platform/net/conn.h"
#include "platform/net/syscalls.h"

namespace vd::dns::resolver {

// What a UDP attempt needs of its socket; Shutdown as upstreamSocket's.
class upstreamEndpoint {
 public:
  virtual ~upstreamEndpoint() = default;
  virtual platform::Error SendTo(std::span<const uint8_t> data, const platform::net::AddrPort& to) = 0;
  virtual platform::Result<platform::net::ReadFromResult> RecvFrom(std::span<uint8_t> buf) = 0;
  virtual void Shutdown() = 0;
};

class upstreamSocket final : public upstreamEndpoint {
 public:
  // A socket of to's family; an IPv6 one sends to IPv6 addresses only (not
  // to IPv4-mapped ones). A non-blocking one is for a caller that waits for
  // it to be readable (udpReactor) and reads with TryRecvFrom.
  static platform::Result<std::unique_ptr<upstreamSocket>> Open(platform::net::SysCalls& sys,
                                                                const platform::net::AddrPort& to,
                                                                bool nonblocking = false);
  // Open's socket as a descriptor, for an owner that keeps the socket
  // inside itself: it hands the descriptor to the constructor below, which
  // owns it from then on (family: AF_INET or AF_INET6, as to's).
  static platform::Result<int> OpenFD(platform::net::SysCalls& sys, const platform::net::AddrPort& to,
                                      bool nonblocking);
  upstreamSocket(platform::net::SysCalls& sys, int fd, int family) : sys_(sys), fd_(fd), family_(family) {}
  ~upstreamSocket() override;
  upstreamSocket(const upstreamSocket&) = delete;
  upstreamSocket& operator=(const upstreamSocket&) = delete;

  // Sends one datagram to to.
  platform::Error SendTo(std::span<const uint8_t> data, const platform::net::AddrPort& to) override;
  // Waits for the next datagram, cut to buf.size() when longer (n is then
  // buf.size()).
  platform::Result<platform::net::ReadFromResult> RecvFrom(std::span<uint8_t> buf) override;
  void Shutdown() override;
  // The next datagram waiting, as RecvFrom gives it; none when nothing
  // waits.
  platform::Result<std::optional<platform::net::ReadFromResult>> TryRecvFrom(std::span<uint8_t> buf);
  int Fd() const { return fd_; }

 private:
  platform::Error OpError(const char* op, const char* call, int err, const platform::net::AddrPort& to) const;
  // One receive with flags; none when the system says it would block.
  platform::Result<std::optional<platform::net::ReadFromResult>> Recv(std::span<uint8_t> buf, int flags);

  platform::net::SysCalls& sys_;
  const int fd_;
  const int family_;
  std::atomic<bool> shut_{false};
};

}  // namespace vd::dns::resolver
