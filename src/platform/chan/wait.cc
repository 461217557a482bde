#include "platform/chan/wait.h"

#include <algorithm>
#include <cstdint>

#include <sched.h>

#include "platform/error/error.h"

namespace vd::platform::chan_internal {

void Waiter::Wake() {
  // Notify under the lock: the waiter's frame may go away once it sees woken_
  // (and a waiter that saw woken_hint_ takes the lock before returning).
  MutexLock lock(mu_);
  woken_ = true;
  woken_hint_.store(true, std::memory_order_release);
  cv_.Signal();
}

bool Waiter::SpinForWake() {
  // A counterpart running on another core usually answers within a few
  // microseconds; yielding for that long saves a sleep and a wake-up
  // through the kernel on both sides.
  constexpr int kSpins = 50;
  for (int i = 0; i < kSpins; ++i) {
    if (woken_hint_.load(std::memory_order_acquire)) return true;
    sched_yield();
  }
  return false;
}

void Waiter::Block() {
  SpinForWake();
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return woken_; });
}

bool Waiter::BlockUntil(std::chrono::steady_clock::time_point deadline) {
  SpinForWake();
  MutexLock lock(mu_);
  if (cv_.WaitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return woken_; })) return true;
  if (Claim(kTimedOut)) return false;
  // A counterpart claimed us just now and is about to wake us.
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return woken_; });
  return true;
}

void WaitQueue::PushBack(WaitNode* n) {
  n->prev = tail_;
  n->next = nullptr;
  if (tail_) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  n->queued = true;
  ++size_;
}

void WaitQueue::Remove(WaitNode* n) {
  if (!n->queued) return;
  if (n->prev) {
    n->prev->next = n->next;
  } else {
    head_ = n->next;
  }
  if (n->next) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->prev = n->next = nullptr;
  n->queued = false;
  --size_;
}

WaitNode* WaitQueue::ClaimFirst() {
  while (WaitNode* n = head_) {
    Remove(n);
    if (n->waiter->Claim(n->index)) return n;
  }
  return nullptr;
}

namespace {

// A small fast generator for the poll order (fairness, not secrecy).
uint64_t NextRandom() {
  thread_local uint64_t state = reinterpret_cast<uintptr_t>(&state) ^ 0x9e3779b97f4a7c15ULL;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

void LockAll(std::span<Selectable*> locks) NO_THREAD_SAFETY_ANALYSIS {
  for (Selectable* s : locks) s->mu.Lock();
}

void UnlockAll(std::span<Selectable*> locks) NO_THREAD_SAFETY_ANALYSIS {
  for (Selectable* s : locks) s->mu.Unlock();
}

}  // namespace

int SelectImpl(std::span<Case*> cases, std::span<WaitNode> nodes, std::span<int> order,
               std::span<Selectable*> locks, bool has_default) NO_THREAD_SAFETY_ANALYSIS {
  const size_t n = cases.size();
  if (n == 0) {
    if (has_default) return kSelectDefault;
    Fatal("Select with no cases would block forever");
  }
  // A random poll order makes the choice among ready cases fair.
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<int>(i);
  for (size_t i = n - 1; i > 0; --i) std::swap(order[i], order[NextRandom() % (i + 1)]);

  // Every lock, in address order (so two selects never deadlock), once each.
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    if (Selectable* s = cases[i]->target()) locks[m++] = s;
  }
  std::sort(locks.begin(), locks.begin() + m);
  auto held = locks.first(static_cast<size_t>(std::unique(locks.begin(), locks.begin() + m) - locks.begin()));
  if (held.empty() && !has_default) Fatal("Select over operations that can never complete would block forever");

  LockAll(held);
  for (int i : order) {
    if (cases[i]->target() && cases[i]->TryLocked()) {
      UnlockAll(held);
      return i;
    }
  }
  if (has_default) {
    UnlockAll(held);
    return kSelectDefault;
  }
  Waiter waiter;
  for (size_t i = 0; i < n; ++i) {
    nodes[i] = WaitNode{};
    nodes[i].waiter = &waiter;
    nodes[i].index = static_cast<int>(i);
    if (cases[i]->target()) cases[i]->EnqueueLocked(&nodes[i]);
  }
  UnlockAll(held);

  waiter.Block();
  const int chosen = waiter.selected();
  // Remove the other nodes. The chosen one is already out of its queue; its
  // lock is still taken once, so the counterpart that woke us has let go of
  // that object before we return (an Event may be destroyed right after).
  for (size_t i = 0; i < n; ++i) {
    Selectable* s = cases[i]->target();
    if (!s) continue;
    MutexLock lock(s->mu);
    cases[i]->DequeueLocked(&nodes[i]);
  }
  cases[chosen]->Completed(nodes[chosen]);
  return chosen;
}

}  // namespace vd::platform::chan_internal
