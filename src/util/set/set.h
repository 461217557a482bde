// Sets: Set (an unordered set of hashable values), Slice (a set that keeps
// insertion order and indexes itself past 8 members) and HandleSet (a registry
// that files each entry under a fresh handle so it can be removed later).
//
// None of them locks: owners guard them with the lock of the structure that
// holds them. A set published through an atomic value is never changed after
// it is stored; writers build a new set and store that.
//
// Unlike a reference-typed map, these are values: copying a Set copies its
// members (Clone says so explicitly).
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace vd::set {

namespace internal {

// Element types whose members Set::Slice sorts: integers of every width and
// signedness, floating point, enumerations (by their underlying integer) and
// text (std::string, or a named text type that converts to std::string_view),
// compared bytewise. Every other type comes out in iteration order.
template <class T>
inline constexpr bool kTextLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                                  (std::is_class_v<T> && std::is_convertible_v<const T&, std::string_view>);
template <class T>
inline constexpr bool kOrdered = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_floating_point_v<T> ||
                                 std::is_enum_v<T> || kTextLike<T>;

template <class T>
bool Less(const T& a, const T& b) {
  if constexpr (kTextLike<T>) {
    return std::string_view(a) < std::string_view(b);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(a) < static_cast<std::underlying_type_t<T>>(b);
  } else {
    return a < b;
  }
}

}  // namespace internal

template <class T, class Hash = std::hash<T>>
class Set {
 public:
  using Storage = std::unordered_set<T, Hash>;
  using const_iterator = typename Storage::const_iterator;

  // A set that is not made (no storage); every reading operation treats it as
  // empty. A set literal Set<T>{} with no braces content is also not made;
  // use Of() or Make() for a made empty set.
  Set() = default;

  // A made set of the arguments, duplicates collapsed.
  template <class... Ms>
  static Set Of(Ms&&... members) {
    Set s;
    s.made_ = true;
    s.m_.reserve(sizeof...(members));
    (s.m_.insert(T(std::forward<Ms>(members))), ...);
    return s;
  }
  // A made set of the elements of list.
  template <class Range>
  static Set SetOf(const Range& list) {
    Set s;
    s.made_ = true;
    s.m_.reserve(std::size(list));
    for (const auto& e : list) s.m_.insert(e);
    return s;
  }

  // Gives the set storage when it has none; a made set is left untouched.
  void Make() { made_ = true; }
  bool IsMade() const { return made_; }

  // Inserts m. Callers make the set first; Add on a set that is not made
  // makes it.
  void Add(T m) {
    made_ = true;
    m_.insert(std::move(m));
  }
  template <class Range>
  void AddSlice(const Range& list) {
    made_ = true;
    for (const auto& e : list) m_.insert(e);
  }
  // Removes m; no effect when it is not a member.
  void Delete(const T& m) { m_.erase(m); }

  bool Contains(const T& m) const { return m_.contains(m); }
  size_t Len() const { return m_.size(); }

  // The same number of members and every member of this set in other. A set
  // that is not made equals any empty set.
  bool Equal(const Set& other) const {
    if (Len() != other.Len()) return false;
    for (const T& m : m_) {
      if (!other.Contains(m)) return false;
    }
    return true;
  }

  // A copy with its own storage; a set that is not made stays not made.
  Set Clone() const { return *this; }

  // All members in a new list: sorted ascending for the ordered element kinds
  // (see internal::kOrdered), in iteration order otherwise. Never absent.
  std::vector<T> Slice() const {
    std::vector<T> out;
    out.reserve(m_.size());
    out.insert(out.end(), m_.begin(), m_.end());
    if constexpr (internal::kOrdered<T>) {
      std::sort(out.begin(), out.end(), [](const T& a, const T& b) { return internal::Less(a, b); });
    }
    return out;
  }

  // Iteration in no defined order.
  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }

  // The JSON array of Slice(): "[]" for an empty or unmade set, never null;
  // sets of the ordered kinds have one canonical text.
  void MarshalJSON(platform::json::Writer& w) const {
    w.BeginArray();
    for (const T& m : Slice()) platform::json::Encode(w, m);
    w.EndArray();
  }
  // Replaces the set with the members of a JSON array (duplicates collapse);
  // null gives a made, empty set. On an error the set is left as it was.
  platform::Error UnmarshalJSON(const platform::json::Node& n) {
    std::vector<T> list;
    if (platform::Error err = platform::json::Unmarshal(n, list)) return err;
    Storage fresh;
    fresh.reserve(list.size());
    for (T& e : list) fresh.insert(std::move(e));
    m_ = std::move(fresh);
    made_ = true;
    return platform::Error();
  }

 private:
  Storage m_;
  bool made_ = false;
};

// A set that keeps its members in insertion order. Up to 8 members,
// membership is a linear scan; the 9th member builds a hash index that covers
// every member from then on. The zero Slice is empty and usable.
template <class T, class Hash = std::hash<T>>
class Slice {
 public:
  static constexpr size_t kIndexAbove = 8;

  template <class... Ms>
  void Add(Ms&&... members) {
    (AddOne(T(std::forward<Ms>(members))), ...);
  }
  bool Contains(const T& m) const {
    if (indexed_) return index_.contains(m);
    return std::find(slice_.begin(), slice_.end(), m) != slice_.end();
  }
  size_t Len() const { return slice_.size(); }
  // Whether the hash index has been built.
  bool Indexed() const { return indexed_; }

 private:
  void AddOne(T m) {
    if (Contains(m)) return;
    slice_.push_back(std::move(m));
    if (indexed_) {
      index_.insert(slice_.back());
    } else if (slice_.size() > kIndexAbove) {
      index_.reserve(slice_.size());
      index_.insert(slice_.begin(), slice_.end());
      indexed_ = true;
    }
  }

  std::vector<T> slice_;
  std::unordered_set<T, Hash> index_;
  bool indexed_ = false;
};

// The identity of one HandleSet entry. Handles from NewHandle never repeat in
// the process (a 64-bit counter), so no two live handles are equal; the zero
// Handle is never produced by NewHandle.
class Handle {
 public:
  constexpr Handle() = default;
  static Handle NewHandle() {
    static std::atomic<uint64_t> next{1};
    return Handle(next.fetch_add(1, std::memory_order_relaxed));
  }
  constexpr bool IsZero() const { return v_ == 0; }
  friend constexpr bool operator==(Handle, Handle) = default;
  struct Hash {
    size_t operator()(Handle h) const { return std::hash<uint64_t>()(h.v_); }
  };

 private:
  constexpr explicit Handle(uint64_t v) : v_(v) {}
  uint64_t v_ = 0;
};

inline Handle NewHandle() { return Handle::NewHandle(); }

// A registry of entries filed under fresh handles. Adding the same value
// twice files it twice. Owners walk it to call every entry, in no defined
// order (registration order is not kept).
template <class T>
class HandleSet {
 public:
  using Storage = std::unordered_map<Handle, T, Handle::Hash>;
  using const_iterator = typename Storage::const_iterator;
  using iterator = typename Storage::iterator;

  Handle Add(T e) {
    Handle h = NewHandle();
    m_.emplace(h, std::move(e));
    return h;
  }
  // Removes the entry filed under h; no effect when there is none.
  void Delete(Handle h) { m_.erase(h); }
  size_t Len() const { return m_.size(); }

  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }
  iterator begin() { return m_.begin(); }
  iterator end() { return m_.end(); }

 private:
  Storage m_;
};

}  // namespace vd::set
