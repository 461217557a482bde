// Map utilities: a map that remembers first-insertion order, and in-place
// repopulation of a map. Neither locks; callers use them under their own lock.
#pragma once

#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vd::mapx {

// A hash map that hands out its values in the order their keys were first
// set. Re-setting a key replaces its value and keeps its first position.
template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
 public:
  void Set(const K& k, V v) {
    auto [it, inserted] = m_.insert_or_assign(k, std::move(v));
    if (inserted) keys_.push_back(k);
  }
  bool Contains(const K& k) const { return m_.contains(k); }
  size_t Len() const { return keys_.size(); }

  // Calls yield with each value in key order until yield returns false.
  template <class F>
  void Values(F&& yield) const {
    for (const K& k : keys_) {
      if (!yield(m_.find(k)->second)) return;
    }
  }

 private:
  std::unordered_map<K, V, Hash> m_;
  std::vector<K> keys_;
};

// Rebuilds m in place: every value is reset to V{}, fill(m) stores the new
// entries, then every entry still equal to V{} is erased. Keys that fill sets
// again keep their storage; a key that fill sets to V{} is removed too.
template <class Map, class Fill>
void RepopulateNonzero(Map& m, Fill&& fill) {
  using V = typename Map::mapped_type;
  for (auto& kv : m) kv.second = V{};
  fill(m);
  for (auto it = m.begin(); it != m.end();) {
    if (it->second == V{}) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vd::mapx
