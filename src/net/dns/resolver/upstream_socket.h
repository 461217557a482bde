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
  // to IPv4-mapped ones).
  static platform::Result<std::unique_ptr<upstreamSocket>> Open(platform::net::SysCalls& sys,
                                                                const platform::net::AddrPort& to);
  ~upstreamSocket() override;
  upstreamSocket(const upstreamSocket&) = delete;
  upstreamSocket& operator=(const upstreamSocket&) = delete;

  // Sends one datagram to to.
  platform::Error SendTo(std::span<const uint8_t> data, const platform::net::AddrPort& to) override;
  // Waits for the next datagram, cut to buf.size() when longer (n is then
  // buf.size()).
  platform::Result<platform::net::ReadFromResult> RecvFrom(std::span<uint8_t> buf) override;
  void Shutdown() override;

 private:
  upstreamSocket(platform::net::SysCalls& sys, int fd, int family) : sys_(sys), fd_(fd), family_(family) {}
  platform::Error OpError(const char* op, const char* call, int err, const platform::net::AddrPort& to) const;

  platform::net::SysCalls& sys_;
  const int fd_;
  const int family_;
  std::atomic<bool> shut_{false};
};

}  // namespace vd::dns::resolver
