#include "platform/net/netfd.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "platform/net/errors.h"

namespace vd::platform::net {

namespace {

// The wake-up only has to end the ppoll; the handler itself does nothing.
void OnWake(int) {}

void InstallWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &OnWake;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(WakeSignal(), &sa, nullptr) != 0) Fatal("net: sigaction for the wake-up signal failed");
  });
}

}  // namespace

int WakeSignal() { return SIGRTMIN + 5; }

NetFD::NetFD(SysCalls& sys, int fd) : sys_(sys), fd_(fd) { InstallWakeHandler(); }

NetFD::~NetFD() {
  bool open;
  {
    MutexLock lock(mu_);
    open = !closing_;
  }
  if (open) (void)Close();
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

namespace {

// Blocks the wake-up signal on this thread for its life (the mask before is
// put back after), so a wake-up sent after the waiter read the NetFD's state
// waits for the ppoll, which lets it in. The mask is not left changed, so
// the thread's children do not inherit it.
class WakeSignalBlocked {
 public:
  WakeSignalBlocked() {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignal());
    pthread_sigmask(SIG_BLOCK, &wake, &before_);
    during_ = before_;
    sigdelset(&during_, WakeSignal());
  }
  ~WakeSignalBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  // The mask for the ppoll.
  const sigset_t* during() const { return &during_; }

 private:
  sigset_t before_, during_;
};

}  // namespace

Result<short> NetFD::Op::Wait(short events) {
  WakeSignalBlocked blocked;
  Duration remaining;
  {
    MutexLock lock(fd_.mu_);
    if (Error err = fd_.CheckLocked(dir_, &remaining)) return err;
    fd_.polling_[dir_] = true;
    fd_.woken_[dir_] = false;
    fd_.waiter_[dir_] = pthread_self();
  }
  pollfd pfd = {fd_.fd_, events, 0};
  timespec ts{};
  const timespec* timeout = nullptr;
  if (remaining > Duration()) {
    ts.tv_sec = remaining.Nanoseconds() / 1000000000;
    ts.tv_nsec = remaining.Nanoseconds() % 1000000000;
    timeout = &ts;
  }
  SysResult r = fd_.sys_.Poll(&pfd, 1, timeout, blocked.during());
  {
    MutexLock lock(fd_.mu_);
    fd_.polling_[dir_] = false;
    if (Error err = fd_.CheckLocked(dir_, nullptr)) return err;
  }
  if (!r.ok()) {
    if (r.err == EINTR) return short{0};
    return NewSyscallError("poll", r.err);
  }
  return r.rc > 0 ? pfd.revents : short{0};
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

void NetFD::WakeLocked(Dir dir) {
  if (!polling_[dir] || woken_[dir]) return;
  woken_[dir] = true;
  // The waiter cannot leave Wait without mu_, so the thread is alive.
  pthread_kill(waiter_[dir], WakeSignal());
}

Error NetFD::Close() {
  MutexLock lock(mu_);
  if (closing_) return ErrClosed;
  closing_ = true;  // no call waits from here on
  WakeLocked(kRead);
  WakeLocked(kWrite);
  while (users_ != 0) idle_.Wait(mu_);
  (void)sys_.Close(fd_);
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
  WakeLocked(dir);
  return Error();
}

}  // namespace vd::platform::net
