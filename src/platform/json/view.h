// Read-only views of record fields: what a record's View accessors return.
//
// ListView and MapView are the minimal read-only list and map views the
// records need (length, element or lookup, iteration, a deep copy out, and
// the JSON of the underlying value, null when nil).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/json/codec.h"

namespace vd::platform::json {

template <class T>
decltype(auto) ViewOf(const T& v);

// A read-only view of a List: length, elements, iteration; At hands elements
// out as their own views (records as their View). Its JSON is the list's.
template <class T>
class ListView {
 public:
  ListView() = default;
  explicit ListView(const List<T>* l) : l_(l) {}

  bool IsNil() const { return !l_ || l_->IsNil(); }
  size_t size() const { return l_ ? l_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](size_t i) const { return (*l_)[i]; }
  decltype(auto) At(size_t i) const { return ViewOf((*l_)[i]); }
  typename List<T>::const_iterator begin() const { return l_ ? l_->begin() : Empty().begin(); }
  typename List<T>::const_iterator end() const { return l_ ? l_->end() : Empty().end(); }
  // A deep copy of the list.
  List<T> AsList() const { return l_ ? DeepCopy(*l_) : List<T>(); }
  void MarshalJSON(Writer& w) const { l_ ? Encode(w, *l_) : w.Null(); }

 private:
  static const List<T>& Empty() {
    static const List<T> empty;
    return empty;
  }
  const List<T>* l_ = nullptr;
};

// A read-only view of a Map: length, lookup, iteration in key order.
template <class K, class V>
class MapView {
 public:
  MapView() = default;
  explicit MapView(const Map<K, V>* m) : m_(m) {}

  bool IsNil() const { return !m_ || m_->IsNil(); }
  size_t size() const { return m_ ? m_->size() : 0; }
  bool empty() const { return size() == 0; }
  bool contains(const K& k) const { return m_ && m_->contains(k); }
  // The value under k, or nullptr.
  const V* Find(const K& k) const {
    if (!m_) return nullptr;
    auto it = m_->find(k);
    return it == m_->end() ? nullptr : &it->second;
  }
  typename Map<K, V>::const_iterator begin() const { return m_ ? m_->begin() : Empty().begin(); }
  typename Map<K, V>::const_iterator end() const { return m_ ? m_->end() : Empty().end(); }
  Map<K, V> AsMap() const { return m_ ? DeepCopy(*m_) : Map<K, V>(); }
  void MarshalJSON(Writer& w) const { m_ ? Encode(w, *m_) : w.Null(); }

 private:
  static const Map<K, V>& Empty() {
    static const Map<K, V> empty;
    return empty;
  }
  const Map<K, V>* m_ = nullptr;
};

// The read-only form of a field: records give their View (an optional or
// shared record too, invalid when empty), lists a ListView, maps a MapView,
// strings (shared ones too) a string_view, scalars a copy, anything else a const reference.
template <class T>
decltype(auto) ViewOf(const T& v) {
  if constexpr (Record<T>) {
    return typename T::View(&v);
  } else if constexpr (Record<typename detail::Pointee<T>::type>) {
    using E = typename detail::Pointee<T>::type;
    return typename E::View(v ? &*v : nullptr);
  } else if constexpr (detail::IsList<T>::value) {
    return ListView<typename T::value_type>(&v);
  } else if constexpr (detail::IsMap<T>::value) {
    return MapView<typename T::key_type, typename T::mapped_type>(&v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedString>) {
    return std::string_view(v);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, Duration>) {
    return v;
  } else {
    return (v);
  }
}

// A view that owns its own copy of rec (moved in): it can be stored in
// records and handed between threads.
template <Record T>
typename T::View NewView(T rec) {
  return typename T::View(std::make_shared<const T>(std::move(rec)));
}

}  // namespace vd::platform::json
