#include "platform/net/netfd.h"

#include <signal.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "platform/net/errors.h"

namespace vd::platform::net {

namespace {

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The monotonic reading of deadline t, taken now: 0 for no deadline, 1 (long
// past) for one at or before now.
int64_t MonotonicDeadline(Time t) {
  if (t.IsZero()) return 0;
  const int64_t now = MonotonicNanos();
  const int64_t left = t.Sub(Time::Now()).Nanoseconds();
  if (left <= 0) return 1;
  if (left > std::numeric_limits<int64_t>::max() - now) return std::numeric_limits<int64_t>::max();
  return now + left;
}

}  // namespace

NetFD::NetFD(SysCalls& sys, int fd) : sys_(sys), fd_(fd) {}

NetFD::~NetFD() {
  if (!Closed()) (void)Close();
}

bool NetFD::Enter() {
  if ((state_.fetch_add(1, std::memory_order_acquire) & kClosing) == 0) return true;
  Leave();
  return false;
}

void NetFD::Leave() {
  uint32_t s = state_.load(std::memory_order_relaxed);
  // Not closing: nobody waits for the count.
  while ((s & kClosing) == 0) {
    if (state_.compare_exchange_weak(s, s - 1, std::memory_order_release, std::memory_order_relaxed)) return;
  }
  // Closing: Close waits for the count under mu_, and the signal is sent
  // under it too, so Close cannot see the count reach zero and let the
  // NetFD go while this call still touches it.
  MutexLock lock(mu_);
  if (((state_.fetch_sub(1, std::memory_order_acq_rel) - 1) & kUsers) == 0) idle_.SignalAll();
}

NetFD::Op::Op(NetFD& fd, Dir dir) : fd_(fd), dir_(dir), dir_lock_(fd.dir_mu_[dir]) {
  if (!fd_.Enter()) {
    err_ = ErrClosed;
    return;
  }
  counted_ = true;
  err_ = fd_.Check(dir_, nullptr);
}

NetFD::Op::~Op() {
  if (counted_) fd_.Leave();
}

Result<short> NetFD::Op::Wait(short events) {
  const sigset_t* mask = detail::WakeWaitMask();
  {
    MutexLock lock(fd_.wake_mu_);
    fd_.polling_[dir_] = true;
    fd_.woken_[dir_] = false;
    fd_.waiter_[dir_] = pthread_self();
  }
  // Looked at after the waiter is known: a Close or SetDeadline that this
  // misses finds polling_ set and sends the signal, which stays pending (the
  // thread blocks it) until the ppoll lets it in.
  Duration remaining;
  Error err = fd_.Check(dir_, &remaining);
  pollfd pfd = {fd_.fd_, events, 0};
  SysResult r;
  if (!err) {
    timespec ts{};
    const timespec* timeout = nullptr;
    if (remaining > Duration()) {
      ts.tv_sec = remaining.Nanoseconds() / 1000000000;
      ts.tv_nsec = remaining.Nanoseconds() % 1000000000;
      timeout = &ts;
    }
    r = fd_.sys_.Poll(&pfd, 1, timeout, mask);
  }
  bool woken;
  {
    MutexLock lock(fd_.wake_mu_);
    fd_.polling_[dir_] = false;
    woken = fd_.woken_[dir_];
  }
  // The signal sent for this wait, should the ppoll have ended before it came.
  if (woken) detail::DrainWakeSignal();
  if (err) return err;
  if (Error e = fd_.Check(dir_, nullptr)) return e;
  if (!r.ok()) {
    if (r.err == EINTR) return short{0};
    return NewSyscallError("poll", r.err);
  }
  return r.rc > 0 ? pfd.revents : short{0};
}

Error NetFD::Check(Dir dir, Duration* remaining) const {
  if (Closed()) return ErrClosed;
  if (remaining) *remaining = Duration();
  const int64_t deadline = deadline_[dir].load(std::memory_order_acquire);
  if (deadline == 0) return Error();
  const int64_t left = deadline - MonotonicNanos();
  if (left <= 0) return ErrDeadlineExceeded;
  if (remaining) *remaining = Duration(left);
  return Error();
}

void NetFD::Wake(Dir dir) {
  MutexLock lock(wake_mu_);
  if (!polling_[dir] || woken_[dir]) return;
  woken_[dir] = true;
  pthread_kill(waiter_[dir], WakeSignal());
}

Error NetFD::Close() {
  if (state_.fetch_or(kClosing, std::memory_order_acq_rel) & kClosing) return ErrClosed;
  // No call waits from here on.
  Wake(kRead);
  Wake(kWrite);
  {
    MutexLock lock(mu_);
    while ((state_.load(std::memory_order_acquire) & kUsers) != 0) idle_.Wait(mu_);
  }
  (void)sys_.Close(fd_);
  return Error();
}

Error NetFD::SetDeadline(Dir dir, Time t) {
  if (Closed()) return ErrClosed;
  deadline_[dir].store(MonotonicDeadline(t), std::memory_order_release);
  Wake(dir);
  return Error();
}

}  // namespace vd::platform::net
