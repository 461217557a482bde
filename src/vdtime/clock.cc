/*
 * Forwards each timer request to the platform timer functions and returns their controllers,
 * paired with a channel for tickers and timers; no state is kept here.
 */
#include "vdtime/clock.h"

#include "platform/timer/timer.h"

namespace vd::vdtime {

std::shared_ptr<TimerController> StdClock::AfterFunc(Duration d, TimerFunc f) const {
  return platform::timer::AfterFunc(d, std::move(f));
}

std::pair<std::shared_ptr<TickerController>, Chan<Time>> StdClock::NewTicker(Duration d) const {
  return platform::timer::NewTicker(d);
}

std::pair<std::shared_ptr<TimerController>, Chan<Time>> StdClock::NewTimer(Duration d) const {
  return platform::timer::NewTimer(d);
}

}  // namespace vd::vdtime
