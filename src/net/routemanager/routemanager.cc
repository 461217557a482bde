#include "net/routemanager/routemanager.h"

#include <algorithm>
#include <array>

#include "net/vdaddr/vdaddr.h"
#include "platform/error/error.h"
#include "platform/fmt/fmt.h"

namespace vd::routemanager {

PeerRoute::PeerRoute(const key::NodePublic& key, bool jailed, const Addr& masq4, const Addr& masq6)
    : Key(key),
      attrs_(jailed || masq4.IsValid() || masq6.IsValid() ? new attrs{masq4, masq6, jailed} : nullptr) {}

// The record with the shared count in front of it (make_shared) stays
// within a 64-byte allocator block: the key and the attributes' pointer.
static_assert(sizeof(PeerRoute) <= 40);

const Addr& PeerRoute::NoAddr() {
  static const Addr none;
  return none;
}

RouteManager::V4Host RouteManager::V4Host::Of(const Addr& ip) {
  const auto b = ip.As4();
  return {(uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]};
}

Addr RouteManager::V4Host::addr() const {
  return Addr::From4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                      static_cast<uint8_t>(a)});
}

RouteManager::V6Host RouteManager::V6Host::Of(const Addr& ip) {
  const auto b = ip.As16();
  V6Host h;
  for (int i = 0; i < 8; ++i) {
    h.hi = (h.hi << 8) | b[i];
    h.lo = (h.lo << 8) | b[8 + i];
  }
  return h;
}

Addr RouteManager::V6Host::addr() const {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return Addr::From16(b);
}

namespace {

const Prefix& AllV4() {
  static const Prefix p = platform::net::MustParsePrefix("0.0.0.0/0");
  return p;
}
const Prefix& AllV6() {
  static const Prefix p = platform::net::MustParsePrefix("::/0");
  return p;
}
bool IsExitRoute(const Prefix& p) { return p == AllV4() || p == AllV6(); }

bool PrefixLess(const Prefix& a, const Prefix& b) {
  if (auto c = a.Address() <=> b.Address(); c != 0) return c < 0;
  return a.Bits() < b.Bits();
}

[[noreturn]] void FinishedMutation() { platform::Fatal("routemanager: use of finished Mutation"); }

// Applies presence changes to a prefix set, remembering whether any did.
struct SetEditor {
  OSRouteSet::Builder b;
  bool changed = false;
  explicit SetEditor(const OSRouteSet& from) : b(from) {}
  void Set(const Prefix& p, bool present) {
    if (b.Has(p) == present) return;
    if (present) {
      b.Add(p);
    } else {
      b.Remove(p);
    }
    changed = true;
  }
};

}  // namespace

// Mutation

void Mutation::CheckOpen() const {
  if (finished_) FinishedMutation();
}

namespace {

// Only a node that can be reached at all contributes prefixes.
bool usable(const veldcfg::Node& n) {
  return !n.Expired && (!n.DiscoKey.IsZero() || n.HomeDERP != 0 || n.rare->IsWireGuardOnly);
}

}  // namespace

// Every field UpsertPeer reads, and nothing else.
bool SameRouteInputs(const veldcfg::Node& a, const veldcfg::Node& b) {
  if (a.ID != b.ID || a.Key != b.Key || a.rare->IsJailed != b.rare->IsJailed ||
      a.rare->SelfNodeV4MasqAddrForThisPeer != b.rare->SelfNodeV4MasqAddrForThisPeer ||
      a.rare->SelfNodeV6MasqAddrForThisPeer != b.rare->SelfNodeV6MasqAddrForThisPeer) {
    return false;
  }
  const bool reachable = usable(a);
  if (reachable != usable(b)) return false;
  return !reachable || (a.AllowedIPs == b.AllowedIPs && a.Addresses == b.Addresses);
}

