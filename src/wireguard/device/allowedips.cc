#include "wireguard/device/allowedips.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "platform/error/error.h"

namespace vd::device {

using platform::ReaderMutexLock;
using platform::WriterMutexLock;
using platform::net::Addr;
using platform::net::Prefix;

// One node. Addresses are held as two big-endian 64-bit words (an IPv4
// address in the top half of hi), so prefix tests and the choice of a child
// are a few word operations. What a lookup reads lies in the first cache
// line of the node; the links that only changes use come after.
struct alignas(64) trieEntry {
  uint64_t hi = 0, lo = 0;  // the prefix, bits after cidr cleared (maskSelf)
  trieEntry* child[2] = {nullptr, nullptr};
  AllowedIPsPeer* peer = nullptr;  // none: an intermediate node joining two subtrees
  uint8_t cidr = 0;
  uint8_t addrLen = 4;  // 4 or 16
  // parentIndirection: which slot points at this node (0 or 1: the parent's
  // child slot; 2: a root), and the slot itself.
  uint8_t parentBitType = 2;
  trieEntry** parentBit = nullptr;
  // perPeerElem: this node's place in its peer's list.
  trieEntry* peerPrev = nullptr;
  trieEntry* peerNext = nullptr;
};
static_assert(std::is_standard_layout_v<trieEntry>);

namespace {

struct Words {
  uint64_t hi = 0, lo = 0;
};

uint64_t Load64BE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

Words WordsOf(std::span<const uint8_t> ip) {
  if (ip.size() == 4) {
    uint32_t v;
    std::memcpy(&v, ip.data(), 4);
    return {uint64_t{__builtin_bswap32(v)} << 32, 0};
  }
  return {Load64BE(ip.data()), Load64BE(ip.data() + 8)};
}

uint64_t MaskBits(int n) { return n <= 0 ? 0 : n >= 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - n); }

// The first bit after a prefix of n bits: which child an address goes to.
inline int Choose(const Words& w, int n) {
  return n < 64 ? static_cast<int>((w.hi >> (63 - n)) & 1) : static_cast<int>((w.lo >> (127 - n)) & 1);
}
inline int Choose(const trieEntry& node, const Words& w) { return Choose(w, node.cidr); }

// The number of leading bits in which the address and the node's prefix
// agree (128 when all do; for IPv4 the unused low word is zero in both).
inline int Agree(const trieEntry& node, const Words& w) {
  uint64_t x = w.hi ^ node.hi;
  if (x != 0) return std::countl_zero(x);
  uint64_t y = w.lo ^ node.lo;
  return y != 0 ? 64 + std::countl_zero(y) : 128;
}

inline bool SharesPrefix(const trieEntry& node, const Words& w) { return Agree(node, w) >= node.cidr; }

int CommonBitsWords(const Words& a, const Words& b, int len) {
  uint64_t x = a.hi ^ b.hi;
  int full = len * 8;
  if (x != 0) return std::min(full, std::countl_zero(x));
  if (len == 4) return 32;
  uint64_t y = a.lo ^ b.lo;
  return y == 0 ? 128 : 64 + std::countl_zero(y);
}

trieEntry* NewNode(AllowedIPsPeer* peer, const Words& w, int cidr, int len) {
  auto* n = new trieEntry;
  n->peer = peer;
  n->cidr = static_cast<uint8_t>(cidr);
  n->addrLen = static_cast<uint8_t>(len);
  n->hi = w.hi & MaskBits(cidr);  // maskSelf
  n->lo = w.lo & MaskBits(cidr - 64);
  return n;
}

Words WordsOfNode(const trieEntry& n) { return {n.hi, n.lo}; }

void Link(trieEntry* node, trieEntry** slot, uint8_t type) {
  node->parentBit = slot;
  node->parentBitType = type;
  *slot = node;
}

// The node whose child slot is node's parentBit.
trieEntry* ParentOf(const trieEntry& node) {
  auto* slot = reinterpret_cast<char*>(node.parentBit);
  return reinterpret_cast<trieEntry*>(slot - offsetof(trieEntry, child) - node.parentBitType * sizeof(trieEntry*));
}

void FreeTrie(trieEntry* n) {
  if (n == nullptr) return;
  FreeTrie(n->child[0]);
  FreeTrie(n->child[1]);
  delete n;
}

Prefix PrefixOfNode(const trieEntry& n) {
  uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(n.hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(n.lo >> (56 - 8 * i));
  }
  return platform::net::PrefixFrom(Addr::FromSlice(std::span<const uint8_t>(b, n.addrLen)), n.cidr);
}

}  // namespace

int commonBits(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size() || (a.size() != 4 && a.size() != 16)) platform::Fatal("Wrong size bit string");
  return CommonBitsWords(WordsOf(a), WordsOf(b), static_cast<int>(a.size()));
}

