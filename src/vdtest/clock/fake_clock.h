// FakeClock: a Clock for tests, whose time moves only when the test says so.
//
//   auto clock = std::make_shared<vdtest::FakeClock>();
//   component.clock = vdtime::DefaultClock(clock);
//   clock->Advance(5 * Second);   // fires every timer due by then, in order
//
// Advance moves the time forward and fires the timers that fall due, in
// order of their deadlines (timers with the same deadline in the order they
// were armed); while a timer fires, Now reads its deadline. AfterFunc
// callbacks run on the thread that called Advance, one at a time, with no
// lock held, so a test knows they have finished when Advance returns; a
// callback may use the clock (arm, stop, reset timers; a timer it arms that
// falls due within the same Advance fires in it too). NewTimer and NewTicker
// send the fake time on their channels (capacity 1; a tick not taken is
// dropped). A timer armed with a zero or negative duration fires at the next
// Advance (Advance(Duration(0)) fires it), not inside the call that armed it.
// Stop, Reset and the channel draining follow vdtime/clock.h.
//
// Thread-safe. Controllers stay valid after the clock is destroyed (their
// calls then do nothing and return false).
#pragma once

#include <memory>

#include "vdtime/clock.h"

namespace vd::vdtest {

using platform::Duration;
using platform::Time;

class FakeClock final : public vdtime::Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  explicit FakeClock(Time start);
  ~FakeClock() override;

  // Moves the time forward by d (d ≥ 0), firing the timers due by then.
  void Advance(Duration d);
  // Timers armed and not yet fired or stopped (so a test can wait until the
  // code under test has armed its timer before advancing).
  size_t PendingTimers() const;
  // Whether a timer is armed to fire d from now (for a test that must tell
  // the timer it waits for from others armed meanwhile).
  bool HasTimerIn(Duration d) const;

  std::shared_ptr<vdtime::TimerController> AfterFunc(Duration d, vdtime::TimerFunc f) const override;
  std::pair<std::shared_ptr<vdtime::TickerController>, platform::Chan<Time>> NewTicker(Duration d) const override;
  std::pair<std::shared_ptr<vdtime::TimerController>, platform::Chan<Time>> NewTimer(Duration d) const override;
  Time Now() const override;
  Duration Since(Time t) const override { return Now().Sub(t); }

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vd::vdtest
