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
// null); a present one owns its std::vector / std::map on the heap, or (a
// list, after ShareFrom) points at a read-only vector it shares with other
// lists, counted, which its first change copies out again. Records
// held by the thousand (a network map's peers) have many list and map members
// that are usually nil, and pay 8 bytes for each instead of the container's
// 24 or 48 and a flag. A moved-from list or map is nil. reserve on a nil list
// does nothing (it stays nil and allocates nothing).
#pragma once

#include <atomic>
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
  List(std::initializer_list<T> init) : p_(own(new std::vector<T>(init))) {}
  explicit List(std::vector<T> v) : p_(own(new std::vector<T>(std::move(v)))) {}
  template <class It>
  List(It first, It last) : p_(own(new std::vector<T>(first, last))) {}
  List(const List& o) : p_(o.copyRep()) {}
  List(List&& o) noexcept : p_(std::exchange(o.p_, 0)) {}
  List& operator=(const List& o) {
    if (this == &o) return *this;
    if (!o.p_ || o.isShared() || !p_ || isShared()) {
      release(std::exchange(p_, o.copyRep()));
    } else {
      *owned() = *o.owned();
    }
    return *this;
  }
  List& operator=(List&& o) noexcept {
    if (this != &o) release(std::exchange(p_, std::exchange(o.p_, 0)));
    return *this;
  }
  ~List() { release(p_); }

  // A present, empty list.
  static List Empty() {
    List l;
    l.p_ = own(new std::vector<T>());
    return l;
  }

  // Makes this list hold o's elements in storage that the two then share:
  // o's elements move into a read-only block that lists point at with a
  // count (no copy of the elements). Either list's first change copies the
  // elements out again, and copies of a sharing list share too. A nil o
  // makes this list nil. For records held by the thousand whose two lists
  // are usually equal.
  void ShareFrom(List& o) {
    if (this == &o) return;
    if (o.p_ && !o.isShared()) {
      auto* b = new sharedBlock{{1}, std::move(*o.owned())};
      delete o.owned();
      o.p_ = reinterpret_cast<uintptr_t>(b) | kSharedBit;
    }
    release(std::exchange(p_, o.copyRep()));
  }
  // Whether the elements are in storage shared by ShareFrom (for tests and
  // memory reports).
  bool SharesStorage() const { return isShared(); }

  bool IsNil() const { return !p_; }
  void SetNil() { release(std::exchange(p_, 0)); }
  // Marks the list present (keeping its elements).
  void SetPresent() { (void)mut(); }

  size_t size() const { return p_ ? get()->size() : 0; }
  bool empty() const { return !p_ || get()->empty(); }
  const T& operator[](size_t i) const { return (*get())[i]; }
  T& operator[](size_t i) { return mut()[i]; }
  const T& at(size_t i) const { return vec().at(i); }
  T& at(size_t i) { return mutVecOrEmpty().at(i); }
  const T& front() const { return get()->front(); }
  const T& back() const { return get()->back(); }
  T& front() { return mut().front(); }
  T& back() { return mut().back(); }
  const T* data() const { return p_ ? get()->data() : nullptr; }
  T* data() { return p_ ? mut().data() : nullptr; }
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
    // vector's begin stands for it. A position in shared storage is taken
    // by its index into the list's own copy.
    if (!p_) {
      p_ = own(new std::vector<T>());
      return owned()->insert(owned()->cbegin(), std::forward<A>(a)...);
    }
    const auto i = pos - get()->cbegin();
    std::vector<T>& v = mut();
    return v.insert(v.cbegin() + i, std::forward<A>(a)...);
  }
  iterator erase(const_iterator pos) {
    const auto i = pos - get()->cbegin();
    std::vector<T>& v = mut();
    return v.erase(v.cbegin() + i);
  }
  iterator erase(const_iterator first, const_iterator last) {
    if (!p_) return mutVecOrEmpty().end();
    const auto i = first - get()->cbegin();
    const auto j = last - get()->cbegin();
    std::vector<T>& v = mut();
    return v.erase(v.cbegin() + i, v.cbegin() + j);
  }
  void pop_back() { mut().pop_back(); }
  void reserve(size_t n) {
    if (p_) mut().reserve(n);
  }
  void resize(size_t n) { mut().resize(n); }
  // Drops the elements; a present list stays present.
  void clear() {
    if (p_) mut().clear();
  }

  // The elements as a vector (read-only, or mutable, which marks the list present).
  const std::vector<T>& vec() const { return p_ ? *get() : EmptyVec(); }
  std::vector<T>& mutable_vec() { return mut(); }

  friend bool operator==(const List& a, const List& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return a.get() == b.get() || *a.get() == *b.get();
  }

 private:
  // Storage shared by ShareFrom: never changed while shared; the last list
  // to let go of it frees it.
  struct sharedBlock {
    std::atomic<uint32_t> refs;
    std::vector<T> v;
  };
  static constexpr uintptr_t kSharedBit = 1;
  static uintptr_t own(std::vector<T>* v) { return reinterpret_cast<uintptr_t>(v); }

  bool isShared() const { return (p_ & kSharedBit) != 0; }
  std::vector<T>* owned() const { return reinterpret_cast<std::vector<T>*>(p_); }
  static sharedBlock* block(uintptr_t p) { return reinterpret_cast<sharedBlock*>(p & ~kSharedBit); }
  const std::vector<T>* get() const { return isShared() ? &block(p_)->v : owned(); }

  // The representation a copy of this list gets: shared storage is shared
  // again, a list's own vector is copied.
  uintptr_t copyRep() const {
    if (!p_) return 0;
    if (isShared()) {
      block(p_)->refs.fetch_add(1, std::memory_order_relaxed);
      return p_;
    }
    return own(new std::vector<T>(*owned()));
  }
  static void release(uintptr_t p) noexcept {
    if (!p) return;
    if ((p & kSharedBit) == 0) {
      delete reinterpret_cast<std::vector<T>*>(p);
    } else if (block(p)->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete block(p);
    }
  }

  // The list's own vector, made present, and copied out of shared storage;
  // the last list of a shared block takes its elements over without a copy
  // (references to them stay valid, as they would in an owned vector).
  std::vector<T>& mut() {
    if (!p_) {
      p_ = own(new std::vector<T>());
    } else if (isShared()) {
      sharedBlock* b = block(p_);
      auto* v = b->refs.load(std::memory_order_acquire) == 1 ? new std::vector<T>(std::move(b->v))
                                                             : new std::vector<T>(b->v);
      release(std::exchange(p_, own(v)));
    }
    return *owned();
  }
  // For the mutable iterators of a nil list: an empty vector that nobody
  // changes (every change goes through mut()), so its begin and end are
  // equal and never dereferenced.
  std::vector<T>& mutVecOrEmpty() {
    if (p_) return mut();
    static std::vector<T> empty;
    return empty;
  }
  static const std::vector<T>& EmptyVec() {
    static const std::vector<T> empty;
    return empty;
  }

  // Null (nil); a vector of the list's own; or, with kSharedBit, a
  // sharedBlock.
  uintptr_t p_ = 0;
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
