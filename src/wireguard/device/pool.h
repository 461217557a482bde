// Pool<T>: a lock-free free list of records that are made once and reused,
// so that steady traffic allocates nothing. Get and Put are a compare-and-
// swap each on a tagged head (an index and a generation, so a record that
// was taken and put back meanwhile cannot corrupt the list); records are
// made by the pool's function when the list is empty and are never freed
// before the pool itself.
//
// T derives from PoolNode. Safe for concurrent use; a record belongs to
// exactly one holder between Get and Put. Every record must be back (or no
// longer used) when the pool is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace vd::device {

template <class T>
class Pool;

class PoolNode {
 private:
  template <class T>
  friend class Pool;
  uint32_t poolIndex_ = 0;
  std::atomic<uint32_t> poolNext_{0};
};

template <class T>
class Pool {
 public:
  explicit Pool(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}
  ~Pool() {
    uint32_t n = made_.load();
    for (uint32_t i = 0; i < n; ++i) delete At(i);
    for (auto& c : chunks_) delete[] c.load();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  T* Get() {
    uint64_t head = head_.load(std::memory_order_acquire);
    while (static_cast<uint32_t>(head) != kNil) {
      T* obj = At(static_cast<uint32_t>(head));
      uint64_t next = Tagged(head, obj->poolNext_.load(std::memory_order_relaxed));
      if (head_.compare_exchange_weak(head, next, std::memory_order_acquire, std::memory_order_acquire)) return obj;
    }
    return Make();
  }

  void Put(T* obj) {
    uint64_t head = head_.load(std::memory_order_relaxed);
    uint64_t next;
    do {
      obj->poolNext_.store(static_cast<uint32_t>(head), std::memory_order_relaxed);
      next = Tagged(head, obj->poolIndex_);
    } while (!head_.compare_exchange_weak(head, next, std::memory_order_release, std::memory_order_relaxed));
  }

  // Records made so far (for tests and statistics).
  uint32_t Made() const { return made_.load(); }

 private:
  static constexpr uint32_t kNil = ~uint32_t{0};
  static constexpr uint32_t kChunkSize = 1024;
  static constexpr uint32_t kChunks = 4096;

  // The new head: index in the low half, the old generation plus one above.
  static uint64_t Tagged(uint64_t old_head, uint32_t index) {
    return ((old_head >> 32) + 1) << 32 | index;
  }

  T* At(uint32_t i) const { return chunks_[i / kChunkSize].load(std::memory_order_acquire)[i % kChunkSize]; }

  T* Make() {
    std::unique_ptr<T> made = make_();
    platform::MutexLock lock(grow_mu_);
    uint32_t i = made_.load(std::memory_order_relaxed);
    if (i / kChunkSize >= kChunks) platform::Fatal("pool: too many records");
    T** chunk = chunks_[i / kChunkSize].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new T*[kChunkSize]();
      chunks_[i / kChunkSize].store(chunk, std::memory_order_release);
    }
    made->poolIndex_ = i;
    chunk[i % kChunkSize] = made.get();
    made_.store(i + 1, std::memory_order_release);
    return made.release();
  }

  std::function<std::unique_ptr<T>()> make_;
  std::atomic<uint64_t> head_{kNil};
  platform::Mutex grow_mu_;
  std::atomic<uint32_t> made_{0};
  std::atomic<T**> chunks_[kChunks] = {};
};

}  // namespace vd::device
