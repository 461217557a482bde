// flatIndex: an open-addressing hash table of small slots kept in one
// array (linear probing, deletion by backward shift, so no tombstones),
// for indexes of records: each entry is a few bytes pointing at a record the
// owner keeps, instead of a node allocation per entry.
//
// The table does not know its keys: every call names the key's hash, and
// the calls that move entries (insert, erase, rehash) take hashOf(slot),
// the hash of the key a slot was inserted under, so that an entry's key
// may live in the record it points at. A slot type S is default
// constructible as the empty slot and tells it with S::empty().
//
// Not thread-safe: the owner's lock guards it. Grows at 3/4 full; only the
// owner's rehash or clear makes it smaller (a map that shrinks usually grows again).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vd::flatindex {

template <class S>
class flatIndex {
 public:
  size_t size() const { return used_; }
  size_t capacity() const { return slots_.size(); }

  // The first slot of h's chain for which match(slot) holds; null if none.
  template <class Match>
  S* find(uint64_t h, Match&& match) {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(h);; i = next(i)) {
      S& s = slots_[i];
      if (s.empty()) return nullptr;
      if (match(s)) return &s;
    }
  }
  template <class Match>
  const S* find(uint64_t h, Match&& match) const {
    return const_cast<flatIndex*>(this)->find(h, std::forward<Match>(match));
  }
  // Calls f on each slot of h's chain (other keys' slots too) until f
  // returns false.
  template <class F>
  void forChain(uint64_t h, F&& f) const {
    if (slots_.empty()) return;
    for (size_t i = home(h); !slots_[i].empty(); i = next(i)) {
      if (!f(slots_[i])) return;
    }
  }
  // Calls f on every slot in use.
  template <class F>
  void forEach(F&& f) const {
    for (const S& s : slots_) {
      if (!s.empty()) f(s);
    }
  }
  // Calls f on every slot in use; f may change what the slot points at, but
  // neither the key it was inserted under nor whether it is empty.
  template <class F>
  void forEachMutable(F&& f) {
    for (S& s : slots_) {
      if (!s.empty()) f(s);
    }
  }
  // The array itself, empty slots included: for a walk whose body the
  // caller's lock annotations must see (a callback would hide them).
  const std::vector<S>& slots() const { return slots_; }
  // Adds s (not empty) under h; duplicates are the caller's to avoid.
  template <class HashOf>
  void insert(uint64_t h, S s, HashOf&& hashOf) {
    if ((used_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 8 : slots_.size() * 2, hashOf);
    size_t i = home(h);
    while (!slots_[i].empty()) i = next(i);
    slots_[i] = std::move(s);
    ++used_;
  }
  // Removes the first slot of h's chain that match(slot) holds for; false
  // if none does.
  template <class Match, class HashOf>
  bool erase(uint64_t h, Match&& match, HashOf&& hashOf) {
    S* s = find(h, match);
    if (!s) return false;
    size_t hole = static_cast<size_t>(s - slots_.data());
    // Pull back every later slot of the run that may sit in the hole: one
    // whose home is not cyclically after the hole.
    for (size_t j = next(hole); !slots_[j].empty(); j = next(j)) {
      const size_t k = home(hashOf(slots_[j]));
      if (((j - k) & mask()) >= ((j - hole) & mask())) {
        slots_[hole] = std::move(slots_[j]);
        hole = j;
      }
    }
    slots_[hole] = S{};
    --used_;
    return true;
  }
  // Empty, its array freed.
  void clear() {
    std::vector<S>().swap(slots_);
    used_ = 0;
    shift_ = 64;
  }
  // Room for n slots in use without growing.
  template <class HashOf>
  void reserve(size_t n, HashOf&& hashOf) {
    size_t cap = 8;
    while (cap * 3 < n * 4) cap *= 2;
    if (cap > slots_.size()) rehash(cap, hashOf);
  }
  // Every slot that keep(slot) holds for, in a table of cap slots (a power
  // of two, at least 8 and above 4/3 of what is kept).
  template <class HashOf, class Keep>
  void rehash(size_t cap, HashOf&& hashOf, Keep&& keep) {
    std::vector<S> old = std::move(slots_);
    slots_.assign(cap, S{});
    shift_ = 64 - std::countr_zero(cap);
    used_ = 0;
    for (S& s : old) {
      if (s.empty() || !keep(s)) continue;
      size_t i = home(hashOf(s));
      while (!slots_[i].empty()) i = next(i);
      slots_[i] = std::move(s);
      ++used_;
    }
  }
  template <class HashOf>
  void rehash(size_t cap, HashOf&& hashOf) {
    rehash(cap, hashOf, [](const S&) { return true; });
  }

 private:
  size_t mask() const { return slots_.size() - 1; }
  // Fibonacci hashing: the top bits of the product spread keys whose low
  // bits repeat (sequential node IDs, keys hashed from their first bytes).
  size_t home(uint64_t h) const { return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> shift_); }
  size_t next(size_t i) const { return (i + 1) & mask(); }

  std::vector<S> slots_;
  size_t used_ = 0;
  int shift_ = 64;
};

}  // namespace vd::flatindex
