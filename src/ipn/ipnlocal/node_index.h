// nodeIndex: one of the node view's lookups from a key (an address, a node
// key, a name) to a node (by default its ID), in one open-addressing array
// of {key, node} entries: a map of 65,536 peers fills each index without an
// allocation per entry. An entry reads like a map's (first, second), and
// find gives end() (null) for a missing key.
//
// The key may be a short tag of the real key (its hash), the real key
// living in the node's record: then two keys may share a tag, and every
// call that matches entries takes same(node), whether that node's record
// holds the real key (the plain calls match on the tag alone).
//
// No entry ever maps to node 0 (V()): that value marks the empty slot, and
// pointing a key at it removes the key (what a rebuild does with the
// entries a node of ID 0 wrote). Not thread-safe: the view's mutex guards
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "util/flatindex/flat_index.h"
#include "veldcfg/ids.h"

namespace vd::ipnlocal {

template <class K, class Hash = std::hash<K>, class V = veldcfg::NodeID>
class nodeIndex {
 public:
  struct entry {
    K first{};
    V second{};
    bool empty() const { return second == V(); }
  };

  size_t size() const { return t_.size(); }
  static constexpr const entry* end() { return nullptr; }
  template <class Q>
  const entry* find(const Q& k) const {
    return find(k, anyNode);
  }
  template <class Q, class Same>
  const entry* find(const Q& k, Same&& same) const {
    return t_.find(hash(k), [&](const entry& e) { return e.first == k && same(e.second); });
  }
  template <class Q>
  bool contains(const Q& k) const {
    return find(k) != end();
  }
  // Points k at id, the last writer winning; false when another node held
  // k.
  template <class Q>
  bool claim(Q&& k, V id) {
    return claim(std::forward<Q>(k), id, anyNode);
  }
  template <class Q, class Same>
  bool claim(Q&& k, V id, Same&& same) {
    const uint64_t h = hash(k);
    entry* e = t_.find(h, [&](const entry& x) { return x.first == k && same(x.second); });
    if (id == V()) {
      if (!e) return true;
      t_.erase(h, [&](const entry& x) { return &x == e; }, hashOf());
      return false;
    }
    if (!e) {
      t_.insert(h, entry{K(std::forward<Q>(k)), id}, hashOf());
      return true;
    }
    const bool was_its = e->second == id;
    e->second = id;
    return was_its;
  }
  // Drops k where it still maps to id: another node may have taken it over.
  template <class Q>
  void eraseIfOwned(const Q& k, V id) {
    t_.erase(hash(k), [&](const entry& e) { return e.first == k && e.second == id; }, hashOf());
  }
  void clear() { t_.clear(); }
  // Room for n entries without growing.
  void reserve(size_t n) { t_.reserve(n, hashOf()); }
  template <class F>
  void forEach(F&& f) const {
    t_.forEach([&](const entry& e) { f(e.first, e.second); });
  }
  // Points every entry at to(node) instead, keys unchanged; to never gives
  // V().
  template <class F>
  void renumber(F&& to) {
    t_.forEachMutable([&](entry& e) { e.second = to(e.second); });
  }

 private:
  static constexpr bool anyNode(const V&) { return true; }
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
