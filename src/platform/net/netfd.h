// NetFD: one non-blocking socket descriptor and its single owner.
//
// Blocking calls wait with ppoll on the socket alone, so a socket costs one
// descriptor. Close and a new deadline reach a blocked call at once through a
// signal sent to the waiting thread (WakeSignal, SIGRTMIN + 5, reserved for
// this): a thread blocks that signal for the time it waits, except inside
// ppoll, which lets it in, so a signal sent after the waiter's last look at
// the NetFD's state still interrupts the ppoll that follows. The descriptor is
// closed exactly once, by Close (or the destructor), and only after every call
// that is using it has left: Close marks the NetFD closing, wakes the users,
// waits for the last one to leave, then closes. A call that starts after that
// fails with ErrClosed without touching the (possibly reused) number.
//
// Reads are serialised with one another, and so are writes (one lock per
// direction), so at most one reader and one writer wait at a time.
//
// Used by the socket types of this package; not a public interface.
#pragma once

#include <pthread.h>

#include <mutex>

#include "platform/error/error.h"
#include "platform/net/syscalls.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"

namespace vd::platform::net {

// The signal that wakes a thread waiting on a NetFD.
int WakeSignal();

class NetFD {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  // Takes ownership of fd (already non-blocking).
  NetFD(SysCalls& sys, int fd);
  ~NetFD();
  NetFD(const NetFD&) = delete;
  NetFD& operator=(const NetFD&) = delete;

  // One operation in one direction, for the life of this object: it holds the
  // direction's lock and counts as a user of the descriptor.
  class Op {
   public:
    Op(NetFD& fd, Dir dir);
    ~Op();
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;

    // ErrClosed or ErrDeadlineExceeded when the operation must not start.
    const Error& err() const { return err_; }
    // The descriptor; valid while err() is empty.
    int fd() const { return fd_.fd_; }
    SysCalls& sys() const { return fd_.sys_; }
    // Waits until the socket reports one of events, the deadline passes or
    // Close runs, and returns the events that fired. A wait can also end
    // with none (0): a signal came, or the deadline moved; the caller then
    // retries its call, and must not take the end of a wait to mean that
    // the socket is ready.
    Result<short> Wait(short events);

   private:
    NetFD& fd_;
    Dir dir_;
    std::unique_lock<Mutex> dir_lock_;
    Error err_;
    bool counted_ = false;
  };

  // Closes once: ErrClosed on every later call.
  Error Close();
  bool Closed() const;
  // Sets one direction's deadline (zero Time: none) and wakes its waiter.
  Error SetDeadline(Dir dir, Time t);
  SysCalls& sys() const { return sys_; }
  // The descriptor for calls that do not block (setsockopt, getsockname) made
  // before the NetFD is shared between threads.
  int RawFd() const { return fd_; }

 private:
  Error CheckLocked(Dir dir, Duration* remaining) const REQUIRES(mu_);
  // Interrupts the ppoll of dir's waiter, once per wait.
  void WakeLocked(Dir dir) REQUIRES(mu_);

  SysCalls& sys_;
  const int fd_;
  // Held for a whole operation in one direction; taken before mu_.
  Mutex dir_mu_[2];

  mutable Mutex mu_;
  CondVar idle_;                     // users_ reached 0
  bool closing_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;  // descriptor released
  int users_ GUARDED_BY(mu_) = 0;
  Time deadline_[2] GUARDED_BY(mu_);
  // The thread waiting in each direction, while polling_; woken_ once it
  // was sent the signal for this wait.
  bool polling_[2] GUARDED_BY(mu_) = {false, false};
  bool woken_[2] GUARDED_BY(mu_) = {false, false};
  pthread_t waiter_[2] GUARDED_BY(mu_) = {};
};

}  // namespace vd::platform::net