void Mutation::UpsertPeer(const veldcfg::Node& n) {
  CheckOpen();
  PeerView v;
  v.ID = n.ID;
  v.Key = n.Key;
  v.Jailed = n.rare->IsJailed;
  if (n.rare->SelfNodeV4MasqAddrForThisPeer) v.MasqAddr4 = *n.rare->SelfNodeV4MasqAddrForThisPeer;
  if (n.rare->SelfNodeV6MasqAddrForThisPeer) v.MasqAddr6 = *n.rare->SelfNodeV6MasqAddrForThisPeer;
  if (usable(n)) {
    for (const Prefix& p : n.AllowedIPs) {
      const bool self = (p.IsSingleIP() && vdaddr::IsVeldrosinIP(p.Address())) ||
                        std::find(n.Addresses.begin(), n.Addresses.end(), p) != n.Addresses.end();
      (self ? v.SelfAddrs : v.Routes).push_back(p);
    }
  }
  // Prefixes are checked once, as they are staged, in place: no second
  // list per peer.
  for (std::vector<Prefix>* list : {&v.SelfAddrs, &v.Routes}) {
    size_t kept = 0;
    for (size_t i = 0; i < list->size(); ++i) {
      if (auto p = m_->Normalize((*list)[i], v.Key)) (*list)[kept++] = *p;
    }
    list->resize(kept);
  }
  ops_.emplace_back(std::move(v));
}

void Mutation::RemovePeer(NodeID id) {
  CheckOpen();
  ops_.emplace_back(id);
}

void Mutation::SetPrefs(const Prefs& p) {
  CheckOpen();
  ops_.emplace_back(p);
}

void Mutation::SetVeldnetConfig(const VeldnetConfig& c) {
  CheckOpen();
  ops_.emplace_back(c);
}

void Mutation::SetExtraAllowedIPs(std::map<NodeID, std::vector<Prefix>> extras) {
  CheckOpen();
  ops_.emplace_back(std::move(extras));
}

PeersWithRouteChanges Mutation::Commit() {
  CheckOpen();
  finished_ = true;
  uint64_t expected = gen_;
  if (!m_->tx_gen_.compare_exchange_strong(expected, gen_ + 1, std::memory_order_acq_rel)) {
    platform::Fatal("routemanager: concurrent Begin/Commit detected: caller must serialize mutations");
  }
  platform::MutexLock lock(m_->mu_);
  return m_->CommitLocked(ops_);
}

// RouteManager

RouteManager::RouteManager(logger::Logf logf) : logf_(std::move(logf)) {
  outbound_.Store(std::make_shared<const OutboundTable>());
  os_routes_.Store(std::make_shared<const OSRouteSet>());
}

std::optional<Prefix> RouteManager::Normalize(const Prefix& in, const key::NodePublic& from) const {
  if (!in.IsValid()) return std::nullopt;
  Prefix p = in;
  if (p.Address().Is4In6()) p = platform::net::PrefixFrom(p.Address().Unmap(), p.Bits());
  if (!p.IsValid()) return std::nullopt;
  if (p.Masked() != p) {
    logf_("routemanager: prefix %s from %s has non-address bits set; expected %s; skipping", p.String(),
          from.ShortString(), p.Masked().String());
    return std::nullopt;
  }
  return p;
}

std::vector<Prefix> RouteManager::NormalizeAll(const std::vector<Prefix>& in, const key::NodePublic& from) const {
  std::vector<Prefix> out;
  out.reserve(in.size());
  for (const Prefix& p : in) {
    if (auto n = Normalize(p, from)) out.push_back(*n);
  }
  return out;
}

RouteManager::Contribs RouteManager::ContribsOf(int64_t id, std::span<const Prefix> self_addrs,
                                               std::span<const Prefix> routes) const {
  Contribs c;
  c.reserve(self_addrs.size() + routes.size());
  for (const Prefix& p : self_addrs) c.emplace_back(p, kSelf);
  for (const Prefix& p : routes) c.emplace_back(p, kRoute);
  return Merged(id, std::move(c));
}

RouteManager::Contribs RouteManager::ContribsOf(int64_t id, const Peer& peer) const {
  Contribs c;
  c.reserve(peer.pfxs.size());
  peer.pfxs.forEach([&](const Prefix& p, bool self) { c.emplace_back(p, self ? kSelf : kRoute); });
  return Merged(id, std::move(c));
}

RouteManager::Contribs RouteManager::Merged(int64_t id, Contribs c) const {
  if (!c.empty()) {
    if (auto it = extras_.find(id); it != extras_.end()) {
      for (const Prefix& p : it->second) c.emplace_back(p, kExtra);
    }
  }
  // One entry per prefix, its bits OR-ed together.
  std::sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return PrefixLess(a.first, b.first); });
  size_t out = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    if (out > 0 && c[out - 1].first == c[i].first) {
      c[out - 1].second |= c[i].second;
    } else {
      c[out++] = c[i];
    }
  }
  c.resize(out);
  return c;
}

