#include "ipn/ipnlocal/node_backend.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/chan/select.h"
#include "platform/crypto/shorthash.h"
#include "platform/strings/strings.h"
#include "types/key/util.h"

namespace vd::ipnlocal {

namespace {

// The capability version from which peers may use the hybrid handshake.
constexpr veldcfg::CapabilityVersion kHybridHandshakeCapVer = 152;
// A peer capability that forbids the hybrid handshake with that peer.
const veldcfg::NodeCapability kNodeAttrDisableHybridHandshake = "disable-hybrid-handshake";

// A DNS name as the indexes keep it: one trailing dot removed, lower case.
std::string nameKey(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return platform::strings::Lower(name);
}

// Whether two records of one node give the same index entries.
bool sameIndexEntries(const veldcfg::Node& a, const veldcfg::Node& b) {
  return a.ID == b.ID && a.Key == b.Key && a.StableID == b.StableID && a.Name == b.Name &&
         a.Addresses == b.Addresses;
}

bool hasAddr(const veldcfg::Node* n, const platform::net::Addr& ip) {
  if (!n) return false;
  for (const platform::net::Prefix& pfx : n->Addresses) {
    if (pfx.IsSingleIP() && pfx.Address() == ip) return true;
  }
  return false;
}

}  // namespace

nodeBackend::nodeBackend(PassKey, const platform::Context& parent, logger::Logf logf,
                         const std::shared_ptr<eventbus::Bus>& bus)
    : logf_(std::move(logf)), readyCh_(std::make_shared<platform::Event>()), routeMgr_(logf_) {
  std::tie(ctx_, ctxCancel_) = platform::WithCancelCause(parent);
  filterAtomic_.Store(filter::Filter::New({}, nullptr, nullptr, nullptr, nullptr, logger::DiscardLogf()));
  if (bus) eventClient_ = bus->Client("ipnlocal.nodeBackend");
}

std::shared_ptr<nodeBackend> nodeBackend::newNodeBackend(const platform::Context& parent, logger::Logf logf,
                                                         const std::shared_ptr<eventbus::Bus>& bus) {
  return std::make_shared<nodeBackend>(PassKey{}, parent, std::move(logf), bus);
}

nodeBackend::~nodeBackend() { ctxCancel_(platform::ErrCanceled); }

void nodeBackend::ready() {
  platform::MutexLock lock(mu_);
  if (readyCh_) readyCh_->Set();
}

platform::Error nodeBackend::Wait(const platform::Context& ctx) {
  std::shared_ptr<platform::Event> ready;
  {
    platform::MutexLock lock(mu_);
    ready = readyCh_;
  }
  platform::Error err;
  if (ready) {
    platform::Select(platform::OnEvent(*ready, [] {}), platform::OnEvent(ctx.Done(), [&] { err = ctx.Err(); }),
                     platform::OnEvent(ctx_.Done(), [&] { err = platform::Cause(ctx_); }));
    return err;
  }
  // Shut down before it became ready: the cause.
  return platform::Cause(ctx_);
}

void nodeBackend::shutdown(const platform::Error& cause) {
  std::shared_ptr<eventbus::Client> client;
  {
    platform::MutexLock lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    ctxCancel_(cause);
    readyCh_.reset();
    client = eventClient_;
  }
  if (client) client->Close();
}

bool nodeBackend::hybridCapable(const veldcfg::Node& peer) {
  return peer.Cap >= kHybridHandshakeCapVer && !peer.CapMap.contains(kNodeAttrDisableHybridHandshake);
}

nodeBackend::NetMapChanges nodeBackend::SetNetMap(std::shared_ptr<const netmap::NetworkMap> nm) {
  platform::MutexLock lock(mu_);
  const std::shared_ptr<const netmap::NetworkMap> old = std::exchange(netMap_, std::move(nm));
  const peerMap old_peers = std::exchange(peers_, {});
  if (netMap_) {
    // Of two peers with one ID, the later in the map.
    std::vector<peerMap::value_type> peers;
    peers.reserve(netMap_->Peers.size());
    for (const veldcfg::NodeView& p : netMap_->Peers) peers.emplace_back(p.get()->ID, p);
    peers_ = peerMap::Build(std::move(peers));
    peers_.erase(veldcfg::NodeID());
  }
  const NetMapChanges changes = old && netMap_ && indexesExact_ && wellFormedLocked()
                                    ? updateForMapLocked(*old, old_peers)
                                    : rebuildForMapLocked(old_peers);
  packetFilter_ = netMap_ ? netMap_->PacketFilter : nullptr;
  packetFilterRules_ = netMap_ ? netMap_->PacketFilterRules : json::List<veldcfg::FilterRule>();
  userProfiles_.clear();
  if (netMap_) userProfiles_ = netMap_->UserProfiles;
  for (auto it = lastProtocols_.begin(); it != lastProtocols_.end();) {
    it = nodeByKeyLocked(it->first) ? std::next(it) : lastProtocols_.erase(it);
  }
  return changes;
}

bool nodeBackend::wellFormedLocked() const {
  if (!netMap_) return true;
  // peers_ has dropped the peers of ID 0 and all but the last of an ID.
  if (peers_.size() != netMap_->Peers.size()) return false;
  const veldcfg::NodeView& self = netMap_->SelfNode;
  return !self.valid() || (self.ID() != veldcfg::NodeID() && !peers_.contains(self.ID()));
}

// One walk over the old and the new peers in ID order reads each record
// once. With exact indexes no entry has two claimants and node keys are
// unique, so the order in which nodes are indexed does not matter: the
// entries of the nodes that left or changed are dropped, then those of the
// new and changed nodes are added; nodes whose records give the same
// entries keep theirs.
nodeBackend::NetMapChanges nodeBackend::updateForMapLocked(const netmap::NetworkMap& old, const peerMap& old_peers) {
  NetMapChanges changes;
  // Each with its place: in old_peers for the records whose entries go, in
  // peers_ for those whose entries come.
  std::vector<std::pair<const veldcfg::Node*, uint32_t>> gone, fresh;
  std::vector<const veldcfg::Node*> rekeyed, upserts;
  std::vector<veldcfg::NodeID> removed;
  // The new place of each old peer (0: it left); places move only when a
  // peer joins or leaves.
  std::vector<uint32_t> moved_to(old_peers.size());
  bool moved = false;
  size_t j = 0;  // the next old peer
  const auto leave = [&] {
    const auto& [id, p] = old_peers.begin()[j];
    gone.emplace_back(p.get(), static_cast<uint32_t>(++j));
    removed.push_back(id);
    moved = true;
  };
  uint32_t pos = 0;
  for (const auto& [id, p] : peers_) {
    ++pos;
    while (j < old_peers.size() && old_peers.begin()[j].first < id) leave();
    const veldcfg::Node& n = *p.get();
    if (j == old_peers.size() || old_peers.begin()[j].first != id) {
      moved = true;
      fresh.emplace_back(&n, pos);
      rekeyed.push_back(&n);
      upserts.push_back(&n);
      continue;
    }
    moved_to[j] = pos;
    const uint32_t was_pos = static_cast<uint32_t>(j + 1);
    const veldcfg::Node& was = *old_peers.begin()[j++].second.get();
    const bool same_record = &was == &n;
    if (!same_record) {
      if (was.Key == n.Key) {
        noteKeyChangesLocked(was, n, changes);
      } else {
        rekeyed.push_back(&n);
      }
      if (!sameIndexEntries(was, n)) {
        gone.emplace_back(&was, was_pos);
        fresh.emplace_back(&n, pos);
      }
    }
    if ((!same_record && !routemanager::SameRouteInputs(was, n)) || routesStale_.contains(id.v)) {
      upserts.push_back(&n);
    }
  }
  while (j < old_peers.size()) leave();
  // A node key new to its node ID is compared with the peer that had it:
  // the index still holds the old map's places, so the old peer whose
  // record has the key (the old self node is no peer).
  const places was_at{old_peers, nullptr};
  for (const veldcfg::Node* n : rekeyed) {
    auto owner = nodeByKey_.find(nodeKeyTag(n->Key), [&](uint32_t p) {
      const veldcfg::Node* w = was_at(p);
      return w && w->Key == n->Key;
    });
    if (owner != nodeByKey_.end()) noteKeyChangesLocked(*was_at(owner->second), *n, changes);
  }

  const veldcfg::Node* old_self = old.SelfNode.valid() ? old.SelfNode.get() : nullptr;
  const veldcfg::Node* self = netMap_->SelfNode.valid() ? netMap_->SelfNode.get() : nullptr;
  const bool self_kept = old_self && self && (old_self == self || sameIndexEntries(*old_self, *self));
  if (old_self && !self_kept) removeNodeIndexesLocked(*old_self, kSelfPos);
  for (const auto& [n, p] : gone) removeNodeIndexesLocked(*n, p);
  bool exact = !moved || renumberIndexesLocked(moved_to);
  exact = exact && (self_kept || !self || addNodeIndexesLocked(*self, kSelfPos));
  for (size_t i = 0; exact && i < fresh.size(); ++i) exact = addNodeIndexesLocked(*fresh[i].first, fresh[i].second);
  if (exact) {
    extraDNS_.clear();
    rebuildExtraDNSLocked();
  } else {
    rebuildIndexesLocked();  // two nodes claim one entry: the later in the map wins
  }

  routemanager::Mutation mut = routeMgr_.Begin();
  for (veldcfg::NodeID id : removed) mut.RemovePeer(id);
  for (const veldcfg::Node* n : upserts) mut.UpsertPeer(*n);
  routesStale_.clear();
  changes.routes = mut.Commit();
  return changes;
}

nodeBackend::NetMapChanges nodeBackend::rebuildForMapLocked(const peerMap& old_peers) {
  NetMapChanges changes;
  // The old peers by node key; of two with one key, the higher ID's record.
  std::map<key::NodePublic, const veldcfg::Node*> was;
  for (const auto& [id, p] : old_peers) was[p.get()->Key] = p.get();
  for (const auto& [id, p] : peers_) {
    if (auto it = was.find(p.get()->Key); it != was.end()) noteKeyChangesLocked(*it->second, *p.get(), changes);
  }
  rebuildIndexesLocked();
  // The route manager holds what it was last given of each old peer.
  routemanager::Mutation mut = routeMgr_.Begin();
  mut.Reserve(peers_.size());
  for (const auto& [id, p] : old_peers) {
    if (!peers_.contains(id)) mut.RemovePeer(id);
  }
  for (const auto& [id, p] : peers_) {
    auto it = old_peers.find(id);
    if (it != old_peers.end() && !routesStale_.contains(id.v) &&
        (it->second.get() == p.get() || routemanager::SameRouteInputs(*it->second.get(), *p.get()))) {
      continue;
    }
    mut.UpsertPeer(*p.get());
  }
  routesStale_.clear();
  changes.routes = mut.Commit();
  return changes;
}

void nodeBackend::noteKeyChangesLocked(const veldcfg::Node& was, const veldcfg::Node& n, NetMapChanges& changes) {
  if (&was == &n) return;
  if (!was.DiscoKey.IsZero() && discoChanged(n.Key, was.DiscoKey, n.DiscoKey)) changes.disco.insert(n.Key);
  if (hybridCapable(was) != hybridCapable(n)) changes.hybrid.insert(n.Key);
}

// Every index is rebuilt from the map, the self node first and then the
// peers in the map's order, so that a later writer of the same key wins.
void nodeBackend::rebuildIndexesLocked() {
  nodeByAddr_.clear();
  nodeByKey_.clear();
  nodeByStableID_.clear();
  nodeByName_.clear();
  extraDNS_.clear();
  indexesExact_ = true;
  if (!netMap_) return;
  // Room up front for a whole map (two addresses a node is the usual).
  nodeByAddr_.reserve(2 * netMap_->Peers.size() + 2);
  nodeByKey_.reserve(netMap_->Peers.size() + 1);
  nodeByStableID_.reserve(netMap_->Peers.size());
  nodeByName_.reserve(netMap_->Peers.size() + 1);
  bool clean = wellFormedLocked();
  if (netMap_->SelfNode.valid()) clean &= addNodeIndexesLocked(*netMap_->SelfNode.get(), kSelfPos);
  for (size_t i = 0; i < netMap_->Peers.size(); ++i) {
    const veldcfg::Node* p = netMap_->Peers[i].get();
    // A map sorted by ID without repeats has each peer at its own offset.
    uint32_t pos = i < peers_.size() && peers_.begin()[i].second.get() == p ? static_cast<uint32_t>(i + 1)
                                                                             : peerPosLocked(p->ID);
    if (pos != 0 && peers_.begin()[pos - 1].second.get() != p) pos = 0;
    clean &= addNodeIndexesLocked(*p, pos);
  }
  // A node of ID 0, or one whose ID a later peer of the map repeats (a map
  // with either is not well formed), drops the entries it claims: it has no
  // place, and no index maps to nowhere.
  indexesExact_ = clean;
  rebuildExtraDNSLocked();
}

void nodeBackend::rebuildExtraDNSLocked() {
  for (const veldcfg::DNSRecord& rec : netMap_->DNS.ExtraRecords) {
    if (!rec.Type.empty()) continue;
    auto ip = platform::net::ParseAddr(rec.Value);
    if (ip.ok()) extraDNS_[nameKey(rec.Name)] = *ip;
  }
}

bool nodeBackend::addNodeIndexesLocked(const veldcfg::Node& n, uint32_t pos) {
  const places at = placesLocked();
  bool clean = true;
  for (const platform::net::Prefix& pfx : n.Addresses) {
    if (!pfx.IsSingleIP()) continue;
    const platform::net::Addr ip = pfx.Address();
    clean &= nodeByAddr_.claim(addrTag(ip), pos, [&](uint32_t p) { return hasAddr(at(p), ip); });
  }
  clean &= nodeByKey_.claim(nodeKeyTag(n.Key), pos, [&](uint32_t p) {
    const veldcfg::Node* r = at(p);
    return r && r->Key == n.Key;
  });
  if (pos != kSelfPos) {
    clean &= nodeByStableID_.claim(textTag(n.StableID.v), pos, [&](uint32_t p) {
      const veldcfg::Node* r = p == kSelfPos ? nullptr : at(p);
      return r && r->StableID == n.StableID;
    });
  }
  // The full name only: a short host name is looked up as itself under the
  // network's DNS suffix (nodeByNameLocked), one entry a node instead of two.
  if (!n.Name.empty()) {
    const std::string name = nameKey(n.Name);
    clean &= nodeByName_.claim(textTag(name), pos, [&](uint32_t p) {
      const veldcfg::Node* r = at(p);
      return r && !r->Name.empty() && nameKey(r->Name) == name;
    });
  }
  return clean;
}

bool nodeBackend::renumberIndexesLocked(const std::vector<uint32_t>& to) {
  bool kept = true;
  const auto renumber = [&](uint32_t p) {
    if (p == kSelfPos || p == kNowherePos) return p;
    const uint32_t q = p - 1 < to.size() ? to[p - 1] : 0;
    if (q != 0) return q;
    kept = false;
    return kNowherePos;
  };
  nodeByAddr_.renumber(renumber);
  nodeByKey_.renumber(renumber);
  nodeByStableID_.renumber(renumber);
  nodeByName_.renumber(renumber);
  return kept;
}

nodeBackend::places nodeBackend::placesLocked() const {
  return {peers_, netMap_ && netMap_->SelfNode.valid() ? netMap_->SelfNode.get() : nullptr};
}

uint32_t nodeBackend::peerPosLocked(veldcfg::NodeID id) const {
  auto it = peers_.find(id);
  return it == peers_.end() ? 0 : static_cast<uint32_t>(it - peers_.begin()) + 1;
}

// The tags: the top half of a 64-bit hash.
uint32_t nodeBackend::addrTag(const platform::net::Addr& ip) {
  return static_cast<uint32_t>(static_cast<uint64_t>(std::hash<platform::net::Addr>{}(ip)) >> 32);
}

uint32_t nodeBackend::textTag(std::string_view s) {
  return static_cast<uint32_t>(platform::crypto::ShortHash(platform::crypto::ProcessShortHashKey(),
                                                           {reinterpret_cast<const uint8_t*>(s.data()), s.size()}) >>
                               32);
}

uint32_t nodeBackend::nodeKeyTag(const key::NodePublic& k) { return wgTag(wgTextKey(k)); }

uint32_t nodeBackend::wgTag(uint64_t text_key) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(text_key >> (8 * i));
  return static_cast<uint32_t>(platform::crypto::ShortHash(platform::crypto::ProcessShortHashKey(), b) >> 32);
}

