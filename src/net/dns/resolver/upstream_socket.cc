#include "net/dns/resolver/upstream_socket.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/net/errors.h"
#include "platform/net/netaddr.h"
#include "platform/net/sockaddr.h"

namespace vd::dns::resolver {

using platform::Error;
using platform::Result;
using platform::net::AddrPort;

Result<std::unique_ptr<upstreamSocket>> upstreamSocket::Open(platform::net::SysCalls& sys, const AddrPort& to,
                                                             bool nonblocking) {
  Result<int> fd = OpenFD(sys, to, nonblocking);
  if (!fd.ok()) return fd.error();
  return std::make_unique<upstreamSocket>(sys, *fd, to.Address().Is6() ? AF_INET6 : AF_INET);
}

Result<int> upstreamSocket::OpenFD(platform::net::SysCalls& sys, const AddrPort& to, bool nonblocking) {
  const int family = to.Address().Is6() ? AF_INET6 : AF_INET;
  // Blocking unless asked, so that a receive waits in the system; closed on
  // exec, so that no child inherits it.
  platform::net::SysResult r =
      sys.Socket(family, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (!r.ok()) {
    return platform::net::NewOpError("listen", family == AF_INET ? "udp4" : "udp6", {}, {},
                                     platform::net::NewSyscallError("socket", r.err));
  }
  return static_cast<int>(r.rc);
}

upstreamSocket::~upstreamSocket() { (void)sys_.Close(fd_); }

Error upstreamSocket::OpError(const char* op, const char* call, int err, const AddrPort& to) const {
  const std::string net = family_ == AF_INET ? "udp4" : "udp6";
  const platform::net::NetAddr addr = to.IsValid() ? platform::net::NetAddr(net, to) : platform::net::NetAddr();
  return platform::net::NewOpError(op, net, {}, addr,
                                   err == 0 ? platform::net::ErrClosed : platform::net::NewSyscallError(call, err));
}

Error upstreamSocket::SendTo(std::span<const uint8_t> data, const AddrPort& to) {
  // An IPv6 socket serves IPv6 alone: an IPv4-mapped address is refused,
  // as it would be on a socket opened for IPv6 only.
  const platform::net::SockAddr dst =
      to.Address().Is4In6() ? platform::net::SockAddr{} : platform::net::ToSockAddr(to, family_);
  if (dst.len == 0) {
    return platform::net::NewOpError(
        "write", family_ == AF_INET ? "udp4" : "udp6", {}, {},
        platform::net::NewAddrError("address family not supported by the socket", to.String()));
  }
  for (;;) {
    if (shut_.load(std::memory_order_acquire)) return OpError("write", "sendmsg", 0, to);
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(dst.get());
    msg.msg_namelen = dst.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    platform::net::SysResult r = sys_.SendMsg(fd_, &msg, MSG_NOSIGNAL);
    if (r.ok()) return {};
    if (r.err == EINTR) continue;
    // A shut socket refuses to send (EPIPE): the attempt was ended.
    return OpError("write", "sendmsg", shut_.load(std::memory_order_acquire) ? 0 : r.err, to);
  }
}

Result<platform::net::ReadFromResult> upstreamSocket::RecvFrom(std::span<uint8_t> buf) {
  Result<std::optional<platform::net::ReadFromResult>> r = Recv(buf, 0);
  if (!r.ok()) return r.error();
  if (!*r) return OpError("read", "recvmsg", EAGAIN, {});  // a non-blocking socket with nothing waiting
  return **r;
}

Result<std::optional<platform::net::ReadFromResult>> upstreamSocket::TryRecvFrom(std::span<uint8_t> buf) {
  return Recv(buf, MSG_DONTWAIT);
}

Result<std::optional<platform::net::ReadFromResult>> upstreamSocket::Recv(std::span<uint8_t> buf, int flags) {
  for (;;) {
    if (shut_.load(std::memory_order_acquire)) return OpError("read", "recvmsg", 0, {});
    platform::net::SockAddr from;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = from.get();
    msg.msg_namelen = sizeof(from.storage);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    platform::net::SysResult r = sys_.RecvMsg(fd_, &msg, flags);
    if (!r.ok()) {
      if (r.err == EINTR) continue;
      if (r.err == EAGAIN || r.err == EWOULDBLOCK) return std::optional<platform::net::ReadFromResult>();
      return OpError("read", "recvmsg", r.err, {});
    }
    // A shut socket's receive returns at once with nothing; an empty
    // datagram looks the same, and is only taken while the socket is open.
    if (r.rc == 0 && shut_.load(std::memory_order_acquire)) return OpError("read", "recvmsg", 0, {});
    return std::optional(platform::net::ReadFromResult{static_cast<size_t>(r.rc),
                                                       platform::net::FromSockAddr(from.get(), msg.msg_namelen)});
  }
}

void upstreamSocket::Shutdown() {
  if (shut_.exchange(true, std::memory_order_acq_rel)) return;
  // On a socket that has no peer the system answers ENOTCONN, and still
  // marks both directions shut and wakes the calls waiting in them.
  (void)sys_.Shutdown(fd_, SHUT_RDWR);
}

}  // namespace vd::dns::resolver
