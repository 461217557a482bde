// Event: a signal that tasks wait for.
//
// Set raises the signal and wakes every waiter; it stays raised (later waits
// return at once) until Reset, so an Event used without Reset is a one-shot
// notification. Wait blocks until the signal is raised; an Event is also a
// Select case (OnEvent in select.h). Every method is thread-safe. An Event
// must outlive every wait on it; it is neither copyable nor movable.
#pragma once

#include <atomic>

#include "platform/chan/wait.h"
#include "platform/time/time.h"

namespace vd::platform {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Raises the signal; waking the waiters. Setting a raised event does nothing.
  void Set();
  // Lowers the signal: waits started later block until the next Set.
  void Reset();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  // Blocks until the signal is raised.
  void Wait();
  // Blocks at most timeout (real time); true when the signal was raised.
  bool WaitFor(Duration timeout);

  // An event that is never set (Set on it stops the process), such as the
  // Done of a context that cannot end. A Select case on it costs nothing:
  // the event is not locked, so any number of tasks select on it freely.
  static Event& Never();

 private:
  template <class F>
  friend class EventCase;

  struct NeverTag {};
  explicit Event(NeverTag) : never_(true) {}

  const bool never_ = false;
  chan_internal::Selectable sel_;
  // Written under sel_.mu; read without it by IsSet.
  std::atomic<bool> set_{false};
  chan_internal::WaitQueue waiters_ GUARDED_BY(sel_.mu);
};

}  // namespace vd::platform
