// The Clock: the time source that time-dependent components take instead of
// reading the system clock, so that tests can drive time (see
// vdtest/clock/fake_clock.h).
//
// StdClock is the real clock: Now reads Time::Now() (wall time with its
// monotonic reading, so Since and differences are immune to wall-clock
// steps), and its timers run on one shared timer thread. DefaultClock holds
// an optional Clock and behaves as StdClock when it holds none, so a
// component keeps a DefaultClock member that tests may fill.
//
// The Clock interface, its controllers and their contract live in the
// platform layer (platform/clock/clock.h); vdtime keeps their names.
#pragma once

#include <memory>
#include <utility>

#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/time/time.h"

namespace vd::vdtime {

using platform::Chan;
using platform::Duration;
using platform::Time;

using platform::Clock;
using platform::TickerController;
using platform::TimerController;
using platform::TimerFunc;

// The real clock. Stateless; every instance shares the one timer thread.
class StdClock final : public Clock {
 public:
  std::shared_ptr<TimerController> AfterFunc(Duration d, TimerFunc f) const override;
  std::pair<std::shared_ptr<TickerController>, Chan<Time>> NewTicker(Duration d) const override;
  std::pair<std::shared_ptr<TimerController>, Chan<Time>> NewTimer(Duration d) const override;
  Time Now() const override { return Time::Now(); }
  Duration Since(Time t) const override { return Time::Now().Sub(t); }
};

// Calls clock's methods when clock is set, StdClock's otherwise. Set clock
// before the component starts using it (the field itself is not guarded).
class DefaultClock final : public Clock {
 public:
  DefaultClock() = default;
  explicit DefaultClock(std::shared_ptr<const Clock> c) : clock(std::move(c)) {}

  std::shared_ptr<TimerController> AfterFunc(Duration d, TimerFunc f) const override {
    return Get().AfterFunc(d, std::move(f));
  }
  std::pair<std::shared_ptr<TickerController>, Chan<Time>> NewTicker(Duration d) const override {
    return Get().NewTicker(d);
  }
  std::pair<std::shared_ptr<TimerController>, Chan<Time>> NewTimer(Duration d) const override {
    return Get().NewTimer(d);
  }
  Time Now() const override { return Get().Now(); }
  Duration Since(Time t) const override { return Get().Since(t); }

  std::shared_ptr<const Clock> clock;

 private:
  const Clock& Get() const {
    static const StdClock real;
    return clock ? *clock : real;
  }
};

}  // namespace vd::vdtime
