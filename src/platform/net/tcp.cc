/*
 * Carries TCP streams over non-blocking sockets: connecting with a deadline or an abort from
 * another thread, reading, writing and accepting. Each I/O method opens a NetFD::Op for its
 * direction, tries the system call first, and waits for readiness only on EAGAIN (or a connect in
 * progress) before trying again. A DialAbort reaches a running connect by moving the write
 * deadline of the attached NetFD into the past, with its mutex guarding that pointer. Errors leave
 * wrapped with the operation and the addresses read when the socket was set up.
 */
#include "platform/net/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>

#include "platform/net/errors.h"
#include "platform/net/sockaddr.h"

namespace vd::platform::net {

namespace {

// Gives an empty NetAddr on failure rather than an error, so asking for the peer of a socket not
// yet connected is harmless.
NetAddr SockName(SysCalls& sys, int fd, const std::string& network, bool peer) {
  SockAddr sa;
  // The length goes in as the room available and comes back as the size used; left at zero, the
  // kernel would write no address.
  sa.len = sizeof(sa.storage);
  SysResult r = peer ? sys.GetPeerName(fd, sa.get(), &sa.len) : sys.GetSockName(fd, sa.get(), &sa.len);
  if (!r.ok()) return NetAddr();
  AddrPort ap = FromSockAddr(sa.get(), sa.len);
  if (!ap.IsValid()) return NetAddr();
  return NetAddr(network, ap);
}

// Best effort: a refused option leaves the socket usable, so the result is dropped.
void SetIntOpt(SysCalls& sys, int fd, int level, int name, int value) {
  (void)sys.SetSockOpt(fd, level, name, &value, sizeof(value));
}

}  // namespace

// No-delay is set whatever keep_alive says; a negative value then leaves the keep-alive settings
// alone.
void SetDefaultTCPOptions(SysCalls& sys, int fd, Duration keep_alive) {
  SetIntOpt(sys, fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (keep_alive < Duration()) return;
  // Zero means 15 seconds; other values are cut to whole seconds but not below 1, since the kernel
  // refuses 0. So 500ms gives 1 and 2.5s gives 2. With 15, a silent peer is given up after about
  // 15 + 9 * 15 = 150 seconds.
  const int secs = keep_alive == Duration() ? 15 : std::max<int>(1, static_cast<int>(keep_alive / Second));
  SetIntOpt(sys, fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetIntOpt(sys, fd, IPPROTO_TCP, TCP_KEEPIDLE, secs);
  SetIntOpt(sys, fd, IPPROTO_TCP, TCP_KEEPINTVL, secs);
  SetIntOpt(sys, fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
}

// ---- DialAbort

void DialAbort::Abort(Error reason) {
  // Taken out under the lock but called after it is released, so the waker may call back into this
  // object.
  std::function<void()> wake;
  {
    MutexLock lock(mu_);
    // The first abort wins: later calls neither replace the reason nor wake again.
    if (aborted_) return;
    aborted_ = true;
    reason_ = std::move(reason);
    // A deadline long past wakes the connect's wait at once.
    if (fd_) (void)fd_->SetDeadline(NetFD::kWrite, Time::FromUnix(1));
    wake = std::move(wake_);
  }
  if (wake) wake();
}

// On false the waker is dropped without being called, so the caller must act on the abort itself.
bool DialAbort::SetWaker(std::function<void()> wake) {
  MutexLock lock(mu_);
  if (aborted_) return false;
  wake_ = std::move(wake);
  return true;
}

// A waker that Abort has already taken may still be running when this returns.
void DialAbort::ClearWaker() {
  std::function<void()> old;
  MutexLock lock(mu_);
  old.swap(wake_);  // destroyed after the lock is released
}

bool DialAbort::Aborted() const {
  MutexLock lock(mu_);
  return aborted_;
}

Error DialAbort::Reason() const {
  MutexLock lock(mu_);
  return reason_;
}

// The pointer is borrowed: Detach must run before the NetFD goes away. False means the abort came
// first and the connect must not start.
bool DialAbort::Attach(NetFD* fd) {
  MutexLock lock(mu_);
  if (aborted_) return false;
  fd_ = fd;
  return true;
}

// Taking the lock waits out an Abort that is still using the NetFD.
void DialAbort::Detach() {
  MutexLock lock(mu_);
  fd_ = nullptr;
}

// ---- TCPConn

namespace {

// Waits for a connect in progress to end. A wait can end before the socket
// reports anything (a signal, a deadline moved), and while the connect runs
// SO_ERROR reads 0 just as it does once connected: only a wait that saw the
// socket writable or failed is followed by a look at the outcome, and the
// peer's address tells a finished connect from one still running.
Error AwaitConnect(NetFD::Op& op) {
  SysCalls& sys = op.sys();
  for (;;) {
    Result<short> ready = op.Wait(POLLOUT);
    if (!ready) return ready.error();
    if ((*ready & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    SysResult g = sys.GetSockOpt(op.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    // A failed query is judged like a connect error, so EINTR from it just loops.
    if (!g.ok()) so_error = g.err;
    if (so_error == EINPROGRESS || so_error == EALREADY || so_error == EINTR) continue;
    if (so_error != 0 && so_error != EISCONN) return NewSyscallError("connect", so_error);
    sockaddr_storage peer;
    socklen_t peer_len = sizeof(peer);
    SysResult p = sys.GetPeerName(op.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (p.ok()) return Error();
    // Not connected and no error recorded: still running when the socket
    // only looked writable; a socket that hung up has failed.
    if (p.err == ENOTCONN && (*ready & (POLLERR | POLLHUP)) == 0) continue;
    // A hang-up with SO_ERROR 0 and no peer leaves no cause to report, so it is given as
    // ECONNREFUSED; other getpeername errors pass through unchanged.
    return NewSyscallError("connect", p.err == ENOTCONN ? ECONNREFUSED : p.err);
  }
}

}  // namespace

// The names use net_ because network has been moved from by now.
TCPConn::TCPConn(SysCalls& sys, int fd, std::string network) : fd_(sys, fd), net_(std::move(network)) {
  local_ = SockName(sys, fd, net_, false);
  remote_ = SockName(sys, fd, net_, true);
}

// Takes over a socket that is already connected, so both addresses can be read at once.
Result<std::unique_ptr<TCPConn>> TCPConn::Adopt(SysCalls& sys, int fd, std::string network) {
  std::unique_ptr<TCPConn> c(new TCPConn(sys, fd, std::move(network)));
  return c;
}

// Owns fd from the first line: every error return destroys c, which closes it.
Result<std::unique_ptr<TCPConn>> TCPConn::Connect(SysCalls& sys, int fd, std::string network, const SockAddr& to,
                                                  Time deadline, DialAbort* abort) {
  std::unique_ptr<TCPConn> c(new TCPConn(sys, fd, std::move(network)));
  (void)c->fd_.SetDeadline(NetFD::kWrite, deadline);
  // Attached only after the caller's deadline is set; the other way round, that call could
  // overwrite the past deadline of an abort and the connect would run on.
  if (abort && !abort->Attach(&c->fd_)) return ErrDeadlineExceeded;
  Error err;
  {
    NetFD::Op op(c->fd_, NetFD::kWrite);
    err = op.err();
    SysResult r;
    if (!err) r = sys.Connect(op.fd(), to.get(), to.len);
    // EINTR leaves the connect running in the kernel, as EINPROGRESS does.
    if (!err && !r.ok() && r.err != EISCONN) {
      // Other errors are final. These three mean the connect goes on in the kernel, so its outcome
      // has to be awaited.
      if (r.err != EINPROGRESS && r.err != EINTR && r.err != EALREADY) {
        err = NewSyscallError("connect", r.err);
      } else {
        err = AwaitConnect(op);
      }
    }
  }
  // Must come before the write deadline is cleared: a late Abort could otherwise put a past
  // deadline on a finished connection.
  if (abort) abort->Detach();
  if (err) return err;
  (void)c->fd_.SetDeadline(NetFD::kWrite, Time());
  // Read again because the constructor ran before the connect, when there was no peer and perhaps
  // no local port.
  c->local_ = SockName(sys, fd, c->net_, false);
  c->remote_ = SockName(sys, fd, c->net_, true);
  return c;
}

TCPConn::~TCPConn() = default;  // the NetFD closes the descriptor

// Close and the deadline setters pass their result without testing it, so err may be empty.
Error TCPConn::Wrap(const char* op, Error err) const { return NewOpError(op, net_, local_, remote_, err); }

IoResult TCPConn::Read(std::span<uint8_t> buf) {
  // A zero-length recv would return 0 and be mistaken for end of stream.
  if (buf.empty()) return {};
  NetFD::Op op(fd_, NetFD::kRead);
  if (op.err()) return {0, Wrap("read", op.err())};
  for (;;) {
    SysResult r = op.sys().Recv(op.fd(), buf.data(), buf.size(), 0);
    if (r.ok()) {
      // End of stream is returned unwrapped, unlike the failures below.
      if (r.rc == 0) return {0, io::ErrEOF};
      return {static_cast<size_t>(r.rc), Error()};
    }
    if (r.err == EINTR) continue;
    if (r.err != EAGAIN) return {0, Wrap("read", NewSyscallError("read", r.err))};
    if (Error err = op.Wait(POLLIN).error()) return {0, Wrap("read", err)};
  }
}

// Sends everything or reports how far it got. If 4096 of 10000 bytes are taken and the wait for
// room then times out, the result is 4096 with the error.
IoResult TCPConn::Write(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  NetFD::Op op(fd_, NetFD::kWrite);
  if (op.err()) return {0, Wrap("write", op.err())};
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE, which by
    // default ends the process.
    SysResult r = op.sys().Send(op.fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (r.ok()) {
      done += static_cast<size_t>(r.rc);
      continue;
    }
    if (r.err == EINTR) continue;
    if (r.err != EAGAIN) return {done, Wrap("write", NewSyscallError("write", r.err))};
    if (Error err = op.Wait(POLLOUT).error()) return {done, Wrap("write", err)};
  }
  return {done, Error()};
}

Error TCPConn::Close() { return Wrap("close", fd_.Close()); }

// Ends only the sending side: the peer reads end of stream, while Read still works here and the
// descriptor stays open.
Error TCPConn::CloseWrite() {
  NetFD::Op op(fd_, NetFD::kWrite);
  if (op.err()) return Wrap("close", op.err());
  SysResult r = op.sys().Shutdown(op.fd(), SHUT_WR);
  if (!r.ok()) return Wrap("close", NewSyscallError("shutdown", r.err));
  return Error();
}

Error TCPConn::SetReadDeadline(Time t) { return Wrap("set", fd_.SetDeadline(NetFD::kRead, t)); }
Error TCPConn::SetWriteDeadline(Time t) { return Wrap("set", fd_.SetDeadline(NetFD::kWrite, t)); }

Error TCPConn::SetNoDelay(bool no_delay) {
  NetFD::Op op(fd_, NetFD::kWrite);
  if (op.err()) return Wrap("set", op.err());
  int v = no_delay ? 1 : 0;
  SysResult r = op.sys().SetSockOpt(op.fd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
  if (!r.ok()) return Wrap("set", NewSyscallError("setsockopt", r.err));
  return Error();
}

// ---- TCPListener

TCPListener::TCPListener(SysCalls& sys, int fd, std::string network) : fd_(sys, fd), net_(std::move(network)) {
  // Kept from the start, so errors can name the listening address even after Close.
  addr_ = SockName(sys, fd, net_, false);
}

Result<std::unique_ptr<TCPListener>> TCPListener::Adopt(SysCalls& sys, int fd, std::string network) {
  std::unique_ptr<TCPListener> l(new TCPListener(sys, fd, std::move(network)));
  return l;
}

TCPListener::~TCPListener() = default;

Result<std::unique_ptr<Conn>> TCPListener::Accept() {
  auto wrap = [&](Error err) { return NewOpError("accept", net_, NetAddr(), addr_, err); };
  NetFD::Op op(fd_, NetFD::kRead);
  if (op.err()) return wrap(op.err());
  for (;;) {
    // Accepted sockets do not inherit O_NONBLOCK on Linux. Without the flag, Read and Write would
    // block in the kernel and never reach op.Wait.
    SysResult r = op.sys().Accept(op.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (r.ok()) {
      int fd = static_cast<int>(r.rc);
      SetDefaultTCPOptions(op.sys(), fd);
      auto c = TCPConn::Adopt(op.sys(), fd, net_);
      if (!c) return wrap(c.error());
      return std::unique_ptr<Conn>(std::move(*c));
    }
    // A connection that failed between the handshake and accept: take the next.
    if (r.err == EINTR || r.err == ECONNABORTED) continue;
    if (r.err != EAGAIN) return wrap(NewSyscallError("accept", r.err));
    if (Error err = op.Wait(POLLIN).error()) return wrap(err);
  }
}

Error TCPListener::Close() { return NewOpError("close", net_, NetAddr(), addr_, fd_.Close()); }

}  // namespace vd::platform::net