// ---- the peer's list, in insertion order ----

void AllowedIPs::AddToPeer(AllowedIPsPeer* peer, trieEntry* n) {
  n->peerNext = nullptr;
  n->peerPrev = peer->trieEntriesTail_;
  if (peer->trieEntriesTail_ != nullptr) {
    peer->trieEntriesTail_->peerNext = n;
  } else {
    peer->trieEntries_ = n;
  }
  peer->trieEntriesTail_ = n;
}

void AllowedIPs::RemoveFromPeer(AllowedIPsPeer* peer, trieEntry* n) {
  if (n->peerPrev != nullptr) {
    n->peerPrev->peerNext = n->peerNext;
  } else {
    peer->trieEntries_ = n->peerNext;
  }
  if (n->peerNext != nullptr) {
    n->peerNext->peerPrev = n->peerPrev;
  } else {
    peer->trieEntriesTail_ = n->peerPrev;
  }
  n->peerPrev = n->peerNext = nullptr;
}

AllowedIPs::AllowedIPs() {
  WriterMutexLock lock(mu);
  publishLocked();
}

AllowedIPs::~AllowedIPs() {
  WriterMutexLock lock(mu);
  FreeTrie(ipv4);
  FreeTrie(ipv6);
}

void AllowedIPs::insertLocked(const Prefix& prefix, AllowedIPsPeer* peer, std::vector<AllowedIPsPeer*>* losers) {
  if (!prefix.IsValid()) platform::Fatal("inserting unknown address type");
  const Addr& a = prefix.Address();
  const bool v4 = a.Is4();
  const int len = v4 ? 4 : 16;
  const int cidr = prefix.Bits();
  Words w = v4 ? WordsOf(a.As4()) : WordsOf(a.As16());
  trieEntry** root = v4 ? &ipv4 : &ipv6;
  routesBuilder_.Insert(prefix, peer->weak_from_this().lock());

  auto add = [&](trieEntry* n) { AddToPeer(peer, n); };

  if (*root == nullptr) {
    trieEntry* n = NewNode(peer, w, cidr, len);
    add(n);
    Link(n, root, 2);
    return;
  }

  // Placement: walk down while the nodes are shorter prefixes of the address.
  trieEntry* node = *root;
  trieEntry* parent = nullptr;
  while (node != nullptr && node->cidr <= cidr && SharesPrefix(*node, w)) {
    parent = node;
    if (parent->cidr == cidr) {  // exact match: the prefix changes peer
      if (parent->peer != nullptr) {
        RemoveFromPeer(parent->peer, parent);
        if (parent->peer != peer) losers->push_back(parent->peer);
      }
      parent->peer = peer;
      add(parent);
      return;
    }
    node = parent->child[Choose(*parent, w)];
  }

  trieEntry* fresh = NewNode(peer, w, cidr, len);
  add(fresh);
  trieEntry** slot = root;
  uint8_t type = 2;
  if (parent != nullptr) {
    type = static_cast<uint8_t>(Choose(*parent, w));
    slot = &parent->child[type];
    if (*slot == nullptr) {
      Link(fresh, slot, type);
      return;
    }
  }
  trieEntry* down = *slot;  // the node in the way
  int common = std::min(CommonBitsWords(WordsOfNode(*down), w, len), cidr);
  if (common == cidr) {
    // The new prefix covers the node in the way: it becomes its parent.
    uint8_t bit = static_cast<uint8_t>(Choose(*fresh, WordsOfNode(*down)));
    Link(down, &fresh->child[bit], bit);
    Link(fresh, slot, type);
    return;
  }
  trieEntry* inter = NewNode(nullptr, w, common, len);
  uint8_t down_bit = static_cast<uint8_t>(Choose(*inter, WordsOfNode(*down)));
  uint8_t fresh_bit = static_cast<uint8_t>(Choose(*inter, w));
  Link(down, &inter->child[down_bit], down_bit);
  Link(fresh, &inter->child[fresh_bit], fresh_bit);
  Link(inter, slot, type);
}

void AllowedIPs::removeByPeerLocked(AllowedIPsPeer* peer) {
  while (trieEntry* node = peer->trieEntries_) {
    (void)routesBuilder_.Delete(PrefixOfNode(*node));  // there: every node with a peer has its route
    RemoveFromPeer(peer, node);
    node->peer = nullptr;
    if (node->child[0] != nullptr && node->child[1] != nullptr) continue;  // stays as an intermediate node
    trieEntry* child = node->child[0] != nullptr ? node->child[0] : node->child[1];
    trieEntry** slot = node->parentBit;
    uint8_t type = node->parentBitType;
    if (child != nullptr) {
      Link(child, slot, type);
    } else {
      *slot = nullptr;
    }
    if (child != nullptr || type == 2) {
      delete node;
      continue;
    }
    // A leaf under P: when P is an intermediate node, it is left with one
    // child, which takes P's place.
    trieEntry* p = ParentOf(*node);
    delete node;
    if (p->peer != nullptr) continue;
    trieEntry* other = p->child[type ^ 1];
    Link(other, p->parentBit, p->parentBitType);
    delete p;
  }
}