const veldcfg::Node* nodeBackend::nodeByKeyLocked(const key::NodePublic& k) const {
  const places at = placesLocked();
  auto it = nodeByKey_.find(nodeKeyTag(k), [&](uint32_t p) {
    const veldcfg::Node* r = at(p);
    return r && r->Key == k;
  });
  return it == nodeByKey_.end() ? nullptr : at(it->second);
}

const veldcfg::Node* nodeBackend::nodeByWGStringLocked(std::string_view text) const {
  const std::optional<uint64_t> k = wgTextKey(text);
  if (!k) return nullptr;
  const places at = placesLocked();
  auto it = nodeByKey_.find(wgTag(*k), [&](uint32_t p) {
    const veldcfg::Node* r = at(p);
    return r && wgTextKey(r->Key) == *k;
  });
  return it == nodeByKey_.end() ? nullptr : at(it->second);
}

const veldcfg::Node* nodeBackend::nodeByAddrLocked(const platform::net::Addr& ip) const {
  const places at = placesLocked();
  auto it = nodeByAddr_.find(addrTag(ip), [&](uint32_t p) { return hasAddr(at(p), ip); });
  return it == nodeByAddr_.end() ? nullptr : at(it->second);
}

const veldcfg::Node* nodeBackend::nodeByFullNameLocked(std::string_view full) const {
  const places at = placesLocked();
  auto it = nodeByName_.find(textTag(full), [&](uint32_t p) {
    const veldcfg::Node* r = at(p);
    return r && !r->Name.empty() && nameKey(r->Name) == full;
  });
  return it == nodeByName_.end() ? nullptr : at(it->second);
}

