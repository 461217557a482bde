/*
 * Hands each method's arguments to the matching Linux call and packs the outcome into a SysResult
 * through Ret. GetAddrInfo alone skips Ret, as its failures come back as codes. Nothing here
 * retries: EINTR, EAGAIN and short counts reach the caller as they are. The table keeps no state
 * of its own, so one shared instance from OsSysCalls serves every thread.
 */
#include "platform/net/syscalls.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace vd::platform::net {

namespace {
// errno is read only after a negative rc, since a successful call may leave an old value there. A
// recv that fails with EAGAIN gives {-1, EAGAIN}; one at end of stream gives {0, 0}, which is
// ok().
SysResult Ret(long rc) { return rc < 0 ? SysResult{rc, errno} : SysResult{rc, 0}; }
}  // namespace

SysResult SysCalls::Socket(int domain, int type, int protocol) { return Ret(::socket(domain, type, protocol)); }
SysResult SysCalls::Bind(int fd, const sockaddr* addr, socklen_t len) { return Ret(::bind(fd, addr, len)); }
SysResult SysCalls::Listen(int fd, int backlog) { return Ret(::listen(fd, backlog)); }
SysResult SysCalls::Accept(int fd, sockaddr* addr, socklen_t* len, int flags) {
  return Ret(::accept4(fd, addr, len, flags));
}
SysResult SysCalls::Connect(int fd, const sockaddr* addr, socklen_t len) { return Ret(::connect(fd, addr, len)); }
SysResult SysCalls::Shutdown(int fd, int how) { return Ret(::shutdown(fd, how)); }
// Linux frees the descriptor even when close reports EINTR, so a retry could close a number
// another thread has just been given.
SysResult SysCalls::Close(int fd) { return Ret(::close(fd)); }
SysResult SysCalls::GetSockOpt(int fd, int level, int name, void* value, socklen_t* len) {
  return Ret(::getsockopt(fd, level, name, value, len));
}
SysResult SysCalls::SetSockOpt(int fd, int level, int name, const void* value, socklen_t len) {
  return Ret(::setsockopt(fd, level, name, value, len));
}
SysResult SysCalls::GetSockName(int fd, sockaddr* addr, socklen_t* len) { return Ret(::getsockname(fd, addr, len)); }
SysResult SysCalls::GetPeerName(int fd, sockaddr* addr, socklen_t* len) { return Ret(::getpeername(fd, addr, len)); }
SysResult SysCalls::Recv(int fd, void* buf, size_t len, int flags) { return Ret(::recv(fd, buf, len, flags)); }
SysResult SysCalls::Send(int fd, const void* buf, size_t len, int flags) { return Ret(::send(fd, buf, len, flags)); }
SysResult SysCalls::RecvMsg(int fd, msghdr* msg, int flags) { return Ret(::recvmsg(fd, msg, flags)); }
SysResult SysCalls::SendMsg(int fd, const msghdr* msg, int flags) { return Ret(::sendmsg(fd, msg, flags)); }
// rc counts messages, not bytes, here and in SendMmsg, and may be less than vlen.
SysResult SysCalls::RecvMmsg(int fd, mmsghdr* msgs, unsigned int vlen, int flags) {
  return Ret(::recvmmsg(fd, msgs, vlen, flags, nullptr));
}
SysResult SysCalls::SendMmsg(int fd, mmsghdr* msgs, unsigned int vlen, int flags) {
  return Ret(::sendmmsg(fd, msgs, vlen, flags));
}
SysResult SysCalls::Poll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
  return Ret(::ppoll(fds, n, timeout, mask));
}
SysResult SysCalls::Read(int fd, void* buf, size_t len) { return Ret(::read(fd, buf, len)); }
SysResult SysCalls::Write(int fd, const void* buf, size_t len) { return Ret(::write(fd, buf, len)); }
// The 0 asks for the lowest free number. Both descriptors share one open file description, so
// O_NONBLOCK set through one holds for the other.
SysResult SysCalls::DupCloexec(int fd) { return Ret(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }
SysResult SysCalls::EpollCreate(int flags) { return Ret(::epoll_create1(flags)); }
SysResult SysCalls::EpollCtl(int epfd, int op, int fd, epoll_event* ev) { return Ret(::epoll_ctl(epfd, op, fd, ev)); }
SysResult SysCalls::EpollWait(int epfd, epoll_event* evs, int max, int timeout_ms) {
  return Ret(::epoll_wait(epfd, evs, max, timeout_ms));
}
SysResult SysCalls::EventFd(unsigned int initval, int flags) { return Ret(::eventfd(initval, flags)); }
// With a null service the results carry no usable port; the caller fills it in.
int SysCalls::GetAddrInfo(const char* node, const addrinfo* hints, addrinfo** res) {
  return ::getaddrinfo(node, nullptr, hints, res);
}

SysCalls& OsSysCalls() {
  static SysCalls* os = new SysCalls();  // never destroyed: sockets may close during exit
  return *os;
}

}  // namespace vd::platform::net