int RouteManager::Eligibility(uint8_t kind, int64_t id, const Prefix& p) const {
  if ((kind & kSelf) && !(p.Address().Is4() && cfg_.DisableIPv4)) return 1;
  if (kind & kRoute) {
    if (IsExitRoute(p)) return prefs_.ExitNodeID.v != 0 && prefs_.ExitNodeID.v == id ? 1 : 0;
    return prefs_.RouteAll ? 1 : 0;
  }
  return (kind & kExtra) ? 2 : 0;
}

RouteManager::Choice RouteManager::DesiredFor(const Prefix& p) const {
  Choice c;
  const PrefixSlot* found = ContributorsOf(p);
  if (!found) return c;
  int64_t best = 0;
  bool have = false;
  const PrefixSlot& list = *found;
  for (size_t i = 0; i < list.size(); ++i) {
    const Contributor k = list[i];
    const int e = Eligibility(k.kind, k.id, p);
    if (e == 0) continue;
    c.want_os = c.want_os || e == 1;
    if (!have || k.id < best) {
      best = k.id;
      have = true;
    }
  }
  if (have) c.route = peers_.find(best)->route;
  return c;
}

std::pair<std::vector<Prefix>, bool> RouteManager::PeerAllowedIPs(NodeID id) {
  platform::MutexLock lock(mu_);
  return PeerAllowedIPsLocked(id.v);
}

std::pair<std::vector<Prefix>, bool> RouteManager::PeerAllowedIPsLocked(int64_t id) const {
  const Peer* peer = peers_.find(id);
  if (!peer) return {{}, false};
  std::vector<Prefix> out;
  for (const auto& [p, kind] : ContribsOf(id, *peer)) {
    if (Eligibility(kind, id, p) != 0) out.push_back(p);
  }
  vdaddr::SortPrefixes(out);
  const bool found = !out.empty();
  return {std::move(out), found};
}

void RouteManager::Snapshot(int64_t id, Befores& snaps) const {
  const uint64_t h = static_cast<uint64_t>(id);
  if (snaps.by_id.find(h, [&](const Befores::slot& s) { return snaps.list[s.pos - 1].first == id; })) return;
  Before b;
  if (const Peer* peer = peers_.find(id)) {
    b.existed = true;
    b.key = peer->route->Key;
    b.pfxs = PeerAllowedIPsLocked(id).first;
  }
  snaps.list.emplace_back(id, std::move(b));
  snaps.by_id.insert(h, {static_cast<uint32_t>(snaps.list.size())},
                     [&](const Befores::slot& s) { return snaps.HashOf(s); });
}

const uint8_t* RouteManager::KindIn(const Contribs& c, const Prefix& p) {
  auto it = std::lower_bound(c.begin(), c.end(), p, [](const auto& e, const Prefix& x) { return PrefixLess(e.first, x); });
  return it != c.end() && it->first == p ? &it->second : nullptr;
}

void RouteManager::MoveContribs(int64_t id, const Contribs& before, const Contribs& after, bool route_changed) {
  for (const auto& [p, kind] : before) {
    const uint8_t* now = KindIn(after, p);
    if (now && *now == kind) {
      if (route_changed) dirty_.push_back(p);
      continue;
    }
    RemoveContributor(p, id);
    dirty_.push_back(p);
  }
  for (const auto& [p, kind] : after) {
    const uint8_t* was = KindIn(before, p);
    if (was && *was == kind) continue;
    AddContributor(p, {id, kind});
    dirty_.push_back(p);
  }
}

const RouteManager::PrefixSlot* RouteManager::ContributorsOf(const Prefix& p) const {
  return by_prefix_.find(PrefixHash(p), [&](const PrefixSlot& x) { return x.Is(p); });
}

void RouteManager::AddContributor(const Prefix& p, Contributor c) {
  const uint64_t h = PrefixHash(p);
  if (PrefixSlot* s = by_prefix_.find(h, [&](const PrefixSlot& x) { return x.Is(p); })) {
    s->Add(c);
    return;
  }
  PrefixSlot s(p);
  s.Add(c);
  by_prefix_.insert(h, std::move(s), SlotHash);
}

