// The queues that move containers between the device's tasks.
//
// BoundedQueue<T>: a first-in-first-out ring of fixed capacity. Send waits
// while it is full, TrySend does not; Recv waits while it is empty. Close
// wakes every waiter: senders fail, receivers drain what is left and then
// get nothing. The ring is made once, so no operation allocates.
//
// WorkQueue<T>: a BoundedQueue that closes itself when the last of its
// writer references is released (the device holds one; so does every task
// or running peer that may send on it), so its readers run until every
// possible writer is gone and then drain it.
//
// Both are safe for concurrent use by any number of senders and receivers.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace vd::device {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : ring_(capacity > 0 ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false (v not taken) once closed.
  bool Send(T v) {
    platform::MutexLock lock(mu_);
    while (count_ == ring_.size() && !closed_) notFull_.Wait(mu_);
    if (closed_) return false;
    PushLocked(std::move(v));
    return true;
  }
  // Sends every value of vs under one lock, waiting for room as needed;
  // false (the rest not taken) once closed.
  bool SendAll(std::span<T> vs) {
    platform::MutexLock lock(mu_);
    for (T& v : vs) {
      while (count_ == ring_.size() && !closed_) notFull_.Wait(mu_);
      if (closed_) return false;
      PushLocked(std::move(v));
    }
    return true;
  }
  // False when full or closed.
  bool TrySend(T v) {
    platform::MutexLock lock(mu_);
    if (closed_ || count_ == ring_.size()) return false;
    PushLocked(std::move(v));
    return true;
  }
  // Waits for a value; nothing once closed and drained.
  std::optional<T> Recv() {
    platform::MutexLock lock(mu_);
    while (count_ == 0 && !closed_) notEmpty_.Wait(mu_);
    if (count_ == 0) return std::nullopt;
    return PopLocked();
  }
  // Waits for a value like Recv and appends it to out, then takes more
  // while more(out, next value) allows; false once closed and drained.
  template <class More>
  bool RecvSome(std::vector<T>& out, More more) {
    platform::MutexLock lock(mu_);
    while (count_ == 0 && !closed_) notEmpty_.Wait(mu_);
    if (count_ == 0) return false;
    out.push_back(PopLocked());
    while (count_ > 0 && more(std::as_const(out), std::as_const(ring_[head_]))) out.push_back(PopLocked());
    return true;
  }
  std::optional<T> TryRecv() {
    platform::MutexLock lock(mu_);
    if (count_ == 0) return std::nullopt;
    return PopLocked();
  }
  // The oldest value when pred accepts it, taken off; nothing otherwise.
  template <class Pred>
  std::optional<T> TryRecvIf(Pred pred) {
    platform::MutexLock lock(mu_);
    if (count_ == 0 || !pred(ring_[head_])) return std::nullopt;
    return PopLocked();
  }
  void Close() {
    platform::MutexLock lock(mu_);
    closed_ = true;
    notFull_.SignalAll();
    notEmpty_.SignalAll();
  }
  bool Closed() {
    platform::MutexLock lock(mu_);
    return closed_;
  }
  // Closed with nothing left in it.
  bool Finished() {
    platform::MutexLock lock(mu_);
    return closed_ && count_ == 0;
  }
  // Values queued; read without the lock, so only a snapshot.
  size_t Len() const { return len_.load(std::memory_order_relaxed); }
  size_t Cap() const { return ring_.size(); }

 private:
  void PushLocked(T v) REQUIRES(mu_) {
    ring_[(head_ + count_) % ring_.size()] = std::move(v);
    ++count_;
    len_.store(count_, std::memory_order_relaxed);
    notEmpty_.Signal();
  }
  T PopLocked() REQUIRES(mu_) {
    T v = std::move(ring_[head_]);
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    --count_;
    len_.store(count_, std::memory_order_relaxed);
    notFull_.Signal();
    return v;
  }

  platform::Mutex mu_;
  platform::CondVar notEmpty_;
  platform::CondVar notFull_;
  std::vector<T> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<size_t> len_{0};
};

template <class T>
class WorkQueue : public BoundedQueue<T> {
 public:
  // Starts with one writer reference: its maker's.
  explicit WorkQueue(size_t capacity) : BoundedQueue<T>(capacity) {}

  void AddWriters(int n) { writers_.fetch_add(n, std::memory_order_relaxed); }
  // Releases one writer reference; the last one closes the queue.
  void ReleaseWriter() {
    int64_t left = writers_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) this->Close();
    if (left < 0) platform::Fatal("wireguard: queue writer released twice");
  }

 private:
  std::atomic<int64_t> writers_{1};
};

// How crypto workers take containers: several small ones at a time (many
// peers with a packet or two each), so the queue's lock is not taken once
// per packet, but no more than one batch's worth of packets, so large
// containers still spread over the workers.
inline constexpr size_t kMaxTaken = 16;
inline constexpr size_t kTakeElements = 64;
template <class Container>
bool TakeMore(const std::vector<Container*>& taken, Container* const& next) {
  size_t elems = next->elems.size();
  for (const Container* c : taken) elems += c->elems.size();
  return taken.size() < kMaxTaken && elems <= kTakeElements;
}

// The task that fills containers (a TUN reader, a receive task) seals or
// opens one of them itself instead of waiting for a worker to: the largest,
// taken out of cs here (null when cs is empty). A single busy flow so
// crosses no thread between its read and its send, while the other
// containers go to the workers first and run beside it.
template <class Container>
Container* TakeLargest(std::vector<Container*>& cs) {
  if (cs.empty()) return nullptr;
  auto largest = cs.begin();
  for (auto it = cs.begin(); it != cs.end(); ++it) {
    if ((*it)->elems.size() > (*largest)->elems.size()) largest = it;
  }
  Container* c = *largest;
  cs.erase(largest);
  return c;
}

}  // namespace vd::device