// A full name first; then the name as a short host name under the
// network's DNS suffix.
const veldcfg::Node* nodeBackend::nodeByNameLocked(std::string_view name) const {
  if (const veldcfg::Node* n = nodeByFullNameLocked(name)) return n;
  if (!netMap_) return nullptr;
  const std::string suffix_text = netMap_->VeldDNSSuffix();
  std::string_view suffix = suffix_text;
  while (suffix.starts_with('.')) suffix.remove_prefix(1);
  while (suffix.ends_with('.')) suffix.remove_suffix(1);
  if (suffix.empty()) return nullptr;
  std::string full;
  full.reserve(name.size() + 1 + suffix.size());
  full.append(name).append(1, '.').append(suffix);
  return nodeByFullNameLocked(full);
}

const veldcfg::NodeView* nodeBackend::peerByStableIDLocked(const veldcfg::StableNodeID& id) const {
  const places at = placesLocked();
  auto it = nodeByStableID_.find(textTag(id.v), [&](uint32_t p) {
    const veldcfg::Node* r = p == kSelfPos ? nullptr : at(p);
    return r && r->StableID == id;
  });
  if (it == nodeByStableID_.end()) return nullptr;
  return &peers_.begin()[it->second - 1].second;
}

bool nodeBackend::discoChanged(const key::NodePublic& k, const key::DiscoPublic& old_key,
                               const key::DiscoPublic& new_key) {
  if (new_key.IsZero() || new_key == old_key) return false;
  if (old_key.IsZero()) return true;
  logf_("nodeBackend: peer %s disco key changed from %q to %q", k.ShortString(), old_key.String(), new_key.String());
  return true;
}

