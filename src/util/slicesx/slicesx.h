// Utilities over lists (std::vector). Where a list may be absent, as opposed
// to present and empty, it is a std::optional<std::vector<T>>, the form the
// data model uses for absent lists.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "util/rands/rands.h"

namespace vd::slicesx {

// Permutes s in place (Fisher-Yates from the last index down), drawing from
// the process-wide pseudo-random source.
template <class T>
void Shuffle(std::vector<T>& s) {
  for (size_t i = s.size(); i > 1; --i) {
    const size_t j = static_cast<size_t>(rands::Uint64N(i));
    using std::swap;
    swap(s[i - 1], s[j]);
  }
}

// The elements for which pred holds and the others, each in input order.
template <class T, class Pred>
std::pair<std::vector<T>, std::vector<T>> Partition(const std::vector<T>& s, Pred pred) {
  std::pair<std::vector<T>, std::vector<T>> out;
  for (const T& e : s) (pred(e) ? out.first : out.second).push_back(e);
  return out;
}

// Appends to dst, in order, the elements of src for which pred holds.
template <class T, class Pred>
std::vector<T> Filter(std::vector<T> dst, const std::vector<T>& src, Pred pred) {
  for (const T& e : src) {
    if (pred(e)) dst.push_back(e);
  }
  return dst;
}

// Appends the elements of src that differ from the zero value T{}.
template <class T>
std::vector<T> AppendNonzero(std::vector<T> dst, const std::vector<T>& src) {
  for (const T& e : src) {
    if (!(e == T{})) dst.push_back(e);
  }
  return dst;
}

// Equal lengths, equal elements at every index, and both absent or both
// present (an absent list differs from an empty one).
template <class T>
bool EqualSameNil(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || *a == *b;
}

// a[0], b[0], a[1], b[1], ... until the shorter runs out, then the rest of a,
// then the rest of b. Absent when both are absent.
template <class T>
std::optional<std::vector<T>> Interleave(const std::optional<std::vector<T>>& a,
                                         const std::optional<std::vector<T>>& b) {
  if (!a && !b) return std::nullopt;
  static const std::vector<T> kEmpty;
  const std::vector<T>& x = a ? *a : kEmpty;
  const std::vector<T>& y = b ? *b : kEmpty;
  std::vector<T> out;
  out.reserve(x.size() + y.size());
  size_t i = 0;
  for (; i < x.size() && i < y.size(); ++i) {
    out.push_back(x[i]);
    out.push_back(y[i]);
  }
  out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(i), x.end());
  out.insert(out.end(), y.begin() + static_cast<std::ptrdiff_t>(i), y.end());
  return out;
}

// The keys of a map, in the map's iteration order.
template <class Map>
std::vector<typename Map::key_type> MapKeys(const Map& m) {
  std::vector<typename Map::key_type> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(kv.first);
  return out;
}

// The values of a map, in the map's iteration order.
template <class Map>
std::vector<typename Map::mapped_type> MapValues(const Map& m) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(kv.second);
  return out;
}

}  // namespace vd::slicesx
