// Real timers, behind vdtime::StdClock (use a Clock in components, so tests
// can drive time; these functions are the real clock's machinery).
//
// All timers of the process share one timer thread. It posts AfterFunc
// functions to the task pool, so a function may lock and block; it sends a
// NewTimer or NewTicker firing time on the channel itself, with TrySend
// under its lock, so Stop and Reset can also remove a stale firing time
// consistently. The controllers follow the contract in platform/clock/clock.h.
// The thread stops at process exit; timers pending then never fire.
#pragma once

#include <memory>
#include <utility>

#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/time/time.h"

namespace vd::platform::timer {

std::shared_ptr<TimerController> AfterFunc(Duration d, TimerFunc f);
std::pair<std::shared_ptr<TimerController>, Chan<Time>> NewTimer(Duration d);
// d must be positive.
std::pair<std::shared_ptr<TickerController>, Chan<Time>> NewTicker(Duration d);

}  // namespace vd::platform::timer
