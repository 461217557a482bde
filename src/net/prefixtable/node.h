// The trie beneath Table: multibit nodes of 8 address bits each, shared
// between table versions and counted by reference.
//
// A node at depth d covers address bits [8d, 8d+8). It holds the prefixes of
// lengths 8d+1 .. 8d+8 (the root also holds /0) in a complete binary tree of
// 511 slots indexed as usual for such tries: length r within the node and the
// top r bits b of the octet give index (1 << r) | b, so /0 is 1 and the 256
// prefixes of a full octet are 256..511. Below it hang up to 256 children,
// one per octet value; a child that would hold a single prefix is kept as a
// leaf (the whole prefix and its value) instead of a chain of nodes. Present
// slots are marked in bitsets, and the values and children are kept densely
// in rank order, so an empty slot costs one bit.
//
// Nodes and leaves are immutable once a table that reaches them is
// published. An editor may change a node in place only while it holds the
// one reference to it (and so, recursively, the one path to it).
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace vd::prefixtable::internal {

// A 128-bit address as two big-endian words; IPv4 sits in the top 32 bits,
// so octet d is byte d of the address in both families.
struct Key {
  uint64_t hi = 0;
  uint64_t lo = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

inline uint8_t OctetAt(const Key& k, int d) {
  return d < 8 ? static_cast<uint8_t>(k.hi >> (56 - 8 * d)) : static_cast<uint8_t>(k.lo >> (56 - 8 * (d - 8)));
}
inline uint64_t MaskHi(int bits) { return bits <= 0 ? 0 : bits >= 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - bits); }
inline uint64_t MaskLo(int bits) { return bits <= 64 ? 0 : bits >= 128 ? ~uint64_t{0} : ~uint64_t{0} << (128 - bits); }
inline Key MaskKey(const Key& k, int bits) { return Key{k.hi & MaskHi(bits), k.lo & MaskLo(bits)}; }
inline bool KeyHasPrefix(const Key& a, const Key& p, int bits) {
  return ((a.hi ^ p.hi) & MaskHi(bits)) == 0 && ((a.lo ^ p.lo) & MaskLo(bits)) == 0;
}
// The key with octet d replaced by o and every bit after it cleared.
inline Key WithOctet(const Key& k, int d, uint8_t o) {
  Key out = MaskKey(k, 8 * d);
  if (d < 8) {
    out.hi |= static_cast<uint64_t>(o) << (56 - 8 * d);
  } else {
    out.lo |= static_cast<uint64_t>(o) << (56 - 8 * (d - 8));
  }
  return out;
}

template <int N>
struct Bitset {
  static constexpr int kWords = N / 64;
  uint64_t w[kWords] = {};

  constexpr bool Test(unsigned i) const { return (w[i >> 6] >> (i & 63)) & 1; }
  constexpr void Set(unsigned i) { w[i >> 6] |= uint64_t{1} << (i & 63); }
  void Clear(unsigned i) { w[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
  bool Empty() const {
    uint64_t any = 0;
    for (uint64_t x : w) any |= x;
    return any == 0;
  }
  int Count() const {
    int n = 0;
    for (uint64_t x : w) n += std::popcount(x);
    return n;
  }
  // The number of set bits below i.
  int Rank(unsigned i) const {
    int n = 0;
    const unsigned word = i >> 6;
    for (unsigned k = 0; k < word; ++k) n += std::popcount(w[k]);
    return n + std::popcount(w[word] & ((uint64_t{1} << (i & 63)) - 1));
  }
  // The lowest set bit, or -1.
  int First() const {
    for (int k = 0; k < kWords; ++k) {
      if (w[k]) return k * 64 + std::countr_zero(w[k]);
    }
    return -1;
  }
};

// For each octet, the slots of every prefix of the node on its path (the
// octet's /8 slot and all its ancestors): the longest prefix holding an
// octet is the highest slot present in both this mask and the node's.
struct AncestorMasks {
  Bitset<512> of[256];
  constexpr AncestorMasks() {
    for (unsigned o = 0; o < 256; ++o) {
      for (unsigned idx = 256 + o; idx != 0; idx >>= 1) of[o].Set(idx);
    }
  }
};
inline constexpr AncestorMasks kAncestorMasks{};

// The slot index of a prefix of length r (0..8) within a node whose octet
// starts with the given bits.
inline unsigned SlotIndex(int r, uint8_t octet) { return (1u << r) | (static_cast<unsigned>(octet) >> (8 - r)); }
// The length within the node and the octet (low bits clear) of a slot.
inline int SlotLength(unsigned idx) { return std::bit_width(idx) - 1; }
inline uint8_t SlotOctet(unsigned idx) {
  const int r = SlotLength(idx);
  return static_cast<uint8_t>((idx - (1u << r)) << (8 - r));
}

struct Counted {
  explicit Counted(bool leaf) : is_leaf(leaf) {}
  mutable std::atomic<uint32_t> refs{1};
  const bool is_leaf;
  uint16_t npfx = 0;  // a node's count of prefix slots in use
};

template <class V>
struct Leaf;
template <class V>
struct Node;

// One counted reference to a node or a leaf.
template <class V>
class Ref {
 public:
  Ref() = default;
  // Adopts a fresh object (its count is already 1).
  static Ref Adopt(Counted* c) {
    Ref r;
    r.p_ = c;
    return r;
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Release(); }

  explicit operator bool() const { return p_ != nullptr; }
  bool IsLeaf() const { return p_->is_leaf; }
  // Whether this is the one reference, so the object may change in place.
  bool Unique() const { return p_->refs.load(std::memory_order_acquire) == 1; }
  const Counted* get() const { return p_; }
  Node<V>* node() const { return static_cast<Node<V>*>(p_); }
  Leaf<V>* leaf() const { return static_cast<Leaf<V>*>(p_); }
  friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }

 private:
  void Release();
  Counted* p_ = nullptr;
};

template <class V>
struct Leaf : Counted {
  Leaf(Key k, int b, V v) : Counted(true), key(k), bits(b), value(std::move(v)) {}
  Key key;
  int bits;
  V value;
};

// Values of a node; nothing at all for an empty value type (prefix sets).
template <class V, bool = std::is_empty_v<V>>
struct Values {
  std::vector<V> v;
  const V& At(int i) const { return v[i]; }
  V& At(int i) { return v[i]; }
  void Insert(int i, V x) { v.insert(v.begin() + i, std::move(x)); }
  void Erase(int i) { v.erase(v.begin() + i); }
};
template <class V>
struct Values<V, true> {
  static inline V empty{};
  const V& At(int) const { return empty; }
  V& At(int) { return empty; }
  void Insert(int, V) {}
  void Erase(int) {}
};

// Laid out for lookups: what the walk down reads (the child bitset and the
// children) shares the node's first cache line; the prefix slots, read only
// on the way back up, come after.
template <class V>
struct alignas(64) Node : Counted {
  Node() : Counted(false) {}
  Node(const Node& o) : Counted(false), kids(o.kids), children(o.children), pfx(o.pfx), values(o.values) {
    npfx = o.npfx;
  }

  Bitset<256> kids;              // child slots present
  std::vector<Ref<V>> children;  // one per kids bit, in rank order
  Bitset<512> pfx;               // prefix slots present
  Values<V> values;              // one per pfx bit, in rank order

  bool HasPrefixes() const { return npfx != 0; }
  bool Empty() const { return npfx == 0 && kids.Empty(); }

  const V* PrefixValue(unsigned idx) const { return pfx.Test(idx) ? &values.At(pfx.Rank(idx)) : nullptr; }
  // Sets a prefix slot; true when it was empty.
  bool SetPrefix(unsigned idx, V v) {
    const int rank = pfx.Rank(idx);
    if (pfx.Test(idx)) {
      values.At(rank) = std::move(v);
      return false;
    }
    pfx.Set(idx);
    ++npfx;
    values.Insert(rank, std::move(v));
    return true;
  }
  void ClearPrefix(unsigned idx) {
    values.Erase(pfx.Rank(idx));
    pfx.Clear(idx);
    --npfx;
  }
  // The longest prefix slot of this node on the path of the octet, or 0.
  unsigned LongestSlot(uint8_t octet) const {
    const Bitset<512>& path = kAncestorMasks.of[octet];
    for (int k = Bitset<512>::kWords - 1; k >= 0; --k) {
      if (const uint64_t x = pfx.w[k] & path.w[k]) return static_cast<unsigned>(k * 64 + 63 - std::countl_zero(x));
    }
    return 0;
  }

  const Ref<V>* Child(uint8_t o) const { return kids.Test(o) ? &children[kids.Rank(o)] : nullptr; }
  Ref<V>* MutableChild(uint8_t o) { return kids.Test(o) ? &children[kids.Rank(o)] : nullptr; }
  void InsertChild(uint8_t o, Ref<V> c) {
    children.insert(children.begin() + kids.Rank(o), std::move(c));
    kids.Set(o);
  }
  void EraseChild(uint8_t o) {
    children.erase(children.begin() + kids.Rank(o));
    kids.Clear(o);
  }
};

template <class V>
void Ref<V>::Release() {
  if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (p_->is_leaf) {
      delete static_cast<Leaf<V>*>(p_);
    } else {
      delete static_cast<Node<V>*>(p_);
    }
  }
  p_ = nullptr;
}

template <class V>
Ref<V> NewNode() {
  return Ref<V>::Adopt(new Node<V>());
}
template <class V>
Ref<V> NewLeaf(const Key& k, int bits, V v) {
  return Ref<V>::Adopt(new Leaf<V>(k, bits, std::move(v)));
}

// Makes the node in slot exclusively owned (copying it when shared) and
// returns it for changing.
template <class V>
Node<V>* OwnNode(Ref<V>& slot) {
  if (!slot.Unique()) slot = Ref<V>::Adopt(new Node<V>(*slot.node()));
  return slot.node();
}

// The trie operations on one family's root (bit length 32 or 128). Keys
// passed in are masked to their length.
template <class V>
struct Trie {
  static const V* Get(const Node<V>* n, const Key& k, int bits) {
    for (int d = 0;; ++d) {
      const int r = bits - 8 * d;
      if (r <= 8) return n->PrefixValue(SlotIndex(r, OctetAt(k, d)));
      const Ref<V>* c = n->Child(OctetAt(k, d));
      if (!c) return nullptr;
      if (c->IsLeaf()) {
        const Leaf<V>* l = c->leaf();
        return l->bits == bits && l->key == k ? &l->value : nullptr;
      }
      n = c->node();
    }
  }

  // The value of the longest prefix holding a, and its length.
  static const V* Lookup(const Node<V>* n, const Key& a, int* matched_bits) {
    // The nodes on the path that hold prefixes, and their depths.
    const Node<V>* path[17];
    int depths[17];
    int count = 0;
    for (int depth = 0;; ++depth) {
      if (n->HasPrefixes()) {
        path[count] = n;
        depths[count++] = depth;
      }
      const Ref<V>* c = n->Child(OctetAt(a, depth));
      if (!c) break;
      if (c->IsLeaf()) {
        const Leaf<V>* l = c->leaf();
        if (KeyHasPrefix(a, l->key, l->bits)) {
          if (matched_bits) *matched_bits = l->bits;
          return &l->value;
        }
        break;
      }
      n = c->node();
    }
    // Deeper nodes hold longer prefixes: the first match walking up wins.
    for (int i = count - 1; i >= 0; --i) {
      const Node<V>* p = path[i];
      const int d = depths[i];
      if (unsigned idx = p->LongestSlot(OctetAt(a, d))) {
        if (matched_bits) *matched_bits = 8 * d + SlotLength(idx);
        return &p->values.At(p->pfx.Rank(idx));
      }
    }
    return nullptr;
  }

  // Inserts or replaces; true when the prefix is new.
  static bool Insert(Ref<V>& slot, int d, const Key& k, int bits, V v) {
    Node<V>* n = OwnNode(slot);
    const int r = bits - 8 * d;
    const uint8_t o = OctetAt(k, d);
    if (r <= 8) return n->SetPrefix(SlotIndex(r, o), std::move(v));
    Ref<V>* c = n->MutableChild(o);
    if (!c) {
      n->InsertChild(o, NewLeaf<V>(k, bits, std::move(v)));
      return true;
    }
    if (!c->IsLeaf()) return Insert(*c, d + 1, k, bits, std::move(v));
    const Leaf<V>* l = c->leaf();
    if (l->bits == bits && l->key == k) {
      *c = NewLeaf<V>(k, bits, std::move(v));
      return false;
    }
    // Two prefixes share this slot now: push both one level down.
    Ref<V> down = NewNode<V>();
    Insert(down, d + 1, l->key, l->bits, l->value);
    Insert(down, d + 1, k, bits, std::move(v));
    *c = std::move(down);
    return true;
  }

  // Removes a prefix known to be present.
  static void Delete(Ref<V>& slot, int d, const Key& k, int bits) {
    Node<V>* n = OwnNode(slot);
    const int r = bits - 8 * d;
    const uint8_t o = OctetAt(k, d);
    if (r <= 8) {
      n->ClearPrefix(SlotIndex(r, o));
      return;
    }
    Ref<V>* c = n->MutableChild(o);
    if (c->IsLeaf()) {
      n->EraseChild(o);
      return;
    }
    Delete(*c, d + 1, k, bits);
    Collapse(n, d, o, k);
  }

  // After a deletion below slot o of node n (depth d): an emptied child goes,
  // and a child left with one prefix becomes a leaf again (every prefix in a
  // child is longer than those of n, as a leaf in n must be).
  static void Collapse(Node<V>* n, int d, uint8_t o, const Key& path) {
    Ref<V>* c = n->MutableChild(o);
    const Node<V>* cn = c->node();
    if (cn->Empty()) {
      n->EraseChild(o);
      return;
    }
    const int pc = cn->npfx, kc = cn->kids.Count();
    if (pc == 1 && kc == 0) {
      const unsigned idx = static_cast<unsigned>(cn->pfx.First());
      const Key key = WithOctet(path, d + 1, SlotOctet(idx));
      const int bits = 8 * (d + 1) + SlotLength(idx);
      *c = NewLeaf<V>(MaskKey(key, bits), bits, cn->values.At(0));
    } else if (pc == 0 && kc == 1 && cn->children[0].IsLeaf()) {
      Ref<V> leaf = cn->children[0];
      *c = std::move(leaf);
    }
  }

  // Calls f(key, bits, value) for every prefix under n, path giving the
  // octets above depth d.
  template <class F>
  static void Walk(const Node<V>* n, int d, const Key& path, F& f) {
    for (unsigned idx = 1; idx < 512; ++idx) {
      if (!n->pfx.Test(idx)) continue;
      const int bits = 8 * d + SlotLength(idx);
      f(MaskKey(WithOctet(path, d, SlotOctet(idx)), bits), bits, n->values.At(n->pfx.Rank(idx)));
    }
    for (unsigned o = 0; o < 256; ++o) {
      const Ref<V>* c = n->Child(static_cast<uint8_t>(o));
      if (!c) continue;
      if (c->IsLeaf()) {
        f(c->leaf()->key, c->leaf()->bits, c->leaf()->value);
      } else {
        Walk(c->node(), d + 1, WithOctet(path, d, static_cast<uint8_t>(o)), f);
      }
    }
  }
};

}  // namespace vd::prefixtable::internal
