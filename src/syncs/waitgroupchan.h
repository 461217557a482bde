// WaitGroupChan: a counter with a completion signal that can be waited on
// together with other signals (Select with OnEvent(wg.DoneChan())).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/chan/event.h"

namespace vd::syncs {

class WaitGroupChan {
 public:
  // A counter at 0 with its signal not raised.
  WaitGroupChan() = default;
  WaitGroupChan(const WaitGroupChan&) = delete;
  WaitGroupChan& operator=(const WaitGroupChan&) = delete;

  // Adds delta; the call whose addition brings the count to exactly 0 raises
  // the signal (so a first Add(0) raises it at once). Lock-free. Reaching 0 a
  // second time, or going below 0, is a programming error that stops the
  // process.
  void Add(int64_t delta);
  void Decr() { Add(-1); }
  // Blocks until the signal is raised.
  void Wait() { done_.Wait(); }
  // The signal itself; callers only wait on it (never Reset it).
  platform::Event& DoneChan() { return done_; }

 private:
  std::atomic<int64_t> n_{0};
  platform::Event done_;
};

// One process-wide signal that is always raised: handed out wherever a
// completion signal is needed while there is nothing to wait for. Never
// Reset it.
platform::Event& RaisedEvent();

}  // namespace vd::syncs
