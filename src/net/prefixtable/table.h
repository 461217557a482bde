// Persistent longest-prefix-match tables.
//
// Table<V> maps IP prefixes to values and answers which stored prefix is the
// longest one holding an address. A Table is a value: copying one is cheap
// (two counted references), and Insert and Delete return a new version that
// shares every untouched part with the old one. A version never changes once
// made, so any number of threads may read one while others make new versions;
// reads take no lock and allocate nothing.
//
// Many changes at once go through a Builder, which changes the nodes it has
// already copied in place and so copies each touched node once per batch,
// not once per change. Build() returns the version as it stands; the builder
// may go on changing, without touching the versions it returned.
//
// Prefixes are stored masked (host bits cleared); an IPv4 prefix never holds
// an IPv6 address (an IPv4-mapped one included) nor the reverse, and an
// address with a zone is held by no prefix, as Prefix::Contains says. The
// invalid prefix is ignored by every operation.
//
// PrefixSet is a Table without values.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "net/prefixtable/node.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"

namespace vd::prefixtable {

using platform::net::Addr;
using platform::net::Prefix;

namespace internal {
inline Key KeyOf(const Addr& a) {
  if (a.Is4()) return Key{(a.Lo() & 0xffffffffu) << 32, 0};
  return Key{a.Hi(), a.Lo()};
}
Prefix PrefixOfKey(const Key& k, int bits, bool v4);
}  // namespace internal

template <class V>
class Table {
 public:
  class Builder;

  Table() = default;

  // The value of the longest prefix holding a; nullptr when none does. The
  // pointer stays valid as long as this version (or a copy of it) lives.
  const V* Lookup(const Addr& a) const {
    const internal::Node<V>* root = RootFor(a);
    return root ? internal::Trie<V>::Lookup(root, internal::KeyOf(a), nullptr) : nullptr;
  }
  // The longest prefix holding a and its value.
  std::optional<std::pair<Prefix, const V*>> LookupPrefix(const Addr& a) const {
    const internal::Node<V>* root = RootFor(a);
    if (!root) return std::nullopt;
    int bits = 0;
    const V* v = internal::Trie<V>::Lookup(root, internal::KeyOf(a), &bits);
    if (!v) return std::nullopt;
    return std::make_pair(*a.WithZone("").PrefixOf(bits), v);
  }
  bool Contains(const Addr& a) const { return Lookup(a) != nullptr; }

  // The value stored for exactly p (after masking).
  const V* Get(const Prefix& p) const {
    if (!p.IsValid()) return nullptr;
    const Prefix m = p.Masked();
    const auto& root = roots_[Family(m)];
    return root ? internal::Trie<V>::Get(root.node(), internal::KeyOf(m.Address()), m.Bits()) : nullptr;
  }
  bool Has(const Prefix& p) const { return Get(p) != nullptr; }

  Table Insert(const Prefix& p, V v) const;
  Table Delete(const Prefix& p) const;

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // Calls f(prefix, value) for every entry, IPv4 before IPv6; the order
  // within a family depends only on the contents.
  template <class F>
  void ForEach(F f) const {
    for (int fam = 0; fam < 2; ++fam) {
      if (!roots_[fam]) continue;
      const bool v4 = fam == 0;
      auto visit = [&](const internal::Key& k, int bits, const V& v) { f(internal::PrefixOfKey(k, bits, v4), v); };
      internal::Trie<V>::Walk(roots_[fam].node(), 0, internal::Key{}, visit);
    }
  }
  std::vector<Prefix> Prefixes() const {
    std::vector<Prefix> out;
    out.reserve(size_);
    ForEach([&](const Prefix& p, const V&) { out.push_back(p); });
    return out;
  }

