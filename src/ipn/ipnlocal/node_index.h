// nodeIndex: one of the node view's lookups from a key (an address, a node
// key, a name) to a node ID, in one open-addressing array of {key, ID}
// entries: a map of 65,536 peers fills each index without an allocation
// per entry. An entry reads like a map's (first, second), and find gives
// end() (null) for a missing key.
//
// No entry ever maps to node 0: that ID marks the empty slot, and pointing
// a key at it removes the key (what a rebuild does with the entries a node
// of ID 0 wrote). Not thread-safe: the view's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "util/flatindex/flat_index.h"
#include "veldcfg/ids.h"

namespace vd::ipnlocal {

template <class K, class Hash = std::hash<K>>
class nodeIndex {
 public:
  struct entry {
    K first{};
    veldcfg::NodeID second;
    bool empty() const { return second == veldcfg::NodeID(); }
  };

  size_t size() const { return t_.size(); }
  static constexpr const entry* end() { return nullptr; }
  template <class Q>
  const entry* find(const Q& k) const {
    return t_.find(hash(k), [&](const entry& e) { return e.first == k; });
  }
  template <class Q>
  bool contains(const Q& k) const {
    return find(k) != end();
  }
  // Points k at id, the last writer winning; false when another node held
  // k.
  template <class Q>
  bool claim(Q&& k, veldcfg::NodeID id) {
    const uint64_t h = hash(k);
    entry* e = t_.find(h, [&](const entry& x) { return x.first == k; });
    if (id == veldcfg::NodeID()) {
      if (!e) return true;
      t_.erase(h, [&](const entry& x) { return &x == e; }, hashOf());
      return false;
    }
    if (!e) {
      t_.insert(h, entry{K(std::forward<Q>(k)), id}, hashOf());
      return true;
    }
    const bool same = e->second == id;
    e->second = id;
    return same;
  }
  // Drops k where it still maps to id: another node may have taken it over.
  template <class Q>
  void eraseIfOwned(const Q& k, veldcfg::NodeID id) {
    t_.erase(hash(k), [&](const entry& e) { return e.first == k && e.second == id; }, hashOf());
  }
  void clear() { t_.clear(); }
  // Room for n entries without growing.
  void reserve(size_t n) { t_.reserve(n, hashOf()); }
  template <class F>
  void forEach(F&& f) const {
    t_.forEach([&](const entry& e) { f(e.first, e.second); });
  }

 private:
  template <class Q>
  static uint64_t hash(const Q& k) {
    return Hash{}(k);
  }
  static auto hashOf() {
    return [](const entry& e) { return hash(e.first); };
  }

  flatindex::flatIndex<entry> t_;
};

}  // namespace vd::ipnlocal