void AllowedIPs::rebuildSourceTestsLocked(std::vector<AllowedIPsPeer*>& losers) {
  std::sort(losers.begin(), losers.end());
  losers.erase(std::unique(losers.begin(), losers.end()), losers.end());
  for (AllowedIPsPeer* p : losers) {
    // A peer without a test asks the table, which is already right.
    if (!p->TestAllowedIP()) continue;
    std::vector<Prefix> kept;
    for (const trieEntry* n = p->trieEntries_; n != nullptr; n = n->peerNext) kept.push_back(PrefixOfNode(*n));
    p->SetTestAllowedIP(mkIPInCIDRsTestFunc(kept));
  }
}

void AllowedIPs::Insert(const Prefix& prefix, AllowedIPsPeer* peer) {
  WriterMutexLock lock(mu);
  std::vector<AllowedIPsPeer*> losers;
  insertLocked(prefix, peer, &losers);
  rebuildSourceTestsLocked(losers);
  publishLocked();
}

void AllowedIPs::setPeerPrefixes(AllowedIPsPeer* peer, const std::vector<Prefix>& prefixes) {
  WriterMutexLock lock(mu);
  removeByPeerLocked(peer);
  std::vector<AllowedIPsPeer*> losers;
  for (const Prefix& p : prefixes) insertLocked(p, peer, &losers);
  // Under the same lock as the entries, so that no other peer's change
  // can fall between them and a test built from an older list.
  peer->SetTestAllowedIP(mkIPInCIDRsTestFunc(prefixes));
  rebuildSourceTestsLocked(losers);
  publishLocked();
}

void AllowedIPs::RemoveByPeer(AllowedIPsPeer* peer) {
  WriterMutexLock lock(mu);
  removeByPeerLocked(peer);
  publishLocked();
}

void AllowedIPs::publishLocked() {
  auto routes = std::make_shared<AllowedIPsRoutes>();
  routes->table_ = routesBuilder_.Build();
  routes->fn_ = peerByIPPacketFunc;
  routes->device_ = device;
  routes_.Store(std::move(routes));
}

PeerPtr AllowedIPsRoutes::LookupFromPacket(std::span<const uint8_t> src, std::span<const uint8_t> dst,
                                           std::span<const uint8_t> packet) const {
  if (dst.size() != 4 && dst.size() != 16) platform::Fatal("looking up unknown address type");
  if (!fn_) {
    const PeerPtr* p = Route(dst);
    return p != nullptr ? *p : nullptr;
  }
  std::optional<NoisePublicKey> key = (*fn_)(Addr::FromSlice(src), Addr::FromSlice(dst), packet);
  if (!key || device_ == nullptr) return nullptr;
  return device_->LookupPeer(*key);
}

PeerPtr AllowedIPs::LookupFromPacket(std::span<const uint8_t> src, std::span<const uint8_t> dst,
                                     std::span<const uint8_t> packet) const {
  return Routes()->LookupFromPacket(src, dst, packet);
}

bool AllowedIPs::AllowedPeerSourceIP(const AllowedIPsPeer& peer, std::span<const uint8_t> src) const {
  if (std::shared_ptr<const SourceTest> test = peer.TestAllowedIP()) return test->Allowed(src);
  if (src.size() != 4 && src.size() != 16) return false;
  const PeerPtr* p = Routes()->Route(src);
  return p != nullptr && p->get() == &peer;
}

void AllowedIPs::SetPeerByIPPacketFunc(PeerByIPPacketFunc fn, PeerLookup* dev) {
  WriterMutexLock lock(mu);
  peerByIPPacketFunc = fn ? std::make_shared<const PeerByIPPacketFunc>(std::move(fn)) : nullptr;
  device = dev;
  publishLocked();
}

std::vector<Prefix> AllowedIPs::EntriesForPeer(const AllowedIPsPeer* peer) const {
  ReaderMutexLock lock(mu);
  std::vector<Prefix> out;
  for (const trieEntry* n = peer->trieEntries_; n != nullptr; n = n->peerNext) out.push_back(PrefixOfNode(*n));
  return out;
}

