// Pool<T>: a lock-free free list of records that are made once and reused,
// so that steady traffic allocates nothing. The shared list is a compare-
// and-swap on a tagged head (an index and a generation, so a record that was
// taken and put back meanwhile cannot corrupt the list); records are made by
// the pool's function when the list is empty and live as long as the list.
//
// A pool made with a cache keeps, in every thread that uses it, a few of its
// records in front of the shared list (a magazine): Get and Put then touch
// only the thread's own memory, and the shared head moves half a magazine
// at once when one runs empty or full. Records made at a high rate (one per
// packet) go through a cache; a thread that ends gives its records back.
//
// T derives from PoolNode. Safe for concurrent use; a record belongs to
// exactly one holder between Get and Put. Every record must be back (or no
// longer used) when the pool is destroyed; records in other threads'
// magazines are freed when the last of those lets go of them.
#pragma once

#include <array>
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
  // The most records a thread's magazine holds.
  static constexpr uint32_t kMaxCache = 64;

  // cache: records each thread keeps (0: none, every Get and Put is a
  // compare-and-swap on the shared head; at most kMaxCache).
  explicit Pool(std::function<std::unique_ptr<T>()> make, uint32_t cache = 0)
      : shared_(std::make_shared<Shared>(std::move(make))),
        cache_(std::min(cache, kMaxCache)),
        slot_(nextSlot_.fetch_add(1, std::memory_order_relaxed) % Magazines::kSlots) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  T* Get() {
    if (cache_ == 0) return shared_->Get();
    Magazine& m = MagazineFor();
    if (m.n == 0) m.n = shared_->PopChain(m.items.data(), cache_ / 2 + 1);
    if (m.n == 0) return shared_->Make();
    return m.items[--m.n];
  }

  void Put(T* obj) {
    if (cache_ == 0) return shared_->Put(obj);
    Magazine& m = MagazineFor();
    if (m.n == cache_) {
      const uint32_t half = cache_ / 2 + 1;
      m.n -= half;
      shared_->PushChain(m.items.data() + m.n, half);
    }
    m.items[m.n++] = obj;
  }

  // Records made so far (for tests and statistics).
  uint32_t Made() const { return shared_->made_.load(); }

 private:
  // The shared free list and every record, owned by the pool and by the
  // magazines that hold its records.
  class Shared {
   public:
    explicit Shared(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}
    ~Shared() {
      uint32_t n = made_.load();
      for (uint32_t i = 0; i < n; ++i) delete At(i);
      for (auto& c : chunks_) delete[] c.load();
    }

    T* Get() {
      T* obj;
      return PopChain(&obj, 1) == 1 ? obj : Make();
    }
    void Put(T* obj) { PushChain(&obj, 1); }

    // Takes up to max records off the list into out; how many.
    uint32_t PopChain(T** out, uint32_t max) {
      uint64_t head = head_.load(std::memory_order_acquire);
      for (;;) {
        uint32_t k = 0;
        uint32_t next = static_cast<uint32_t>(head);
        // The links read here may change under a concurrent Get or Put;
        // then the head's generation has moved and the exchange fails.
        while (k < max && next != kNil) {
          T* obj = At(next);
          out[k++] = obj;
          next = obj->poolNext_.load(std::memory_order_relaxed);
        }
        if (k == 0) return 0;
        if (head_.compare_exchange_weak(head, Tagged(head, next), std::memory_order_acquire,
                                        std::memory_order_acquire)) {
          return k;
        }
      }
    }

    // Puts n records back with one exchange.
    void PushChain(T* const* objs, uint32_t n) {
      for (uint32_t i = 0; i + 1 < n; ++i) {
        objs[i]->poolNext_.store(objs[i + 1]->poolIndex_, std::memory_order_relaxed);
      }
      uint64_t head = head_.load(std::memory_order_relaxed);
      uint64_t next;
      do {
        objs[n - 1]->poolNext_.store(static_cast<uint32_t>(head), std::memory_order_relaxed);
        next = Tagged(head, objs[0]->poolIndex_);
      } while (!head_.compare_exchange_weak(head, next, std::memory_order_release, std::memory_order_relaxed));
    }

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

    std::atomic<uint32_t> made_{0};

   private:
    static constexpr uint32_t kNil = ~uint32_t{0};
    static constexpr uint32_t kChunkSize = 1024;
    static constexpr uint32_t kChunks = 4096;

    // The new head: index in the low half, the old generation plus one above.
    static uint64_t Tagged(uint64_t old_head, uint32_t index) { return ((old_head >> 32) + 1) << 32 | index; }

    T* At(uint32_t i) const { return chunks_[i / kChunkSize].load(std::memory_order_acquire)[i % kChunkSize]; }

    std::function<std::unique_ptr<T>()> make_;
    std::atomic<uint64_t> head_{kNil};
    platform::Mutex grow_mu_;
    std::atomic<T**> chunks_[kChunks] = {};
  };

  // One thread's records of one pool.
  struct Magazine {
    std::shared_ptr<Shared> owner;
    uint32_t n = 0;
    std::array<T*, kMaxCache> items{};

    void Release() {
      if (owner && n > 0) owner->PushChain(items.data(), n);
      n = 0;
      owner.reset();
    }
  };
  // A thread's magazines, one per slot; pools of one type that share a slot
  // (every eighth pool made) take it in turn. Given back when the thread
  // ends.
  struct Magazines {
    static constexpr size_t kSlots = 8;
    std::array<Magazine, kSlots> slots;
    ~Magazines() {
      for (Magazine& m : slots) m.Release();
    }
  };

  Magazine& MagazineFor() {
    static thread_local Magazines mine;
    Magazine& m = mine.slots[slot_];
    if (m.owner != shared_) {
      m.Release();  // another pool's: back to it
      m.owner = shared_;
    }
    return m;
  }

  static inline std::atomic<uint32_t> nextSlot_{0};
  std::shared_ptr<Shared> shared_;
  const uint32_t cache_;
  const uint32_t slot_;
};

}  // namespace vd::device
