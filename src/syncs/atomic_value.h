// AtomicValue<T>: a typed atomic cell. Empty until the first store, so a cell
// that was never written is distinguishable (LoadOk) from one holding the
// zero value. Every operation is atomic and they are totally ordered; a
// reader sees a whole old or a whole new value, never a mix. The zero
// (default-constructed) AtomicValue is ready for use.
//
// Three representations, chosen by T:
//  - small trivially copyable T (at most 8 bytes, unique representation:
//    integers, pointers, durations, enums): one lock-free 64-bit word; Load
//    is a single atomic read.
//  - other trivially copyable T (times, 32-byte keys): a sequence lock over
//    atomic words; readers never write shared memory and retry only while a
//    store is in progress.
//  - everything else (text, functions, errors, shared pointers, containers):
//    a pointer to an immutable record replaced whole by each store, read
//    under a hazard pointer: readers write only their own thread's slot, so
//    concurrent readers do not contend. A Load copies the value.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sync/mutex.h"
#include "syncs/hazard.h"

namespace vd::syncs {

namespace internal {

template <class T>
inline constexpr bool kWordSized = std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(uint64_t) &&
                                   std::has_unique_object_representations_v<T> && std::is_default_constructible_v<T>;
template <class T>
inline constexpr bool kSeqLocked = std::is_trivially_copyable_v<T> && !kWordSized<T> && std::is_default_constructible_v<T>;

template <class T>
bool ValueEqual(const T& a, const T& b) {
  if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    static_assert(std::is_trivially_copyable_v<T>, "CompareAndSwap needs an equality-comparable T");
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  }
}

// One 64-bit word holding the representation of T.
template <class T>
class WordCell {
 public:
  WordCell() : bits_(ToBits(T{})) {}
  T Load() const { return FromBits(bits_.load(std::memory_order_acquire)); }
  std::pair<T, bool> LoadOk() const {
    if (!set_.load(std::memory_order_acquire)) return {T{}, false};
    return {Load(), true};
  }
  void Store(const T& v) {
    bits_.store(ToBits(v), std::memory_order_release);
    set_.store(true, std::memory_order_release);
  }
  T Swap(const T& v) {
    T old = FromBits(bits_.exchange(ToBits(v), std::memory_order_acq_rel));
    set_.store(true, std::memory_order_release);
    return old;
  }
  // By representation: an empty cell holds the zero T's bits, so a zero old
  // matches both an empty cell and one holding the zero value.
  bool CompareAndSwap(const T& old, const T& next) {
    uint64_t expected = ToBits(old);
    if (!bits_.compare_exchange_strong(expected, ToBits(next), std::memory_order_acq_rel)) return false;
    set_.store(true, std::memory_order_release);
    return true;
  }

 private:
  static uint64_t ToBits(const T& v) {
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof(T));
    return b;
  }
  static T FromBits(uint64_t b) {
    T v;
    // T is trivially copyable; the cast says so to -Wclass-memaccess, which
    // also objects to types whose default constructor is not trivial.
    std::memcpy(static_cast<void*>(&v), &b, sizeof(T));
    return v;
  }
  std::atomic<uint64_t> bits_;
  std::atomic<bool> set_{false};
};

// A sequence lock: writers (serialised by a mutex) make the sequence odd,
// write the words and make it even again; readers copy the words and retry
// when the sequence moved. All accesses are atomic, so there is no data race.
template <class T>
class SeqCell {
 public:
  SeqCell() { Write(T{}); }
  T Load() const {
    uint64_t words[kWords];
    for (;;) {
      const uint64_t s1 = seq_.load(std::memory_order_acquire);
      if (s1 & 1) {
        std::this_thread::yield();  // a store is in progress
        continue;
      }
      // Acquire loads keep the second read of the sequence after the words;
      // a word written by a store in progress carries that store's odd
      // sequence with it, so the check below sees the change.
      for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == s1) break;
    }
    T v;
    std::memcpy(&v, words, sizeof(T));
    return v;
  }
  std::pair<T, bool> LoadOk() const {
    if (!set_.load(std::memory_order_acquire)) return {T{}, false};
    return {Load(), true};
  }
  void Store(const T& v) {
    platform::MutexLock lock(mu_);
    Write(v);
    set_.store(true, std::memory_order_release);
  }
  T Swap(const T& v) {
    platform::MutexLock lock(mu_);
    T old = Load();
    Write(v);
    set_.store(true, std::memory_order_release);
    return old;
  }
  bool CompareAndSwap(const T& old, const T& next) {
    platform::MutexLock lock(mu_);
    if (!ValueEqual(Load(), old)) return false;
    Write(next);
    set_.store(true, std::memory_order_release);
    return true;
  }

 private:
  static constexpr size_t kWords = (sizeof(T) + 7) / 8;
  // Called with mu_ held, or from the constructor.
  void Write(const T& v) {
    uint64_t words[kWords] = {};
    std::memcpy(words, &v, sizeof(T));
    const uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    // Release stores publish the odd sequence with each word (see Load).
    // On the common processors these orders cost what relaxed ones do, and
    // unlike fences the thread sanitizer understands them.
    for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_release);
    seq_.store(s + 2, std::memory_order_release);
  }
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> words_[kWords];
  std::atomic<bool> set_{false};
  platform::Mutex mu_;
};