std::string AllowedIPs::CheckNode(const trieEntry* n, trieEntry* const* slot, uint8_t type, int parent_cidr) {
  if (n == nullptr) return "";
  std::string where = PrefixOfNode(*n).String();
  if (n->parentBit != slot || n->parentBitType != type) return where + ": wrong parent link";
  if (n->cidr <= parent_cidr) return where + ": prefix length does not grow";
  if (n->peer == nullptr && (n->child[0] == nullptr || n->child[1] == nullptr)) {
    return where + ": intermediate node without two children";
  }
  for (int b = 0; b < 2; ++b) {
    const trieEntry* c = n->child[b];
    if (c == nullptr) continue;
    if (!SharesPrefix(*n, WordsOfNode(*c)) || Choose(*n, WordsOfNode(*c)) != b) return where + ": child misplaced";
    if (std::string e = CheckNode(c, &n->child[b], static_cast<uint8_t>(b), n->cidr); !e.empty()) return e;
  }
  if (n->peer != nullptr) {
    bool listed = false;
    for (const trieEntry* e = n->peer->trieEntries_; e != nullptr; e = e->peerNext) listed |= e == n;
    if (!listed) return where + ": not in its peer's list";
  }
  return "";
}

std::string AllowedIPs::CheckInvariants() const {
  ReaderMutexLock lock(mu);
  if (std::string e = CheckNode(ipv4, &ipv4, 2, -1); !e.empty()) return e;
  if (std::string e = CheckNode(ipv6, &ipv6, 2, -1); !e.empty()) return e;
  // The published routes: the tries' prefixes, each with its node's peer.
  const std::shared_ptr<const AllowedIPsRoutes> routes = Routes();
  size_t nodes = 0;
  std::string wrong;
  auto check = [&](auto& self, const trieEntry* n) -> void {
    if (n == nullptr || !wrong.empty()) return;
    if (n->peer != nullptr) {
      ++nodes;
      const PeerPtr* p = routes->table_.Get(PrefixOfNode(*n));
      if (p == nullptr || p->get() != n->peer) wrong = PrefixOfNode(*n).String() + ": published with another peer";
    }
    self(self, n->child[0]);
    self(self, n->child[1]);
  };
  check(check, ipv4);
  check(check, ipv6);
  if (!wrong.empty()) return wrong;
  return nodes == routes->table_.Size() ? "" : "the published routes hold prefixes the tries do not";
}

// ---- source tests ----

namespace {

struct PrefixWords {
  Words w;
  uint64_t mhi, mlo;
  size_t len;
  bool Contains(std::span<const uint8_t> addr) const {
    if (addr.size() != len) return false;  // families never mix, mapped addresses included
    Words a = WordsOf(addr);
    return ((a.hi ^ w.hi) & mhi) == 0 && ((a.lo ^ w.lo) & mlo) == 0;
  }
};

PrefixWords ToWords(const Prefix& p) {
  const Addr& a = p.Address();
  bool v4 = a.Is4();
  PrefixWords pw;
  pw.len = v4 ? 4 : 16;
  pw.w = v4 ? WordsOf(a.As4()) : WordsOf(a.As16());
  pw.mhi = MaskBits(p.Bits());
  pw.mlo = MaskBits(p.Bits() - 64);
  return pw;
}

class NoneAllowed final : public SourceTest {
 public:
  bool Allowed(std::span<const uint8_t>) const override { return false; }
};

// Up to four prefixes, tried in list order.
class LinearTest final : public SourceTest {
 public:
  explicit LinearTest(const std::vector<Prefix>& prefixes) {
    for (const Prefix& p : prefixes) prefixes_.push_back(ToWords(p));
  }
  bool Allowed(std::span<const uint8_t> addr) const override {
    for (const PrefixWords& p : prefixes_) {
      if (p.Contains(addr)) return true;
    }
    return false;
  }

 private:
  std::vector<PrefixWords> prefixes_;
};

// Five or more: a prefix table of the peer's own, which never changes once
// built and so is read without a lock.
class PrefixSetTest final : public SourceTest {
 public:
  explicit PrefixSetTest(const std::vector<Prefix>& prefixes) {
    prefixtable::PrefixSet::Builder b;
    for (const Prefix& p : prefixes) b.Add(p);
    set_ = b.Build();
  }
  bool Allowed(std::span<const uint8_t> addr) const override {
    if (addr.size() != 4 && addr.size() != 16) return false;
    return set_.Contains(Addr::FromSlice(addr));
  }

 private:
  prefixtable::PrefixSet set_;
};

}  // namespace

std::shared_ptr<const SourceTest> mkIPInCIDRsTestFunc(const std::vector<Prefix>& prefixes) {
  if (prefixes.empty()) return std::make_shared<NoneAllowed>();
  if (prefixes.size() <= 4) return std::make_shared<LinearTest>(prefixes);
  return std::make_shared<PrefixSetTest>(prefixes);
}

}  // namespace vd::device
