// Internal: the wait queues shared by Chan, Event and Select.
//
// Every selectable object (a channel, an event) is a Selectable: a lock and
// queues of WaitNodes. A blocked thread owns one Waiter and one WaitNode per
// operation it waits on; the nodes live on its stack. A counterpart (a
// sender for a waiting receiver, Close, Event::Set) picks a node under the
// object's lock and claims its waiter with one compare-and-swap: the first
// claim wins, so a waiter blocked on several objects completes exactly one
// operation. The winner fills the node's slot, then wakes the waiter. A node
// whose waiter was already claimed elsewhere is dropped from the queue. The
// waiter, once woken, removes its other nodes under their objects' locks
// before its stack frame goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>

#include "platform/sync/mutex.h"

namespace vd::platform::chan_internal {

// A blocked thread's wake-up. Waiters are leased (WaiterLease), never
// destroyed: Wake signals after it let go of the waiter's lock, so a waiter
// may return, and its lease end, while the waker's signal is still on its
// way; that signal then at worst wakes the waiter's next user early, which
// looks at woken_ and sleeps again. Signalling under the lock instead made
// every woken thread block at once on the lock its waker still held: two
// sleeps and wake-ups per hand-over where one does.
class Waiter {
 public:
  static constexpr int kNone = -1;
  static constexpr int kTimedOut = -2;

  // For a new lease: not claimed, not woken.
  void Reset() EXCLUDES(mu_);

  // First claim wins; index says which operation completed.
  bool Claim(int index) {
    int expected = kNone;
    return selected_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  int selected() const { return selected_.load(std::memory_order_acquire); }

  // Called by the winner of Claim after it filled the node.
  void Wake() EXCLUDES(mu_);
  // Blocks until woken.
  void Block() EXCLUDES(mu_);
  // Blocks until woken or the deadline; on time-out claims itself with
  // kTimedOut and returns false (unless a counterpart claimed it first, in
  // which case it waits for that wake-up and returns true).
  bool BlockUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

 private:
  std::atomic<int> selected_{kNone};
  Mutex mu_;
  CondVar cv_;
  bool woken_ GUARDED_BY(mu_) = false;
};

// One waiter for the scope of one blocking call: the thread's own cached
// waiter, or one from a process-wide list when that one is in use already
// (or the thread has none yet). Waiters go back to the list when their
// thread ends, never to the allocator.
class WaiterLease {
 public:
  WaiterLease();
  ~WaiterLease();
  WaiterLease(const WaiterLease&) = delete;
  WaiterLease& operator=(const WaiterLease&) = delete;
  Waiter& operator*() const { return *w_; }
  Waiter* get() const { return w_; }

 private:
  Waiter* w_;
};

struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool queued = false;
  Waiter* waiter = nullptr;
  int index = 0;         // the operation's number within the waiter's select
  void* slot = nullptr;  // send: the T to move from; receive: the std::optional<T> to fill
  bool ok = false;       // set by the counterpart: value received / value sent
};

// An intrusive FIFO of nodes; guarded by the owning Selectable's lock.
class WaitQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }
  void PushBack(WaitNode* n);
  // Unlinks n when it is still queued.
  void Remove(WaitNode* n);
  // Unlinks and returns the first node whose waiter this call claims for
  // that node; nodes whose waiter is already claimed are dropped. Null when
  // none is left.
  WaitNode* ClaimFirst();
  // Claims and unlinks every node (dropping those claimed elsewhere); calls
  // fn(node) for each claimed one, then wakes its waiter.
  template <class F>
  void ClaimAll(F fn) {
    while (WaitNode* n = ClaimFirst()) {
      fn(n);
      n->waiter->Wake();
    }
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  size_t size_ = 0;
};

class Selectable {
 public:
  Mutex mu;
};

// One operation of a Select.
class Case {
 public:
  // The object whose lock guards the operation; null for an operation that
  // can never complete (it is then neither locked nor queued).
  virtual Selectable* target() = 0;
  // With target()->mu held: completes the operation now when it can.
  virtual bool TryLocked() = 0;
  // With target()->mu held: queues node for a counterpart / removes it.
  virtual void EnqueueLocked(WaitNode* node) = 0;
  virtual void DequeueLocked(WaitNode* node) = 0;
  // After a counterpart completed the operation through node (no lock).
  virtual void Completed(const WaitNode& node) = 0;

 protected:
  ~Case() = default;
};

inline constexpr int kSelectDefault = -1;

// Runs one select: polls the cases in a random order with all their locks
// held; returns the index of the one that completed, or kSelectDefault when
// none is ready and has_default. Otherwise blocks until a counterpart
// completes one. nodes, order and locks are scratch space of cases.size().
int SelectImpl(std::span<Case*> cases, std::span<WaitNode> nodes, std::span<int> order,
               std::span<Selectable*> locks, bool has_default);

}  // namespace vd::platform::chan_internal
