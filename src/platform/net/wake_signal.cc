#include "platform/net/wake_signal.h"

#include <pthread.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/error/error.h"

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

sigset_t WakeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, WakeSignal());
  return set;
}

struct ThreadWaitMask {
  bool ready = false;
  sigset_t during;
};
thread_local ThreadWaitMask wait_mask;

}  // namespace

int WakeSignal() { return SIGRTMIN + 5; }

void BlockWakeSignal() {
  InstallWakeHandler();
  const sigset_t wake = WakeSet();
  if (pthread_sigmask(SIG_BLOCK, &wake, nullptr) != 0) Fatal("net: blocking the wake-up signal failed");
}

namespace detail {

const sigset_t* WakeWaitMask() {
  ThreadWaitMask& m = wait_mask;
  if (!m.ready) {
    InstallWakeHandler();
    const sigset_t wake = WakeSet();
    // Blocked from here on (already, when the thread inherited it), and the
    // mask as it was tells what else the thread keeps out.
    if (pthread_sigmask(SIG_BLOCK, &wake, &m.during) != 0) Fatal("net: blocking the wake-up signal failed");
    sigdelset(&m.during, WakeSignal());
    m.ready = true;
  }
  return &m.during;
}

void DrainWakeSignal() {
  const sigset_t wake = WakeSet();
  const timespec none{};
  while (sigtimedwait(&wake, nullptr, &none) > 0) {
  }
}

}  // namespace detail

}  // namespace vd::platform::net
