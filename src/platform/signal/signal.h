// Waiting for process signals (interrupt, terminate) on a dedicated thread.
//
// SignalWaiter blocks the signals it watches in the calling thread, so it
// must be started in main before any other thread exists (threads inherit the
// mask; a thread started earlier would still take the default action). The
// signals then reach only the waiter's own thread, which reads them from a
// signalfd and hands each to every waiting caller and the optional callback.
//
//   auto waiter = SignalWaiter::Start({SIGINT, SIGTERM});
//   int sig = (*waiter)->Wait();   // blocks until a signal or Stop
//
// Wait, WaitFor, Received and Stop are safe from any thread. The callback runs
// on the waiter's thread, once per signal, and must not call Stop. Destroying
// the waiter stops its thread; the signals stay blocked.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/chan/event.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"

namespace vd::platform {

class SignalWaiter {
 public:
  using Callback = std::function<void(int signo)>;

  static Result<std::unique_ptr<SignalWaiter>> Start(std::vector<int> signals, Callback on_signal = nullptr);
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // Blocks until a signal has been received and returns the first one's
  // number (at once when one came already); 0 once stopped without one.
  int Wait();
  // Like Wait, but gives up after timeout (nullopt).
  std::optional<int> WaitFor(Duration timeout);
  // The number of the first signal received, if any.
  std::optional<int> Received() const;
  // Set when the first signal arrives: waitable, and a Select case.
  Event& Done() { return done_; }
  // Stops the thread and wakes every waiter. Idempotent.
  void Stop();

 private:
  SignalWaiter(int sfd, int wake_fd, Callback cb);
  void Run();

  const int sfd_;
  const int wake_fd_;
  Callback cb_;
  mutable Mutex mu_;
  CondVar cv_;
  std::optional<int> first_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  Event done_;
  std::thread thread_;
};

}  // namespace vd::platform