void RouteManager::RemoveContributor(const Prefix& p, int64_t id) {
  const uint64_t h = PrefixHash(p);
  const auto is_p = [&](const PrefixSlot& x) { return x.Is(p); };
  PrefixSlot* s = by_prefix_.find(h, is_p);
  if (!s) return;
  bool only_id = true;
  for (size_t i = 0; i < s->size(); ++i) only_id = only_id && (*s)[i].id == id;
  // The slot leaves the table while it still holds its contributor: an
  // emptied slot in place would end the probe runs through it.
  if (only_id) {
    by_prefix_.erase(h, is_p, SlotHash);
  } else {
    s->Remove(id);
  }
}

RouteManager::PrefixSlot::PrefixSlot(const Prefix& p)
    : hi_(p.Address().Hi()), lo_(p.Address().Lo()), bits_(static_cast<int16_t>(p.Bits())),
      family_(FamilyOf(p.Address())) {}

bool RouteManager::PrefixSlot::Is(const Prefix& p) const {
  const Addr& a = p.Address();
  return a.Hi() == hi_ && a.Lo() == lo_ && p.Bits() == bits_ && FamilyOf(a) == family_;
}

Prefix RouteManager::PrefixSlot::prefix() const {
  if (family_ == 4) return platform::net::PrefixFrom(V4Host{static_cast<uint32_t>(lo_)}.addr(), bits_);
  if (family_ == 6) return platform::net::PrefixFrom(V6Host{hi_, lo_}.addr(), bits_);
  return Prefix();  // the manager takes no invalid prefix
}

RouteManager::PrefixList::PrefixList(std::span<const Prefix> self_addrs, std::span<const Prefix> routes) {
  const size_t n = self_addrs.size() + routes.size();
  size_t len = 0;
  for (const Prefix& p : self_addrs) len += encodedSize(p);
  for (const Prefix& p : routes) len += encodedSize(p);
  uint8_t* b = b_;
  if (len <= kInPlace && n < kOnHeap) {
    b_[kSelf] = static_cast<uint8_t>(self_addrs.size());
    b_[kTag] = static_cast<uint8_t>(n);
  } else {
    b = new uint8_t[len];
    const uint32_t nself32 = static_cast<uint32_t>(self_addrs.size()), n32 = static_cast<uint32_t>(n);
    std::memcpy(b_, &b, sizeof b);
    std::memcpy(b_ + kHeapSelf, &nself32, sizeof nself32);
    std::memcpy(b_ + kHeapCount, &n32, sizeof n32);
    b_[kTag] = kOnHeap;
  }
  for (const Prefix& p : self_addrs) b = encode(b, p);
  for (const Prefix& p : routes) b = encode(b, p);
}

RouteManager::PrefixList& RouteManager::PrefixList::operator=(PrefixList&& o) noexcept {
  if (this != &o) {
    drop();
    std::memcpy(b_, o.b_, sizeof b_);
    std::memset(o.b_, 0, sizeof o.b_);  // o no longer owns the heap bytes
  }
  return *this;
}

uint8_t* RouteManager::PrefixList::encode(uint8_t* b, const Prefix& p) {
  const Addr& a = p.Address();
  if (a.Is4()) {
    *b++ = static_cast<uint8_t>(p.Bits());
    const auto a4 = a.As4();
    return std::copy(a4.begin(), a4.end(), b);
  }
  if (a.Is6()) {
    *b++ = static_cast<uint8_t>(33 + p.Bits());
    const auto a16 = a.As16();
    return std::copy(a16.begin(), a16.end(), b);
  }
  *b++ = kInvalid;
  return b;
}

Prefix RouteManager::PrefixList::decode(const uint8_t*& b) {
  const uint8_t h = *b++;
  if (h == kInvalid) return Prefix();  // the manager takes no invalid prefix
  if (h <= 32) {
    std::array<uint8_t, 4> a4;
    std::copy(b, b + 4, a4.begin());
    b += 4;
    return platform::net::PrefixFrom(Addr::From4(a4), h);
  }
  std::array<uint8_t, 16> a16;
  std::copy(b, b + 16, a16.begin());
  b += 16;
  return platform::net::PrefixFrom(Addr::From16(a16), h - 33);
}

