// The one seam between the socket code and the operating system.
//
// Every system call the sockets make goes through a SysCalls table, which
// returns the call's value and its errno instead of setting a global, so tests
// can inject EINTR, EAGAIN, ENOBUFS or a short sendmmsg by deriving a table
// that overrides one call and forwards the rest to OsSysCalls(). Sockets take
// a table when made (Dialer, ListenConfig); the default is OsSysCalls().
// Methods may be called from any thread.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstddef>
#include <ctime>

struct epoll_event;

namespace vd::platform::net {

// A system call's outcome: rc is its return value, err the errno when it
// failed (0 on success).
struct SysResult {
  long rc = 0;
  int err = 0;
  bool ok() const { return err == 0; }
};

class SysCalls {
 public:
  virtual ~SysCalls() = default;

  virtual SysResult Socket(int domain, int type, int protocol);
  virtual SysResult Bind(int fd, const sockaddr* addr, socklen_t len);
  virtual SysResult Listen(int fd, int backlog);
  virtual SysResult Accept(int fd, sockaddr* addr, socklen_t* len, int flags);
  virtual SysResult Connect(int fd, const sockaddr* addr, socklen_t len);
  virtual SysResult Shutdown(int fd, int how);
  virtual SysResult Close(int fd);
  virtual SysResult GetSockOpt(int fd, int level, int name, void* value, socklen_t* len);
  virtual SysResult SetSockOpt(int fd, int level, int name, const void* value, socklen_t len);
  virtual SysResult GetSockName(int fd, sockaddr* addr, socklen_t* len);
  virtual SysResult GetPeerName(int fd, sockaddr* addr, socklen_t* len);

  virtual SysResult Recv(int fd, void* buf, size_t len, int flags);
  virtual SysResult Send(int fd, const void* buf, size_t len, int flags);
  virtual SysResult RecvMsg(int fd, msghdr* msg, int flags);
  virtual SysResult SendMsg(int fd, const msghdr* msg, int flags);
  virtual SysResult RecvMmsg(int fd, mmsghdr* msgs, unsigned int vlen, int flags);
  virtual SysResult SendMmsg(int fd, mmsghdr* msgs, unsigned int vlen, int flags);

  // ppoll; a null timeout waits without limit; mask, when given, is the
  // signal mask while it waits.
  virtual SysResult Poll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask);
  virtual SysResult Read(int fd, void* buf, size_t len);
  virtual SysResult Write(int fd, const void* buf, size_t len);
  // fcntl F_DUPFD_CLOEXEC: another descriptor of fd's socket, closed on
  // exec.
  virtual SysResult DupCloexec(int fd);

  // An event loop's own calls: epoll_create1, epoll_ctl, epoll_wait (a
  // negative timeout waits without limit) and eventfd.
  virtual SysResult EpollCreate(int flags);
  virtual SysResult EpollCtl(int epfd, int op, int fd, epoll_event* ev);
  virtual SysResult EpollWait(int epfd, epoll_event* evs, int max, int timeout_ms);
  virtual SysResult EventFd(unsigned int initval, int flags);

  // getaddrinfo: returns its EAI_ code (0 on success); *res is freed with
  // freeaddrinfo. A lookup that a dial gave up on finishes on a thread of
  // its own, still through this table, so a table given to a Dialer must
  // outlive the lookups it starts (OsSysCalls lives as long as the process).
  virtual int GetAddrInfo(const char* node, const addrinfo* hints, addrinfo** res);
};

// The table that makes the real calls.
SysCalls& OsSysCalls();

}  // namespace vd::platform::net
