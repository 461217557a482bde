/*
 * Implements the semaphore, sharded counter and wait group on atomic counters, plus an event that
 * is raised from the start. The wait group raises its event from whichever Add brings the count to
 * exactly zero. Misuse, such as a count below zero, stops the process through platform::Fatal.
 */
#include <thread>

#include "platform/error/error.h"
#include "syncs/assert_locked.h"
#include "syncs/semaphore.h"
#include "syncs/sharded_int.h"
#include "syncs/waitgroupchan.h"

namespace vd::syncs {

bool Semaphore::TryAcquire() {
  int64_t n = free_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  }
  return false;
}

void Semaphore::Release() {
  // fetch_add returns the count before the addition: with capacity 1 and nothing held that is 1,
  // so the process stops.
  if (free_.fetch_add(1, std::memory_order_release) >= capacity_) {
    platform::Fatal("syncs: Semaphore released without a held slot");
  }
}

namespace {

// Threads take shards round-robin as they first add.
int ShardIndex() {
  static std::atomic<unsigned> next{0};
  // The index belongs to the thread and serves every ShardedInt. The 17th thread to add shares
  // shard 0 with the first, which the atomic addition allows.
  thread_local const int index = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % ShardedInt::kShards);
  return index;
}

}  // namespace

void ShardedInt::Add(int64_t delta) { shards_[ShardIndex()].v.fetch_add(delta, std::memory_order_relaxed); }

int64_t ShardedInt::Value() const {
  int64_t sum = 0;
  for (const Shard& s : shards_) sum += s.v.load(std::memory_order_relaxed);
  return sum;
}

void WaitGroupChan::Add(int64_t delta) {
  const int64_t n = n_.fetch_add(delta, std::memory_order_acq_rel) + delta;
  if (n < 0) platform::Fatal("syncs: WaitGroupChan count below zero");
  if (n != 0) return;
  if (done_.IsSet()) platform::Fatal("syncs: WaitGroupChan reached zero twice");
  done_.Set();
}

platform::Event& RaisedEvent() {
  static platform::Event* const raised = [] {
    auto* e = new platform::Event;  // never destroyed: waits may come at exit
    e->Set();
    return e;
  }();
  return *raised;
}

namespace internal {
void MutexNotLocked() { platform::Fatal("mutex is not locked"); }
}  // namespace internal

}  // namespace vd::syncs