std::vector<Prefix> RouteManager::PrefixList::Routes() const {
  std::vector<Prefix> out;
  out.reserve(size() - selfCount());
  forEach([&](const Prefix& p, bool self) {
    if (!self) out.push_back(p);
  });
  return out;
}

uint64_t RouteManager::PrefixSlot::hash() const {
  // std::hash of a prefix (which has no zone) over these words: a table
  // rehash or erase does not build the prefix again.
  using platform::net::detail::Mix64;
  return Mix64(hi_ ^ Mix64(lo_ + family_)) ^ Mix64(static_cast<uint64_t>(bits_ + 7));
}

// The table fills its array with copies of the empty slot.
RouteManager::PrefixSlot& RouteManager::PrefixSlot::operator=(const PrefixSlot& o) {
  if (this == &o) return *this;
  dropMany();
  hi_ = o.hi_, lo_ = o.lo_, bits_ = o.bits_, family_ = o.family_;
  if (o.kind_ == kMany) {
    one_.many = new std::vector<Contributor>(*o.one_.many);
  } else {
    one_.id = o.one_.id;
  }
  kind_ = o.kind_;
  return *this;
}

// The source is left the empty slot (its vector, if any, moves over).
RouteManager::PrefixSlot& RouteManager::PrefixSlot::operator=(PrefixSlot&& o) noexcept {
  if (this == &o) return *this;
  dropMany();
  hi_ = o.hi_, lo_ = o.lo_, bits_ = o.bits_, family_ = o.family_;
  one_ = o.one_;
  kind_ = o.kind_;
  o.kind_ = 0;
  return *this;
}

void RouteManager::PrefixSlot::Add(Contributor c) {
  if (kind_ == 0) {
    one_.id = c.id;
    kind_ = c.kind;
  } else if (kind_ == kMany) {
    one_.many->push_back(c);
  } else {
    auto* many = new std::vector<Contributor>{{one_.id, kind_}, c};
    one_.many = many;
    kind_ = kMany;
  }
}

void RouteManager::PrefixSlot::Remove(int64_t id) {
  if (kind_ != kMany) {
    if (kind_ != 0 && one_.id == id) kind_ = 0;
    return;
  }
  std::vector<Contributor>& many = *one_.many;
  std::erase_if(many, [&](const Contributor& c) { return c.id == id; });
  if (many.size() > 1) return;
  const Contributor left = many.empty() ? Contributor{0, 0} : many[0];
  dropMany();
  one_.id = left.id;
  kind_ = left.kind;
}

RouteManager::PeerStore::slot* RouteManager::PeerStore::SlotOf(int64_t id) {
  return by_id_.find(static_cast<uint64_t>(id), [&](const slot& s) { return list_[s.pos - 1].id == id; });
}

RouteManager::Peer* RouteManager::PeerStore::find(int64_t id) {
  slot* s = SlotOf(id);
  return s ? &list_[s->pos - 1].peer : nullptr;
}

void RouteManager::PeerStore::insert(int64_t id, Peer p) {
  list_.push_back(Entry{id, std::move(p)});
  by_id_.insert(static_cast<uint64_t>(id), slot{static_cast<uint32_t>(list_.size())},
                [this](const slot& s) { return HashOf(s); });
}

void RouteManager::PeerStore::erase(int64_t id) {
  slot* s = SlotOf(id);
  if (!s) return;
  const uint32_t pos = s->pos;
  // The index lets go first, while every slot still names its peer.
  by_id_.erase(static_cast<uint64_t>(id), [&](const slot& x) { return x.pos == pos; },
               [this](const slot& x) { return HashOf(x); });
  const uint32_t last = static_cast<uint32_t>(list_.size());
  if (pos != last) {
    slot* moved = by_id_.find(static_cast<uint64_t>(list_[last - 1].id), [&](const slot& x) { return x.pos == last; });
    moved->pos = pos;
    list_[pos - 1] = std::move(list_[last - 1]);
  }
  list_.pop_back();
}

void RouteManager::PeerStore::reserve(size_t n) {
  list_.reserve(n);
  by_id_.reserve(n, [this](const slot& s) { return HashOf(s); });
}

