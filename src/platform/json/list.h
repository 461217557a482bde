// Nil-able lists and maps for records.
//
// A record's list or map member has three states that stay apart through
// decode, Clone, equality and encode: nil (absent; JSON null, the default),
// present but empty ([] / {}), and present with elements. List<T> and Map<K,V>
// hold that state next to a std::vector / std::map:
//
//   List<std::string> tags;             // nil: encodes as null
//   tags = List<std::string>::Empty();  // present, empty: encodes as []
//   tags.push_back("x");                // any insertion makes a nil list present
//   tags.clear();                       // still present (empty), like s[:0]
//   tags.SetNil();                      // back to nil
//
// `List<T>{}` and `List<T>()` are nil; `List<T>{a, b}` and `List<T>(vec)` are
// present. Equality compares presence too: a nil list differs from an empty one
// (a record can declare its own equality where it wants them equal).
// List<uint8_t> (alias Bytes) is a byte string, encoded as base64 text.
// Map keeps its keys ordered by the key type's operator< (lookups need it); the
// JSON writer orders members by the keys' text form, whatever that order is.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

namespace vd::platform::json {

template <class T>
class List {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  List() = default;
  List(std::initializer_list<T> init) : v_(init), nil_(false) {}
  explicit List(std::vector<T> v) : v_(std::move(v)), nil_(false) {}
  template <class It>
  List(It first, It last) : v_(first, last), nil_(false) {}

  // A present, empty list.
  static List Empty() {
    List l;
    l.nil_ = false;
    return l;
  }

  bool IsNil() const { return nil_; }
  void SetNil() {
    v_.clear();
    nil_ = true;
  }
  // Marks the list present (keeping its elements).
  void SetPresent() { nil_ = false; }

  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  const T& operator[](size_t i) const { return v_[i]; }
  T& operator[](size_t i) { return v_[i]; }
  const T& at(size_t i) const { return v_.at(i); }
  T& at(size_t i) { return v_.at(i); }
  const T& front() const { return v_.front(); }
  const T& back() const { return v_.back(); }
  T& front() { return v_.front(); }
  T& back() { return v_.back(); }
  const T* data() const { return v_.data(); }
  T* data() { return v_.data(); }
  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }

  void push_back(const T& x) { nil_ = false, v_.push_back(x); }
  void push_back(T&& x) { nil_ = false, v_.push_back(std::move(x)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    nil_ = false;
    return v_.emplace_back(std::forward<A>(a)...);
  }
  template <class... A>
  iterator insert(const_iterator pos, A&&... a) {
    nil_ = false;
    return v_.insert(pos, std::forward<A>(a)...);
  }
  iterator erase(const_iterator pos) { return v_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return v_.erase(first, last); }
  void pop_back() { v_.pop_back(); }
  void reserve(size_t n) { v_.reserve(n); }
  void resize(size_t n) { nil_ = false, v_.resize(n); }
  // Drops the elements; a present list stays present.
  void clear() { v_.clear(); }

  // The elements as a vector (read-only, or mutable, which marks the list present).
  const std::vector<T>& vec() const { return v_; }
  std::vector<T>& mutable_vec() {
    nil_ = false;
    return v_;
  }

  friend bool operator==(const List& a, const List& b) { return a.nil_ == b.nil_ && a.v_ == b.v_; }

 private:
  std::vector<T> v_;
  bool nil_ = true;
};

// A byte string (Go's []byte): base64 text in JSON, null when nil.
using Bytes = List<uint8_t>;

template <class K, class V>
class Map {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = typename std::map<K, V>::value_type;
  using iterator = typename std::map<K, V>::iterator;
  using const_iterator = typename std::map<K, V>::const_iterator;

  Map() = default;
  Map(std::initializer_list<value_type> init) : m_(init), nil_(false) {}
  explicit Map(std::map<K, V> m) : m_(std::move(m)), nil_(false) {}

  static Map Empty() {
    Map m;
    m.nil_ = false;
    return m;
  }

  bool IsNil() const { return nil_; }
  void SetNil() {
    m_.clear();
    nil_ = true;
  }
  void SetPresent() { nil_ = false; }

  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  V& operator[](const K& k) {
    nil_ = false;
    return m_[k];
  }
  const V& at(const K& k) const { return m_.at(k); }
  V& at(const K& k) { return m_.at(k); }
  const_iterator find(const K& k) const { return m_.find(k); }
  iterator find(const K& k) { return m_.find(k); }
  bool contains(const K& k) const { return m_.find(k) != m_.end(); }
  size_t count(const K& k) const { return m_.count(k); }
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) {
    nil_ = false;
    return m_.emplace(std::forward<A>(a)...);
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& k, M&& v) {
    nil_ = false;
    return m_.insert_or_assign(k, std::forward<M>(v));
  }
  size_t erase(const K& k) { return m_.erase(k); }
  iterator erase(const_iterator it) { return m_.erase(it); }
  void clear() { m_.clear(); }
  iterator begin() { return m_.begin(); }
  iterator end() { return m_.end(); }
  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }

  const std::map<K, V>& map() const { return m_; }
  std::map<K, V>& mutable_map() {
    nil_ = false;
    return m_;
  }

  friend bool operator==(const Map& a, const Map& b) { return a.nil_ == b.nil_ && a.m_ == b.m_; }

 private:
  std::map<K, V> m_;
  bool nil_ = true;
};

}  // namespace vd::platform::json
