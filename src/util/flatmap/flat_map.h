// flatMap: a map kept as one vector of (key, value) pairs sorted by key, for
// tables of many small entries that are looked up far more often than
// changed (a network map's peers by node ID): the entries themselves, 24
// bytes for an ID and a record view, instead of a tree node of 64 each.
//
// It reads like std::map (find, contains, at, operator[], insert_or_assign,
// erase, ordered iteration with structured bindings). A single insertion or
// erasure moves the entries after it, so bulk changes go through Build
// (any order, the last of a key winning) and Merge (a batch of upserts and
// erasures, in one pass when it inserts or erases many). Iterators and
// references are invalidated by every insertion and erasure, as a vector's
// are.
//
// Not thread-safe: the owner's lock guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vd::flatmap {

template <class K, class V>
class flatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  flatMap() = default;

  // The map of entries, given in any order; of equal keys the last one
  // stays.
  static flatMap Build(std::vector<value_type> entries) {
    flatMap m;
    m.v_ = std::move(entries);
    m.sortUnique();
    return m;
  }

  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }

  iterator find(const K& k) {
    auto it = lower(k);
    return it != v_.end() && !(k < it->first) ? it : v_.end();
  }
  const_iterator find(const K& k) const { return const_cast<flatMap*>(this)->find(k); }
  bool contains(const K& k) const { return find(k) != end(); }
  const V& at(const K& k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("flatMap::at");
    return it->second;
  }
  V& operator[](const K& k) {
    auto it = lower(k);
    if (it == v_.end() || k < it->first) it = v_.insert(it, value_type(k, V{}));
    return it->second;
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& k, M&& value) {
    auto it = lower(k);
    if (it != v_.end() && !(k < it->first)) {
      it->second = std::forward<M>(value);
      return {it, false};
    }
    return {v_.insert(it, value_type(k, std::forward<M>(value))), true};
  }
  size_t erase(const K& k) {
    auto it = find(k);
    if (it == v_.end()) return 0;
    v_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return v_.erase(it); }
  void clear() { std::vector<value_type>().swap(v_); }

  // Drops the keys in gone, then upserts the entries of changed (the last
  // of a key winning). A few changes, or changes of present keys only, are
  // made in place (a lookup each; an insertion or erasure moves the entries
  // after it); more go in one pass over the map.
  void Merge(const std::vector<K>& gone, std::vector<value_type> changed) {
    if (gone.empty() && changed.empty()) return;
    const bool present_only = gone.empty() && std::all_of(changed.begin(), changed.end(), [&](const value_type& e) {
                                return find(e.first) != v_.end();
                              });
    if (present_only || gone.size() + changed.size() <= kFewChanges) {
      for (const K& k : gone) erase(k);
      for (auto& [k, value] : changed) insert_or_assign(k, std::move(value));
      return;
    }
    std::vector<K> drop = gone;
    std::sort(drop.begin(), drop.end());
    flatMap upserts = Build(std::move(changed));
    std::vector<value_type> out;
    out.reserve(v_.size() + upserts.size());
    auto d = drop.begin();
    auto u = upserts.v_.begin();
    for (auto& e : v_) {
      for (; u != upserts.v_.end() && u->first < e.first; ++u) out.push_back(std::move(*u));
      if (u != upserts.v_.end() && !(e.first < u->first)) {
        out.push_back(std::move(*u++));
        continue;
      }
      while (d != drop.end() && *d < e.first) ++d;
      if (d != drop.end() && !(e.first < *d)) continue;
      out.push_back(std::move(e));
    }
    for (; u != upserts.v_.end(); ++u) out.push_back(std::move(*u));
    out.shrink_to_fit();
    v_ = std::move(out);
  }

  friend bool operator==(const flatMap& a, const flatMap& b) { return a.v_ == b.v_; }

 private:
  static constexpr size_t kFewChanges = 16;

  iterator lower(const K& k) {
    return std::lower_bound(v_.begin(), v_.end(), k, [](const value_type& e, const K& key) { return e.first < key; });
  }
  void sortUnique() {
    std::stable_sort(v_.begin(), v_.end(), [](const value_type& a, const value_type& b) { return a.first < b.first; });
    // Of a run of equal keys, the last (the latest given) stays.
    auto out = v_.begin();
    for (auto it = v_.begin(); it != v_.end();) {
      auto last = it;
      while (std::next(last) != v_.end() && !(it->first < std::next(last)->first)) ++last;
      if (out != last) *out = std::move(*last);
      ++out;
      it = std::next(last);
    }
    v_.erase(out, v_.end());
    v_.shrink_to_fit();
  }

  std::vector<value_type> v_;
};

}  // namespace vd::flatmap