void RouteManager::ApplyUpsert(PeerView v) {
  const int64_t id = v.ID.v;
  const Contribs after = ContribsOf(v);
  Peer* prev = peers_.find(id);
  PeerRoute r(v.Key, v.Jailed, v.MasqAddr4, v.MasqAddr6);
  const bool route_changed = prev && !(*prev->route == r);
  if (prev && prev->route->HasDataPlaneAttrs()) attr_peers_.fetch_sub(1, std::memory_order_acq_rel);
  if (r.HasDataPlaneAttrs()) attr_peers_.fetch_add(1, std::memory_order_acq_rel);
  // The record is kept while its fields stay: its identity stands for them.
  PeerRoutePtr route = prev && !route_changed ? prev->route : std::make_shared<const PeerRoute>(std::move(r));
  MoveContribs(id, prev ? ContribsOf(id, *prev) : Contribs(), after, route_changed);
  Peer now{std::move(route), PrefixList(v.SelfAddrs, v.Routes)};
  if (prev) {
    *prev = std::move(now);
  } else {
    peers_.insert(id, std::move(now));
  }
}

void RouteManager::ApplyRemove(int64_t id) {
  const Peer* peer = peers_.find(id);
  if (!peer) return;
  MoveContribs(id, ContribsOf(id, *peer), Contribs(), false);
  if (peer->route->HasDataPlaneAttrs()) attr_peers_.fetch_sub(1, std::memory_order_acq_rel);
  peers_.erase(id);
  // Its extras stay, for when it comes back.
}

void RouteManager::SetExtras(int64_t id, const std::vector<Prefix>& list) {
  auto cur = extras_.find(id);
  const std::vector<Prefix> empty;
  const std::vector<Prefix>& now = cur == extras_.end() ? empty : cur->second;
  if (now == list) return;
  const Peer* peer = peers_.find(id);
  const Contribs before = peer ? ContribsOf(id, *peer) : Contribs();
  if (list.empty()) {
    extras_.erase(id);
  } else {
    extras_[id] = list;
  }
  if (!peer) return;
  MoveContribs(id, before, ContribsOf(id, *peer), false);
}

void RouteManager::ApplyExtras(const std::map<NodeID, std::vector<Prefix>>& extras) {
  std::vector<int64_t> gone;
  for (const auto& [id, list] : extras_) {
    if (!extras.contains(NodeID(id))) gone.push_back(id);
  }
  for (int64_t id : gone) SetExtras(id, {});
  for (const auto& [id, list] : extras) {
    const Peer* peer = peers_.find(id.v);
    SetExtras(id.v, NormalizeAll(list, peer ? peer->route->Key : key::NodePublic()));
  }
}