  // Same prefixes with values that eq (default ==) finds equal. Versions
  // that share their roots compare equal without a walk.
  template <class Eq = std::equal_to<V>>
  bool Equal(const Table& o, Eq eq = Eq()) const {
    if (roots_[0] == o.roots_[0] && roots_[1] == o.roots_[1]) return true;
    if (size_ != o.size_) return false;
    bool same = true;
    ForEach([&](const Prefix& p, const V& v) {
      if (!same) return;
      const V* w = o.Get(p);
      same = w && eq(v, *w);
    });
    return same;
  }

 private:
  friend class Builder;
  static int Family(const Prefix& p) { return p.Address().Is4() ? 0 : 1; }
  const internal::Node<V>* RootFor(const Addr& a) const {
    if (a.HasZone() || !a.IsValid()) return nullptr;
    const auto& r = roots_[a.Is4() ? 0 : 1];
    return r ? r.node() : nullptr;
  }

  internal::Ref<V> roots_[2];  // IPv4, IPv6
  size_t size_ = 0;
};

template <class V>
class Table<V>::Builder {
 public:
  Builder() = default;
  // Starts from a version; the version itself is never changed.
  explicit Builder(const Table& from) : t_(from) {}

  // Inserts or replaces the value of p (masked).
  void Insert(const Prefix& p, V v) {
    if (!p.IsValid()) return;
    const Prefix m = p.Masked();
    auto& root = t_.roots_[Family(m)];
    if (!root) root = internal::NewNode<V>();
    if (internal::Trie<V>::Insert(root, 0, internal::KeyOf(m.Address()), m.Bits(), std::move(v))) ++t_.size_;
  }
  // Removes p (masked); true when it was there.
  bool Delete(const Prefix& p) {
    if (!t_.Has(p)) return false;
    const Prefix m = p.Masked();
    auto& root = t_.roots_[Family(m)];
    internal::Trie<V>::Delete(root, 0, internal::KeyOf(m.Address()), m.Bits());
    if (root.node()->Empty()) root = internal::Ref<V>();
    --t_.size_;
    return true;
  }

  // The table as it stands. Later changes copy what they touch.
  Table Build() const { return t_; }
  // Reads of the table as it stands.
  const Table& View() const { return t_; }

 private:
  Table t_;
};

template <class V>
Table<V> Table<V>::Insert(const Prefix& p, V v) const {
  Builder b(*this);
  b.Insert(p, std::move(v));
  return b.Build();
}

template <class V>
Table<V> Table<V>::Delete(const Prefix& p) const {
  Builder b(*this);
  b.Delete(p);
  return b.Build();
}

struct NoValue {
  friend bool operator==(const NoValue&, const NoValue&) = default;
};

// A persistent set of prefixes with longest-prefix membership.
class PrefixSet {
 public:
  class Builder {
   public:
    Builder() = default;
    explicit Builder(const PrefixSet& from) : b_(from.t_) {}
    void Add(const Prefix& p) { b_.Insert(p, NoValue{}); }
    bool Remove(const Prefix& p) { return b_.Delete(p); }
    bool Has(const Prefix& p) const { return b_.View().Has(p); }
    size_t Size() const { return b_.View().Size(); }
    PrefixSet Build() const { return PrefixSet(b_.Build()); }

   private:
    Table<NoValue>::Builder b_;
  };

  PrefixSet() = default;
  // Whether some prefix of the set holds a.
  bool Contains(const Addr& a) const { return t_.Contains(a); }
  // Whether exactly p (masked) is in the set.
  bool Has(const Prefix& p) const { return t_.Has(p); }
  PrefixSet Add(const Prefix& p) const { return PrefixSet(t_.Insert(p, NoValue{})); }
  PrefixSet Remove(const Prefix& p) const { return PrefixSet(t_.Delete(p)); }
  size_t Size() const { return t_.Size(); }
  bool Empty() const { return t_.Empty(); }
  std::vector<Prefix> Prefixes() const { return t_.Prefixes(); }
  bool Equal(const PrefixSet& o) const { return t_.Equal(o.t_); }

 private:
  explicit PrefixSet(Table<NoValue> t) : t_(std::move(t)) {}
  Table<NoValue> t_;
};

}  // namespace vd::prefixtable
