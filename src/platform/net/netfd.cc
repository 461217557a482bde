#include "platform/net/netfd.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

#include "platform/net/errors.h"

namespace vd::platform::net {

NetFD::NetFD(SysCalls& sys, int fd) : sys_(sys), fd_(fd) {}

NetFD::~NetFD() {
  bool open;
  {
    MutexLock lock(mu_);
    open = !closing_;
  }
  if (open) (void)Close();
}

Error NetFD::Init() {
  SysResult r = sys_.EventFd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!r.ok()) {
    MutexLock lock(mu_);
    (void)sys_.Close(fd_);
    closing_ = closed_ = true;
    return NewSyscallError("eventfd", r.err);
  }
  wake_fd_ = static_cast<int>(r.rc);
  return Error();
}

NetFD::Op::Op(NetFD& fd, Dir dir) : fd_(fd), dir_(dir), dir_lock_(fd.dir_mu_[dir]) {
  MutexLock lock(fd_.mu_);
  err_ = fd_.CheckLocked(dir_, nullptr);
  if (!err_) {
    ++fd_.users_;
    counted_ = true;
  }
}

NetFD::Op::~Op() {
  if (!counted_) return;
  MutexLock lock(fd_.mu_);
  if (--fd_.users_ == 0 && fd_.closing_) fd_.idle_.SignalAll();
}

Error NetFD::Op::Wait(short events) {
  Duration remaining;
  {
    MutexLock lock(fd_.mu_);
    if (Error err = fd_.CheckLocked(dir_, &remaining)) return err;
    fd_.polling_[dir_] = true;
    fd_.ack_[dir_] = fd_.seq_;
    fd_.MaybeDrainLocked();
  }
  pollfd fds[2] = {{fd_.fd_, events, 0}, {fd_.wake_fd_, POLLIN, 0}};
  timespec ts{};
  const timespec* timeout = nullptr;
  if (remaining > Duration()) {
    ts.tv_sec = remaining.Nanoseconds() / 1000000000;
    ts.tv_nsec = remaining.Nanoseconds() % 1000000000;
    timeout = &ts;
  }
  SysResult r = fd_.sys_.Poll(fds, 2, timeout);
  {
    MutexLock lock(fd_.mu_);
    fd_.polling_[dir_] = false;
    fd_.MaybeDrainLocked();
    if (Error err = fd_.CheckLocked(dir_, nullptr)) return err;
  }
  if (!r.ok() && r.err != EINTR) return NewSyscallError("poll", r.err);
  return Error();
}

// ErrClosed once closing; ErrDeadlineExceeded at or past the direction's
// deadline. *remaining gets the time left, or zero when there is no deadline.
Error NetFD::CheckLocked(Dir dir, Duration* remaining) const {
  if (closing_) return ErrClosed;
  if (remaining) *remaining = Duration();
  if (deadline_[dir].IsZero()) return Error();
  Duration left = deadline_[dir].Sub(Time::Now());
  if (left <= Duration()) return ErrDeadlineExceeded;
  if (remaining) *remaining = left;
  return Error();
}

void NetFD::SignalLocked() {
  ++seq_;
  uint64_t one = 1;
  (void)sys_.Write(wake_fd_, &one, sizeof(one));
}

void NetFD::MaybeDrainLocked() {
  if (closing_ || drained_seq_ == seq_) return;
  for (int d = 0; d < 2; ++d) {
    if (polling_[d] && ack_[d] != seq_) return;  // that waiter has not seen the signal yet
  }
  uint64_t count;
  (void)sys_.Read(wake_fd_, &count, sizeof(count));
  drained_seq_ = seq_;
}

Error NetFD::Close() {
  MutexLock lock(mu_);
  if (closing_) return ErrClosed;
  closing_ = true;
  SignalLocked();  // never drained again: every later poll returns at once
  while (users_ != 0) idle_.Wait(mu_);
  (void)sys_.Close(fd_);
  (void)sys_.Close(wake_fd_);
  closed_ = true;
  return Error();
}

bool NetFD::Closed() const {
  MutexLock lock(mu_);
  return closing_;
}

Error NetFD::SetDeadline(Dir dir, Time t) {
  MutexLock lock(mu_);
  if (closing_) return ErrClosed;
  deadline_[dir] = t;
  if (polling_[dir]) SignalLocked();
  return Error();
}

}  // namespace vd::platform::net
