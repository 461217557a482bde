/*
 * One thread sleeps in poll on two descriptors: a signalfd that yields the watched signals and an
 * eventfd that Stop writes to. Run keeps the number of the first signal under mu_, then wakes the
 * waiters, sets done_ and calls the callback. Wait, WaitFor and Received look only at that first
 * number. When the loop ends, stopped_ releases callers for whom no signal came.
 */
#include "platform/signal/signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vd::platform {

Result<std::unique_ptr<SignalWaiter>> SignalWaiter::Start(std::vector<int> signals, Callback on_signal) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) {
    if (sigaddset(&set, s) != 0) return NewError("signal: invalid signal " + std::to_string(s));
  }
  // Blocking comes before signalfd: an unblocked signal would be handled by its normal disposition
  // instead of staying pending for the descriptor. The error is the return value, not errno.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return NewError(std::string("signal: pthread_sigmask: ") + std::strerror(rc));
  }
  int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return NewError(std::string("signal: signalfd: ") + std::strerror(errno));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    close(sfd);
    return NewError(std::string("signal: eventfd: ") + std::strerror(e));
  }
  std::unique_ptr<SignalWaiter> w(new SignalWaiter(sfd, wake, std::move(on_signal)));
  w->thread_ = std::thread([p = w.get()] { p->Run(); });
  return w;
}

SignalWaiter::SignalWaiter(int sfd, int wake_fd, Callback cb) : sfd_(sfd), wake_fd_(wake_fd), cb_(std::move(cb)) {}

// Run uses both descriptors until it returns, so they are closed only after the join.
SignalWaiter::~SignalWaiter() {
  Stop();
  if (thread_.joinable()) thread_.join();
  close(sfd_);
  close(wake_fd_);
}

void SignalWaiter::Run() {
  for (;;) {
    pollfd fds[2] = {{sfd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ReportBug("SignalWaiter", std::string("poll: ") + std::strerror(errno));
      break;
    }
    // Checked before the signalfd, so when both are ready, stopping wins and the signal is not
    // read.
    if (fds[1].revents) break;
    signalfd_siginfo info;
    ssize_t got = read(sfd_, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) continue;  // EAGAIN: taken by nobody else, retry
    int signo = static_cast<int>(info.ssi_signo);
    {
      MutexLock lock(mu_);
      if (!first_) first_ = signo;
    }
    cv_.SignalAll();
    done_.Set();
    // Called without mu_ held, so the callback may itself call Received.
    if (cb_) cb_(signo);
  }
  MutexLock lock(mu_);
  stopped_ = true;
  cv_.SignalAll();
}

int SignalWaiter::Wait() {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return first_ || stopped_; });
  return first_.value_or(0);
}

std::optional<int> SignalWaiter::WaitFor(Duration timeout) {
  // A fixed deadline, so wake-ups with nothing to report do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  MutexLock lock(mu_);
  if (!cv_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return first_ || stopped_; })) return std::nullopt;
  return first_;
}

std::optional<int> SignalWaiter::Received() const {
  MutexLock lock(mu_);
  return first_;
}

void SignalWaiter::Stop() {
  uint64_t one = 1;
  // Run never reads the eventfd, so it stays readable after the first write and a repeated Stop
  // changes nothing.
  ssize_t rc = write(wake_fd_, &one, sizeof one);
  (void)rc;
}

}  // namespace vd::platform
