#include "platform/chan/event.h"

#include <chrono>

#include "platform/error/error.h"
#include "platform/syncpoint/syncpoint.h"

namespace vd::platform {

Event& Event::Never() {
  static auto* never = new Event(NeverTag{});
  return *never;
}

void Event::Set() {
  if (never_) Fatal("Set on Event::Never()");
  MutexLock lock(sel_.mu);
  if (set_.load(std::memory_order_relaxed)) return;
  set_.store(true, std::memory_order_release);
  waiters_.ClaimAll([](chan_internal::WaitNode* n) { n->ok = true; });
  // The waiters are woken and this call still holds the Event.
  SyncPoint("Event::Set woke", this);
}

void Event::Reset() {
  MutexLock lock(sel_.mu);
  set_.store(false, std::memory_order_release);
}

// Every wait ends by holding the lock once: Set wakes waiters with the lock
// held, so a woken caller returns only after Set has let go of the Event and
// may then destroy it.

void Event::Wait() {
  chan_internal::WaiterLease lease;
  chan_internal::Waiter& waiter = *lease;
  chan_internal::WaitNode node;
  node.waiter = &waiter;
  {
    MutexLock lock(sel_.mu);
    if (set_.load(std::memory_order_relaxed)) return;
    waiters_.PushBack(&node);
  }
  SyncPoint("Event::Wait queued", this);
  waiter.Block();
  // The last lock: it waits out a Set that woke this caller and has not
  // let go yet.
  SyncPoint("Event::Wait relock", this);
  MutexLock lock(sel_.mu);
}

bool Event::WaitFor(Duration timeout) {
  chan_internal::WaiterLease lease;
  chan_internal::Waiter& waiter = *lease;
  chan_internal::WaitNode node;
  node.waiter = &waiter;
  {
    MutexLock lock(sel_.mu);
    if (set_.load(std::memory_order_relaxed)) return true;
    waiters_.PushBack(&node);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  bool woken = waiter.BlockUntil(deadline);
  MutexLock lock(sel_.mu);
  waiters_.Remove(&node);
  return woken;
}

}  // namespace vd::platform
