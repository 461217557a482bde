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
//
// Storage: one pointer each. A nil list or map holds nothing (the pointer is
// null); a present one owns its std::vector / std::map on the heap. Records
// held by the thousand (a network map's peers) have many list and map members
// that are usually nil, and pay 8 bytes for each instead of the container's
// 24 or 48 and a flag. A moved-from list or map is nil. reserve on a nil list
// does nothing (it stays nil and allocates nothing).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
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
  List(std::initializer_list<T> init) : v_(std::make_unique<std::vector<T>>(init)) {}
  explicit List(std::vector<T> v) : v_(std::make_unique<std::vector<T>>(std::move(v))) {}
  template <class It>
  List(It first, It last) : v_(std::make_unique<std::vector<T>>(first, last)) {}
  List(const List& o) : v_(o.v_ ? std::make_unique<std::vector<T>>(*o.v_) : nullptr) {}
  List(List&&) noexcept = default;
  List& operator=(const List& o) {
    if (this == &o) return *this;
    if (!o.v_) {
      v_.reset();
    } else if (v_) {
      *v_ = *o.v_;
    } else {
      v_ = std::make_unique<std::vector<T>>(*o.v_);
    }
    return *this;
  }
  List& operator=(List&&) noexcept = default;

  // A present, empty list.
  static List Empty() {
    List l;
    l.v_ = std::make_unique<std::vector<T>>();
    return l;
  }

  bool IsNil() const { return !v_; }
  void SetNil() { v_.reset(); }
  // Marks the list present (keeping its elements).
  void SetPresent() { (void)mut(); }

  size_t size() const { return v_ ? v_->size() : 0; }
  bool empty() const { return !v_ || v_->empty(); }
  const T& operator[](size_t i) const { return (*v_)[i]; }
  T& operator[](size_t i) { return (*v_)[i]; }
  const T& at(size_t i) const { return vec().at(i); }
  T& at(size_t i) { return mutVecOrEmpty().at(i); }
  const T& front() const { return v_->front(); }
  const T& back() const { return v_->back(); }
  T& front() { return v_->front(); }
  T& back() { return v_->back(); }
  const T* data() const { return v_ ? v_->data() : nullptr; }
  T* data() { return v_ ? v_->data() : nullptr; }
  iterator begin() { return mutVecOrEmpty().begin(); }
  iterator end() { return mutVecOrEmpty().end(); }
  const_iterator begin() const { return vec().begin(); }
  const_iterator end() const { return vec().end(); }

  void push_back(const T& x) { mut().push_back(x); }
  void push_back(T&& x) { mut().push_back(std::move(x)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    return mut().emplace_back(std::forward<A>(a)...);
  }
  template <class... A>
  iterator insert(const_iterator pos, A&&... a) {
    // A nil list's only position is its (shared, empty) begin: the new
    // vector's begin stands for it.
    if (!v_) {
      v_ = std::make_unique<std::vector<T>>();
      return v_->insert(v_->cbegin(), std::forward<A>(a)...);
    }
    return v_->insert(pos, std::forward<A>(a)...);
  }
  iterator erase(const_iterator pos) { return v_->erase(pos); }
  iterator erase(const_iterator first, const_iterator last) {
    if (!v_) return mutVecOrEmpty().end();
    return v_->erase(first, last);
  }
  void pop_back() { v_->pop_back(); }
  void reserve(size_t n) {
    if (v_) v_->reserve(n);
  }
  void resize(size_t n) { mut().resize(n); }
  // Drops the elements; a present list stays present.
  void clear() {
    if (v_) v_->clear();
  }

  // The elements as a vector (read-only, or mutable, which marks the list present).
  const std::vector<T>& vec() const { return v_ ? *v_ : EmptyVec(); }
  std::vector<T>& mutable_vec() { return mut(); }

  friend bool operator==(const List& a, const List& b) {
    if (!a.v_ || !b.v_) return !a.v_ && !b.v_;
    return *a.v_ == *b.v_;
  }

 private:
  std::vector<T>& mut() {
    if (!v_) v_ = std::make_unique<std::vector<T>>();
    return *v_;
  }
  // For the mutable iterators of a nil list: an empty vector that nobody
  // changes (every change goes through mut()), so its begin and end are
  // equal and never dereferenced.
  std::vector<T>& mutVecOrEmpty() {
    if (v_) return *v_;
    static std::vector<T> empty;
    return empty;
  }
  static const std::vector<T>& EmptyVec() {
    static const std::vector<T> empty;
    return empty;
  }

  std::unique_ptr<std::vector<T>> v_;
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
  Map(std::initializer_list<value_type> init) : m_(std::make_unique<std::map<K, V>>(init)) {}
  explicit Map(std::map<K, V> m) : m_(std::make_unique<std::map<K, V>>(std::move(m))) {}
  Map(const Map& o) : m_(o.m_ ? std::make_unique<std::map<K, V>>(*o.m_) : nullptr) {}
  Map(Map&&) noexcept = default;
  Map& operator=(const Map& o) {
    if (this == &o) return *this;
    if (!o.m_) {
      m_.reset();
    } else if (m_) {
      *m_ = *o.m_;
    } else {
      m_ = std::make_unique<std::map<K, V>>(*o.m_);
    }
    return *this;
  }
  Map& operator=(Map&&) noexcept = default;

  static Map Empty() {
    Map m;
    m.m_ = std::make_unique<std::map<K, V>>();
    return m;
  }

  bool IsNil() const { return !m_; }
  void SetNil() { m_.reset(); }
  void SetPresent() { (void)mut(); }

  size_t size() const { return m_ ? m_->size() : 0; }
  bool empty() const { return !m_ || m_->empty(); }
  V& operator[](const K& k) { return mut()[k]; }
  const V& at(const K& k) const { return map().at(k); }
  V& at(const K& k) { return mutMapOrEmpty().at(k); }
  const_iterator find(const K& k) const { return map().find(k); }
  iterator find(const K& k) { return mutMapOrEmpty().find(k); }
  bool contains(const K& k) const { return m_ && m_->find(k) != m_->end(); }
  size_t count(const K& k) const { return m_ ? m_->count(k) : 0; }
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) {
    return mut().emplace(std::forward<A>(a)...);
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& k, M&& v) {
    return mut().insert_or_assign(k, std::forward<M>(v));
  }
  size_t erase(const K& k) { return m_ ? m_->erase(k) : 0; }
  iterator erase(const_iterator it) { return m_->erase(it); }
  void clear() {
    if (m_) m_->clear();
  }
  iterator begin() { return mutMapOrEmpty().begin(); }
  iterator end() { return mutMapOrEmpty().end(); }
  const_iterator begin() const { return map().begin(); }
  const_iterator end() const { return map().end(); }

  const std::map<K, V>& map() const { return m_ ? *m_ : EmptyMap(); }
  std::map<K, V>& mutable_map() { return mut(); }

  friend bool operator==(const Map& a, const Map& b) {
    if (!a.m_ || !b.m_) return !a.m_ && !b.m_;
    return *a.m_ == *b.m_;
  }

 private:
  std::map<K, V>& mut() {
    if (!m_) m_ = std::make_unique<std::map<K, V>>();
    return *m_;
  }
  // For the mutable iterators and lookups of a nil map: an empty map that
  // nobody changes (every change goes through mut()).
  std::map<K, V>& mutMapOrEmpty() {
    if (m_) return *m_;
    static std::map<K, V> empty;
    return empty;
  }
  static const std::map<K, V>& EmptyMap() {
    static const std::map<K, V> empty;
    return empty;
  }

  std::unique_ptr<std::map<K, V>> m_;
};

}  // namespace vd::platform::json