PeersWithRouteChanges RouteManager::CommitLocked(std::vector<Mutation::Op>& ops) {
  PeersWithRouteChanges result;
  if (ops.empty()) return result;
  Befores snaps;
  snaps.list.reserve(ops.size());
  snaps.by_id.reserve(ops.size(), [&](const Befores::slot& s) { return snaps.HashOf(s); });
  bool rebuild = false;
  bool recheck = false;  // a setting changed: the host-route threshold and exit routes are looked at again
  dirty_.clear();
  // A whole network map at once: room up front, not rehash after rehash.
  // The kept tables get room for as many entries as the commit has
  // changes, not that many more: a later map mostly updates the same peers,
  // and the room would stay.
  dirty_.reserve(3 * ops.size());
  by_prefix_.reserve(std::max(by_prefix_.size(), ops.size()), SlotHash);
  peers_.reserve(std::max(peers_.entries().size(), ops.size()));
  for (Mutation::Op& op : ops) {
    if (auto* v = std::get_if<PeerView>(&op)) {
      Snapshot(v->ID.v, snaps);
      ApplyUpsert(std::move(*v));
    } else if (auto* id = std::get_if<NodeID>(&op)) {
      Snapshot(id->v, snaps);
      ApplyRemove(id->v);
    } else if (auto* p = std::get_if<Prefs>(&op)) {
      if (*p == prefs_) continue;
      // The preferences decide only about advertised routes (the exit
      // routes among them), and whether an exit node is chosen about the
      // exit routes' OS entries: the peers that advertise routes and those
      // prefixes are looked at again, not every peer's own addresses.
      for (const PeerStore::Entry& e : peers_.entries()) {
        if (!e.peer.pfxs.HasRoutes()) continue;
        const std::vector<Prefix> routes = e.peer.pfxs.Routes();
        Snapshot(e.id, snaps);
        dirty_.insert(dirty_.end(), routes.begin(), routes.end());
      }
      if (p->ExitNodeSelected != prefs_.ExitNodeSelected) dirty_.insert(dirty_.end(), {AllV4(), AllV6()});
      prefs_ = *p;
      recheck = true;
    } else if (auto* c = std::get_if<VeldnetConfig>(&op)) {
      if (*c == cfg_) continue;
      // Dropping peers' IPv4 addresses touches every peer; the one CGNAT
      // route only the threshold ApplyDirty applies.
      if (c->DisableIPv4 != cfg_.DisableIPv4) {
        for (const PeerStore::Entry& e : peers_.entries()) Snapshot(e.id, snaps);
        rebuild = true;
      }
      cfg_ = *c;
      recheck = true;
    } else if (auto* e = std::get_if<std::map<NodeID, std::vector<Prefix>>>(&op)) {
      for (const auto& [pid, _] : extras_) Snapshot(pid, snaps);
      for (const auto& [pid, _] : *e) Snapshot(pid.v, snaps);
      ApplyExtras(*e);
    }
  }
  if (rebuild) {
    RebuildAll();
  } else if (!dirty_.empty() || recheck) {
    ApplyDirty();
  }
  // Its room goes too: a whole map's worth would stay allocated between
  // commits.
  std::vector<Prefix>().swap(dirty_);

  // The changes are gathered in peer order, then put in key order and
  // appended to the map at its end: a whole map's peers go in without a
  // tree search each. A key named twice (it moved between peers) keeps its
  // last entry, as assignment in peer order would.
  std::vector<std::pair<key::NodePublic, std::vector<Prefix>>> changes;
  for (const auto& [id, before] : snaps.list) {
    const Peer* peer = peers_.find(id);
    if (!peer) {
      if (before.existed && !before.pfxs.empty()) changes.emplace_back(before.key, std::vector<Prefix>());
      continue;
    }
    std::vector<Prefix> now = PeerAllowedIPsLocked(id).first;
    const key::NodePublic& key = peer->route->Key;
    if (before.existed && before.key != key) {
      if (!before.pfxs.empty()) changes.emplace_back(before.key, std::vector<Prefix>());
      if (!now.empty()) changes.emplace_back(key, std::move(now));
    } else if (now != before.pfxs) {
      changes.emplace_back(key, std::move(now));
    }
  }
  std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i + 1 < changes.size() && changes[i + 1].first == changes[i].first) continue;
    result.emplace_hint(result.end(), changes[i].first, std::move(changes[i].second));
  }
  return result;
}

