// Poll: waits for a condition that another process brings about, checking
// it every few milliseconds until it holds or the time-out passes. (Other
// processes cannot wake this one, so unlike WaitUntil it sleeps between
// checks rather than spinning.)
#pragma once

#include <chrono>
#include <thread>

#include "platform/time/time.h"

namespace vd::vdtest {

template <class Pred>
bool Poll(Pred pred, platform::Duration timeout, std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace vd::vdtest