void nodeBackend::SetPeerLastProtocol(const key::NodePublic& k, const std::string& protocol) {
  platform::MutexLock lock(mu_);
  if (nodeByKeyLocked(k)) lastProtocols_[k] = protocol;
}

std::string nodeBackend::PeerLastProtocol(const key::NodePublic& k) {
  platform::MutexLock lock(mu_);
  auto it = lastProtocols_.find(k);
  return it == lastProtocols_.end() ? std::string() : it->second;
}

std::shared_ptr<const netmap::NetworkMap> nodeBackend::netMapWithPeers() {
  platform::MutexLock lock(mu_);
  if (!netMap_) return nullptr;
  auto nm = std::make_shared<netmap::NetworkMap>(*netMap_);
  nm->Peers.clear();
  nm->Peers.reserve(peers_.size());
  for (const auto& [id, p] : peers_) nm->Peers.push_back(p);
  nm->UserProfiles = userProfiles_;
  return nm;
}

std::pair<veldcfg::NodeID, bool> nodeBackend::NodeByKey(const key::NodePublic& k) {
  platform::MutexLock lock(mu_);
  const veldcfg::Node* n = nodeByKeyLocked(k);
  if (!n) return {};
  return {n->ID, true};
}

std::pair<veldcfg::NodeID, bool> nodeBackend::NodeByWireGuardString(const std::string& s) {
  platform::MutexLock lock(mu_);
  const veldcfg::Node* n = nodeByWGStringLocked(s);
  if (!n) return {};
  return {n->ID, true};
}

