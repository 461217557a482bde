#include "platform/chan/wait.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/syncpoint/syncpoint.h"

namespace vd::platform::chan_internal {

void Waiter::Reset() {
  selected_.store(kNone, std::memory_order_relaxed);
  MutexLock lock(mu_);
  woken_ = false;
}

void Waiter::Wake() {
  {
    MutexLock lock(mu_);
    woken_ = true;
  }
  // After the lock: the waiter, woken, takes it without waiting for us. It
  // may be gone from its call by now; the waiter itself lives on (see the
  // class comment).
  SyncPoint("chan::Waiter::Wake unlocked", this);
  cv_.Signal();
}

namespace {

// The leased waiters not in use by a thread's cache or a lease.
class WaiterList {
 public:
  Waiter* Take() {
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        Waiter* w = free_.back();
        free_.pop_back();
        return w;
      }
    }
    return new Waiter;  // never deleted: see Waiter
  }
  void Put(Waiter* w) {
    MutexLock lock(mu_);
    free_.push_back(w);
  }

 private:
  Mutex mu_;
  std::vector<Waiter*> free_ GUARDED_BY(mu_);
};

WaiterList& Waiters() {
  static WaiterList* list = new WaiterList;  // used by threads ending at exit
  return *list;
}

// The thread's waiter while no lease holds it; back to the list at the
// thread's end.
struct CachedWaiter {
  Waiter* w = nullptr;
  ~CachedWaiter() {
    if (w != nullptr) Waiters().Put(w);
  }
};
thread_local CachedWaiter cached_waiter;

}  // namespace

WaiterLease::WaiterLease() : w_(std::exchange(cached_waiter.w, nullptr)) {
  if (w_ == nullptr) w_ = Waiters().Take();
  w_->Reset();
}

WaiterLease::~WaiterLease() {
  if (cached_waiter.w == nullptr) {
    cached_waiter.w = w_;
  } else {
    Waiters().Put(w_);
  }
}

// The waiter sleeps at once. Yielding in a loop first, in the hope that the
// counterpart answers within microseconds, gave the processor away on a
// busy machine: the yielding thread waited behind every other runnable one
// for a whole time slice, while a sleeper that is woken runs promptly.
void Waiter::Block() {
  // Queued, not yet asleep: where a counterpart's wake-up may overtake us.
  SyncPoint("chan::Waiter::Block", this);
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return woken_; });
}

bool Waiter::BlockUntil(std::chrono::steady_clock::time_point deadline) {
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
  WaiterLease lease;
  Waiter& waiter = *lease;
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
