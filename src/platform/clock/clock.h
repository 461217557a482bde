// The Clock: the time source that time-dependent components take instead of
// reading the system clock, so that tests can drive time (see
// vdtest/clock/fake_clock.h). The real clock is vdtime::StdClock, whose
// timers run on one shared timer thread (platform/timer).
//
// Timer contract (every Clock):
//  - AfterFunc(d, f) runs f once d has passed, on a task of its own (the
//    task pool, so f may lock and block). A d of zero or less is due at once.
//    f runs once per firing: a Reset after the firing arms it again.
//  - NewTimer(d) sends the firing time once on the returned channel
//    (capacity 1). NewTicker(d) sends the time every d, dropping ticks a slow
//    receiver has not taken (capacity 1); d must be positive.
//  - TimerController::Stop returns true when the call stopped a pending
//    timer (f will not run for that arming / no value will be sent); false
//    when it had already fired or been stopped. Reset(d) re-arms the timer to
//    fire d from now and returns whether it was still pending. For NewTimer,
//    Stop and Reset also remove a firing time left unreceived in the channel,
//    so no stale value arrives after they return.
//  - Destroying a controller does not stop its timer: call Stop. A
//    callback that may race a Stop re-checks its owner's state (say, a
//    generation number) under the owner's lock.
//  - Every method of every clock and controller is thread-safe.
// Pending real timers are dropped when the process exits.
#pragma once

#include <memory>
#include <utility>

#include "platform/chan/chan.h"
#include "platform/task/task.h"
#include "platform/time/time.h"

namespace vd::platform {

// The work a timer runs; it may run again after a Reset.
using TimerFunc = Task;

class TimerController {
 public:
  virtual ~TimerController() = default;
  // Re-arms the timer d from now; true when it had been active.
  virtual bool Reset(Duration d) = 0;
  // True when the call stopped an active timer.
  virtual bool Stop() = 0;
};

class TickerController {
 public:
  virtual ~TickerController() = default;
  // Ticks every d from now on (d > 0).
  virtual void Reset(Duration d) = 0;
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::shared_ptr<TimerController> AfterFunc(Duration d, TimerFunc f) const = 0;
  virtual std::pair<std::shared_ptr<TickerController>, Chan<Time>> NewTicker(Duration d) const = 0;
  virtual std::pair<std::shared_ptr<TimerController>, Chan<Time>> NewTimer(Duration d) const = 0;
  virtual Time Now() const = 0;
  virtual Duration Since(Time t) const = 0;
};

}  // namespace vd::platform