std::optional<uint64_t> nodeBackend::wgTextKey(std::string_view text) {
  // "peer(" + 4 characters + "…" (3 bytes) + 4 characters + ")".
  constexpr std::string_view kOpen = "peer(", kEllipsis = "\u2026";
  if (text.size() != 17 || !text.starts_with(kOpen) || text.substr(9, 3) != kEllipsis || text.back() != ')') {
    return std::nullopt;
  }
  uint64_t v = 0;
  for (size_t i : {5, 6, 7, 8, 12, 13, 14, 15}) v = v << 8 | static_cast<uint8_t>(text[i]);
  return v;
}

// The characters of the key's text in base64 that its WireGuard short text
// shows, packed as wgTextKey(text) packs them.
uint64_t nodeBackend::wgTextKey(const key::NodePublic& k) {
  const std::array<char, 44> b64 = key::internal::Base64Of32(k.Raw32());
  uint64_t v = 0;
  for (size_t i : {0, 1, 2, 3, 39, 40, 41, 42}) v = v << 8 | static_cast<uint8_t>(b64[i]);
  return v;
}

std::pair<veldcfg::NodeView, bool> nodeBackend::PeerByID(veldcfg::NodeID id) {
  platform::MutexLock lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return {};
  return {it->second, true};
}

std::pair<veldcfg::UserProfileView, bool> nodeBackend::UserByID(veldcfg::UserID id) {
  platform::MutexLock lock(mu_);
  auto it = userProfiles_.find(id);
  if (it == userProfiles_.end()) return {};
  return {it->second, true};
}