// A pointer to an immutable record holding the value, replaced whole by each
// store; empty until the first store. Readers protect the record they copy
// with their thread's hazard slot; writers (serialised by a mutex) free a
// replaced record once no slot announces it, keeping the others for a later
// store or the cell's destruction.
template <class T>
class SharedCell {
 public:
  SharedCell() = default;
  ~SharedCell() NO_THREAD_SAFETY_ANALYSIS {  // no other user is left
    delete p_.load(std::memory_order_relaxed);
    for (const Record* r : retired_) delete r;
  }

  T Load() const {
    Guard g(*this);
    return g.rec ? g.rec->v : T{};
  }
  template <class F>
  decltype(auto) With(F&& f) const {
    Guard g(*this);
    if (g.rec) return f(g.rec->v);
    static const T zero{};
    return f(zero);
  }
  std::pair<T, bool> LoadOk() const {
    Guard g(*this);
    if (!g.rec) return {T{}, false};
    return {g.rec->v, true};
  }
  void Store(T v) {
    auto* fresh = new Record{std::move(v)};
    platform::MutexLock lock(mu_);
    Retire(p_.exchange(fresh, std::memory_order_seq_cst));
  }
  T Swap(T v) {
    auto* fresh = new Record{std::move(v)};
    platform::MutexLock lock(mu_);
    const Record* old = p_.exchange(fresh, std::memory_order_seq_cst);
    T out = old ? old->v : T{};  // writers alone retire records: old stays valid
    Retire(old);
    return out;
  }
  bool CompareAndSwap(const T& old, T next) {
    platform::MutexLock lock(mu_);
    const Record* cur = p_.load(std::memory_order_relaxed);
    // An empty cell matches a zero old, like a cell holding the zero value.
    if (!(cur ? ValueEqual(cur->v, old) : ValueEqual(T{}, old))) return false;
    Retire(p_.exchange(new Record{std::move(next)}, std::memory_order_seq_cst));
    return true;
  }

 private:
  struct Record {
    T v;
  };
  // Announces the current record in the thread's slot, re-reading until the
  // announcement is seen to precede any replacement.
  struct Guard {
    explicit Guard(const SharedCell& c) : slot(PushHazardSlot()) {
      rec = c.p_.load(std::memory_order_seq_cst);
      for (;;) {
        slot.ptr.store(rec, std::memory_order_seq_cst);
        const Record* again = c.p_.load(std::memory_order_seq_cst);
        if (again == rec) break;
        rec = again;
      }
    }
    ~Guard() {
      slot.ptr.store(nullptr, std::memory_order_release);
      PopHazardSlot();
    }
    HazardSlot& slot;
    const Record* rec;
  };
  void Retire(const Record* old) REQUIRES(mu_) {
    if (old) retired_.push_back(old);
    std::erase_if(retired_, [](const Record* r) {
      if (IsHazard(r)) return false;
      delete r;
      return true;
    });
  }

  std::atomic<const Record*> p_{nullptr};
  platform::Mutex mu_;
  std::vector<const Record*> retired_ GUARDED_BY(mu_);
};

template <class T>
using CellFor = std::conditional_t<kWordSized<T>, WordCell<T>,
                                   std::conditional_t<kSeqLocked<T>, SeqCell<T>, SharedCell<T>>>;

}  // namespace internal

template <class T>
class AtomicValue {
 public:
  AtomicValue() = default;
  AtomicValue(const AtomicValue&) = delete;
  AtomicValue& operator=(const AtomicValue&) = delete;

  // The stored value, or T{} when nothing was ever stored.
  T Load() const { return cell_.Load(); }
  // (the stored value, true), or (T{}, false) when nothing was ever stored.
  std::pair<T, bool> LoadOk() const { return cell_.LoadOk(); }
  // f(the stored value, or T{}): for values kept out of line, f reads the
  // record in place, without the copy Load makes; the record stays valid
  // until f returns, so f must not keep a reference to it.
  template <class F>
  decltype(auto) With(F&& f) const {
    if constexpr (requires { cell_.With(f); }) {
      return cell_.With(f);
    } else {
      const T v = cell_.Load();
      return f(v);
    }
  }
  void Store(T v) { cell_.Store(std::move(v)); }
  // Stores v and returns the previous value (T{} when the cell was empty).
  T Swap(T v) { return cell_.Swap(std::move(v)); }
  // Replaces the value by next when it equals old (T's ==; the
  // representation for small trivially copyable types). An empty cell
  // matches old == T{}, like a cell holding the zero value.
  bool CompareAndSwap(const T& old, T next) { return cell_.CompareAndSwap(old, std::move(next)); }

 private:
  internal::CellFor<T> cell_;
};

}  // namespace vd::syncs
