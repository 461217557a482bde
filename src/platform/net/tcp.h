// TCP connections and listeners over non-blocking sockets (see netfd.h for
// how blocked calls are woken and how the descriptor is released). Made by
// Dial and Listen (dial.h); the Conn and Listener contracts apply.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/net/conn.h"
#include "platform/net/netfd.h"

namespace vd::platform::net {

struct SockAddr;

// Lets another thread cut a dial short (a cancelled context): Abort makes the
// connect in progress, and any later one through this object, fail at once
// with reason.
class DialAbort {
 public:
  void Abort(Error reason);
  bool Aborted() const;
  // The reason given to Abort; empty while not aborted.
  Error Reason() const;
  // Has Abort call wake (once, without this object's lock held) until
  // ClearWaker; false, and nothing kept, when already aborted. The waker may
  // still run just after ClearWaker returns, so it holds on to what it uses.
  bool SetWaker(std::function<void()> wake);
  void ClearWaker();

 private:
  friend class TCPConn;
  // Attaches the NetFD being connected; false when already aborted.
  bool Attach(NetFD* fd);
  void Detach();
  mutable Mutex mu_;
  NetFD* fd_ GUARDED_BY(mu_) = nullptr;
  std::function<void()> wake_ GUARDED_BY(mu_);
  bool aborted_ GUARDED_BY(mu_) = false;
  Error reason_ GUARDED_BY(mu_);
};

class TCPConn final : public Conn {
 public:
  // Adopts a connected, non-blocking socket; network is "tcp", "tcp4" or
  // "tcp6" (it appears in error texts).
  static Result<std::unique_ptr<TCPConn>> Adopt(SysCalls& sys, int fd, std::string network);
  // Connects the non-blocking socket fd to `to`, waiting until deadline (zero
  // Time: no limit) unless abort (may be null) fires first. Errors are bare
  // (ErrDeadlineExceeded, a SyscallError); the caller wraps them.
  static Result<std::unique_ptr<TCPConn>> Connect(SysCalls& sys, int fd, std::string network, const SockAddr& to,
                                                  Time deadline, DialAbort* abort);
  ~TCPConn() override;

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> data) override;
  Error Close() override;
  Error CloseWrite() override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }

  // Disables (true, the default) or enables Nagle's algorithm.
  Error SetNoDelay(bool no_delay);

 private:
  TCPConn(SysCalls& sys, int fd, std::string network);
  Error Wrap(const char* op, Error err) const;

  NetFD fd_;
  std::string net_;
  NetAddr local_, remote_;
};

class TCPListener final : public Listener {
 public:
  // Adopts a listening, non-blocking socket.
  static Result<std::unique_ptr<TCPListener>> Adopt(SysCalls& sys, int fd, std::string network);
  ~TCPListener() override;

  Result<std::unique_ptr<Conn>> Accept() override;
  Error Close() override;
  NetAddr Addr() const override { return addr_; }

 private:
  TCPListener(SysCalls& sys, int fd, std::string network);

  NetFD fd_;
  std::string net_;
  NetAddr addr_;
};

// Applies the options every TCP connection gets (no delay, keep-alive).
// keep_alive as Dialer::keep_alive says.
void SetDefaultTCPOptions(SysCalls& sys, int fd, Duration keep_alive = Duration());

}  // namespace vd::platform::net