void RouteManager::ApplyDirty() {
  const auto published_out = outbound_.Load();
  const auto published_os = os_routes_.Load();
  OutboundTable::Builder out(*published_out);
  bool out_changed = false;
  SetEditor os(*published_os);
  const Prefix cgnat = vdaddr::CGNATRange(), ula = vdaddr::VeldrosinULARange();

  auto classify = [&](const Prefix& p) {
    if (!p.IsSingleIP()) return Class::kNeither;
    if (p.Address().Is4() && cgnat.Contains(p.Address())) return Class::kCGNATHost;
    if (p.Address().Is6() && ula.Contains(p.Address())) return Class::kULAHost;
    return Class::kNeither;
  };

  std::sort(dirty_.begin(), dirty_.end(), PrefixLess);
  dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
  // The OS set holds a CGNAT host route exactly when the threshold is not
  // passed and the host is in cgnat_pfxs_; what it held before the loop
  // tells which edits below can be skipped.
  const bool had_cgnat_hosts = !coarse_cgnat_ && !cgnat_pfxs_.empty();
  size_t cgnat_hosts = 0;
  for (const Prefix& p : dirty_) cgnat_hosts += classify(p) == Class::kCGNATHost;
  cgnat_pfxs_.reserve(std::max(cgnat_pfxs_.size(), cgnat_hosts));  // as the kept tables in CommitLocked
  // Every prefix of dirty_ is looked at once, so the builder still has the
  // published entry for it: none in an empty table (a first map).
  const bool out_was_empty = published_out->Empty();
  for (const Prefix& p : dirty_) {
    Choice c = DesiredFor(p);
    if (prefs_.ExitNodeSelected && IsExitRoute(p)) c.want_os = true;
    const PeerRoutePtr* cur = out_was_empty ? nullptr : out.View().Get(p);
    if (c.route) {
      if (!cur || *cur != c.route) {
        out.Insert(p, c.route);
        out_changed = true;
      }
    } else if (cur) {
      out.Delete(p);
      out_changed = true;
    }
    switch (classify(p)) {
      case Class::kNeither:
        if (p != cgnat && p != ula) os.Set(p, c.want_os);
        break;
      case Class::kCGNATHost:
        if (c.want_os) {
          cgnat_pfxs_.insert(p);
        } else {
          cgnat_pfxs_.erase(p);
        }
        break;
      case Class::kULAHost:
        if (c.want_os) {
          ula_pfxs_.insert(p);
        } else {
          ula_pfxs_.erase(p);
        }
        break;
    }
  }
  // ULA host routes never appear one by one: the /48 stands for them.
  os.Set(ula, DesiredFor(ula).want_os || !ula_pfxs_.empty());
  // Past the threshold, one 100.64.0.0/10 route replaces the host routes.
  // Host routes go in or out in bulk when the threshold is crossed; the
  // touched hosts are edited one by one only while the OS set may hold
  // some of them and still holds hosts afterwards, or must lose them all.
  const bool was_coarse = coarse_cgnat_;
  coarse_cgnat_ = cgnat_pfxs_.size() > CGNATThreshold();
  if (was_coarse && !coarse_cgnat_) {
    // None was in the set: every host now kept goes in.
    cgnat_pfxs_.forEach([&](const Prefix& p) { os.Set(p, true); });
  } else if (had_cgnat_hosts) {
    // Those kept before are among the hosts kept now and the touched ones.
    if (coarse_cgnat_) cgnat_pfxs_.forEach([&](const Prefix& p) { os.Set(p, false); });
    for (const Prefix& p : dirty_) {
      if (classify(p) == Class::kCGNATHost) os.Set(p, !coarse_cgnat_ && cgnat_pfxs_.contains(p));
    }
  } else if (!coarse_cgnat_) {
    // None was in the set (an empty host list): the touched hosts kept go in.
    for (const Prefix& p : dirty_) {
      if (classify(p) == Class::kCGNATHost && cgnat_pfxs_.contains(p)) os.Set(p, true);
    }
  }
  os.Set(cgnat, DesiredFor(cgnat).want_os || coarse_cgnat_);

  if (out_changed) outbound_.Store(std::make_shared<const OutboundTable>(out.Build()));
  if (os.changed) os_routes_.Store(std::make_shared<const OSRouteSet>(os.b.Build()));
}

void RouteManager::RebuildAll() {
  OutboundTable::Builder out;
  OSRouteSet::Builder os;
  cgnat_pfxs_.clear();
  ula_pfxs_.clear();
  const Prefix cgnat = vdaddr::CGNATRange(), ula = vdaddr::VeldrosinULARange();
  for (const PrefixSlot& s : by_prefix_.slots()) {
    if (s.empty()) continue;
    const Prefix p = s.prefix();
    const Choice c = DesiredFor(p);
    if (c.route) out.Insert(p, c.route);
    if (!c.want_os) continue;
    const bool host = p.IsSingleIP();
    if (host && p.Address().Is4() && cgnat.Contains(p.Address())) {
      cgnat_pfxs_.insert(p);
    } else if (host && p.Address().Is6() && ula.Contains(p.Address())) {
      ula_pfxs_.insert(p);
    } else {
      os.Add(p);
    }
  }
  if (prefs_.ExitNodeSelected) {
    os.Add(AllV4());
    os.Add(AllV6());
  }
  if (!ula_pfxs_.empty()) os.Add(ula);
  coarse_cgnat_ = cgnat_pfxs_.size() > CGNATThreshold();
  if (coarse_cgnat_) {
    os.Add(cgnat);
  } else {
    cgnat_pfxs_.forEach([&](const Prefix& p) { os.Add(p); });
  }
  const OutboundTable new_out = out.Build();
  const OSRouteSet new_os = os.Build();
  if (!new_out.Equal(*outbound_.Load())) outbound_.Store(std::make_shared<const OutboundTable>(new_out));
  if (!new_os.Equal(*os_routes_.Load())) os_routes_.Store(std::make_shared<const OSRouteSet>(new_os));
}

}  // namespace vd::routemanager
