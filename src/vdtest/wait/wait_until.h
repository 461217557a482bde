// WaitUntil: the way tests wait for something that another thread does.
//
// Polls pred (yielding the processor between checks) until it holds or the
// time-out passes, and returns whether it held. Use it instead of sleeping for
// a guessed time; the time-out only bounds a failing test.
#pragma once

#include <chrono>
#include <thread>

#include "platform/time/time.h"

namespace vd::vdtest {

inline constexpr platform::Duration kWaitTimeout = 30 * platform::Second;

template <class Pred>
bool WaitUntil(Pred pred, platform::Duration timeout = kWaitTimeout) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::yield();
  }
  return true;
}

}  // namespace vd::vdtest
