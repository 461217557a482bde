// Map<K, V>: a hash map under a read-write lock. The zero Map is ready for
// use; readers share the lock, writers hold it alone.
#pragma once

#include <functional>
#include <unordered_map>
#include <utility>

#include "platform/sync/mutex.h"

namespace vd::syncs {

template <class K, class V, class Hash = std::hash<K>>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // (the value, true) when k is present; (V{}, false) otherwise.
  std::pair<V, bool> Load(const K& k) const {
    platform::ReaderMutexLock lock(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return {V{}, false};
    return {it->second, true};
  }

  // The value under k and true when present. Otherwise calls init once,
  // stores and returns its result with false. init runs under the write lock
  // at most once per missing key, and must not use this Map.
  template <class Init>
  std::pair<V, bool> LoadOrInit(const K& k, Init&& init) {
    if (auto got = Load(k); got.second) return got;
    platform::WriterMutexLock lock(mu_);
    if (auto it = m_.find(k); it != m_.end()) return {it->second, true};
    V v = init();
    m_.insert_or_assign(k, v);
    return {std::move(v), false};
  }

  void Store(const K& k, V v) {
    platform::WriterMutexLock lock(mu_);
    m_.insert_or_assign(k, std::move(v));
  }
  // Removes k; an absent key is no error.
  void Delete(const K& k) {
    platform::WriterMutexLock lock(mu_);
    m_.erase(k);
  }
  // Stores v and returns the previous value, V{} when k was absent.
  V Swap(const K& k, V v) {
    platform::WriterMutexLock lock(mu_);
    auto [it, inserted] = m_.try_emplace(k);
    V old = inserted ? V{} : std::move(it->second);
    it->second = std::move(v);
    return old;
  }
  size_t Len() const {
    platform::ReaderMutexLock lock(mu_);
    return m_.size();
  }
  // Calls yield with each key, in no defined order, under the read lock,
  // until yield returns false. yield must not write to this Map.
  template <class F>
  void Keys(F&& yield) const {
    platform::ReaderMutexLock lock(mu_);
    for (const auto& kv : m_) {
      if (!yield(kv.first)) return;
    }
  }

 private:
  mutable platform::SharedMutex mu_;
  std::unordered_map<K, V, Hash> m_ GUARDED_BY(mu_);
};

}  // namespace vd::syncs