std::pair<veldcfg::NodeID, bool> nodeBackend::NodeByName(const std::string& name) {
  platform::MutexLock lock(mu_);
  const veldcfg::Node* n = nodeByNameLocked(name);
  if (!n) return {};
  return {n->ID, true};
}

std::pair<platform::net::Addr, bool> nodeBackend::ExtraDNSByName(const std::string& name) {
  platform::MutexLock lock(mu_);
  auto it = extraDNS_.find(name);
  if (it == extraDNS_.end()) return {};
  return {it->second, true};
}

std::vector<key::NodePublic> nodeBackend::peerNodeKeys() {
  platform::MutexLock lock(mu_);
  std::vector<key::NodePublic> keys;
  // The entries point at the nodes; each node's record has its key.
  const places at = placesLocked();
  keys.reserve(nodeByKey_.size());
  nodeByKey_.forEach([&](uint32_t, uint32_t p) {
    if (const veldcfg::Node* n = at(p)) keys.push_back(n->Key);
  });
  return keys;
}

std::shared_ptr<const netmap::NetworkMap> nodeBackend::NetMap() {
  platform::MutexLock lock(mu_);
  return netMap_;
}

bool nodeBackend::SelfHasCapOr(const veldcfg::NodeCapability& cap, bool def) {
  platform::MutexLock lock(mu_);
  if (!netMap_) return def;
  return netMap_->AllCaps.Contains(cap);
}

ipn::NetworkProfile nodeBackend::NetworkProfile() {
  platform::MutexLock lock(mu_);
  if (!netMap_) return {};
  return ipn::NetworkProfile{.VeldDNSName = netMap_->VeldDNSSuffix(),
                             .DomainName = netMap_->Domain,
                             .DisplayName = netMap_->VeldnetDisplayName()};
}

std::vector<veldcfg::NodeView> nodeBackend::AppendMatchingPeers(
    std::vector<veldcfg::NodeView> base, const std::function<bool(const veldcfg::NodeView&)>& pred) {
  std::vector<veldcfg::NodeView> peers = Peers();
  std::sort(peers.begin(), peers.end(),
            [](const veldcfg::NodeView& a, const veldcfg::NodeView& b) { return a.ID() < b.ID(); });
  for (const veldcfg::NodeView& p : peers) {
    if (pred(p)) base.push_back(p);
  }
  return base;
}

bool nodeBackend::CollectServices() {
  platform::MutexLock lock(mu_);
  return netMap_ && netMap_->CollectServices;
}

std::shared_ptr<const veldcfg::DERPMap> nodeBackend::DERPMap() {
  platform::MutexLock lock(mu_);
  return netMap_ ? netMap_->DERPMap : nullptr;
}

veldcfg::NodeView nodeBackend::Self() {
  platform::MutexLock lock(mu_);
  return netMap_ ? netMap_->SelfNode : veldcfg::NodeView();
}

std::pair<veldcfg::NodeView, bool> nodeBackend::NodeByID(veldcfg::NodeID id) {
  platform::MutexLock lock(mu_);
  if (netMap_ && netMap_->SelfNode.valid() && netMap_->SelfNode.ID() == id) return {netMap_->SelfNode, true};
  auto it = peers_.find(id);
  if (it == peers_.end()) return {};
  return {it->second, true};
}

std::pair<veldcfg::NodeID, bool> nodeBackend::NodeByAddr(const platform::net::Addr& ip) {
  platform::MutexLock lock(mu_);
  const veldcfg::Node* n = nodeByAddrLocked(ip);
  if (!n) return {};
  return {n->ID, true};
}

std::pair<veldcfg::NodeView, bool> nodeBackend::PeerByStableID(const veldcfg::StableNodeID& id) {
  platform::MutexLock lock(mu_);
  const veldcfg::NodeView* p = peerByStableIDLocked(id);
  if (!p) return {};
  return {*p, true};
}

std::vector<veldcfg::NodeView> nodeBackend::Peers() {
  platform::MutexLock lock(mu_);
  std::vector<veldcfg::NodeView> out;
  out.reserve(peers_.size());
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

// Never asked in this system.
bool nodeBackend::PeerHasCap(const veldcfg::NodeView&, const veldcfg::PeerCapability&) { return false; }
bool nodeBackend::PeerHasPeerAPI(const veldcfg::NodeView&) { return false; }

}  // namespace vd::ipnlocal
