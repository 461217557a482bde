#include "ipn/ipnlocal/node_backend.h"

#include <algorithm>
#include <utility>

#include "platform/chan/select.h"
#include "platform/crypto/shorthash.h"
#include "platform/strings/strings.h"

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
  std::vector<const veldcfg::Node*> gone, fresh, rekeyed, upserts;
  std::vector<veldcfg::NodeID> removed;
  auto was_it = old_peers.begin();
  const auto leave = [&](const peerMap::value_type& p) {
    gone.push_back(p.second.get());
    removed.push_back(p.first);
  };
  for (const auto& [id, p] : peers_) {
    for (; was_it != old_peers.end() && was_it->first < id; ++was_it) leave(*was_it);
    const veldcfg::Node& n = *p.get();
    if (was_it == old_peers.end() || was_it->first != id) {
      fresh.push_back(&n);
      rekeyed.push_back(&n);
      upserts.push_back(&n);
      continue;
    }
    const veldcfg::Node& was = *(was_it++)->second.get();
    const bool same_record = &was == &n;
    if (!same_record) {
      if (was.Key == n.Key) {
        noteKeyChangesLocked(was, n, changes);
      } else {
        rekeyed.push_back(&n);
      }
      if (!sameIndexEntries(was, n)) {
        gone.push_back(&was);
        fresh.push_back(&n);
      }
    }
    if ((!same_record && !routemanager::SameRouteInputs(was, n)) || routesStale_.contains(id.v)) {
      upserts.push_back(&n);
    }
  }
  for (; was_it != old_peers.end(); ++was_it) leave(*was_it);
  // A node key new to its node ID is compared with the peer that had it.
  for (const veldcfg::Node* n : rekeyed) {
    // The index still holds the old map's owner, whose old record has the
    // key.
    auto owner = nodeByKey_.find(nodeKeyKey(n->Key));
    if (owner == nodeByKey_.end()) continue;
    if (auto was = old_peers.find(owner->second); was != old_peers.end() && was->second.get()->Key == n->Key) {
      noteKeyChangesLocked(*was->second.get(), *n, changes);
    }
  }

  const veldcfg::Node* old_self = old.SelfNode.valid() ? old.SelfNode.get() : nullptr;
  const veldcfg::Node* self = netMap_->SelfNode.valid() ? netMap_->SelfNode.get() : nullptr;
  const bool self_kept = old_self && self && (old_self == self || sameIndexEntries(*old_self, *self));
  if (old_self && !self_kept) removeNodeIndexesLocked(*old_self);
  for (const veldcfg::Node* n : gone) removeNodeIndexesLocked(*n);
  bool exact = self_kept || !self || addNodeIndexesLocked(*self, false);
  for (size_t i = 0; exact && i < fresh.size(); ++i) exact = addNodeIndexesLocked(*fresh[i], true);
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
  nodeByWGString_.clear();
  nodeByStableID_.clear();
  nodeByName_.clear();
  extraDNS_.clear();
  indexesExact_ = true;
  if (!netMap_) return;
  // Room up front for a whole map (two addresses a node is the usual).
  nodeByAddr_.reserve(2 * netMap_->Peers.size() + 2);
  nodeByKey_.reserve(netMap_->Peers.size() + 1);
  nodeByWGString_.reserve(netMap_->Peers.size() + 1);
  nodeByStableID_.reserve(netMap_->Peers.size());
  nodeByName_.reserve(netMap_->Peers.size() + 1);
  bool clean = wellFormedLocked();
  if (netMap_->SelfNode.valid()) clean &= addNodeIndexesLocked(*netMap_->SelfNode.get(), false);
  for (const veldcfg::NodeView& p : netMap_->Peers) clean &= addNodeIndexesLocked(*p.get(), true);
  // A node of ID 0 (a map with one is not well formed) drops the entries it
  // claims: no index maps to node 0.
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

bool nodeBackend::addNodeIndexesLocked(const veldcfg::Node& n, bool peer) {
  const veldcfg::NodeID id = n.ID;
  bool clean = true;
  for (const platform::net::Prefix& pfx : n.Addresses) {
    if (pfx.IsSingleIP()) clean &= nodeByAddr_.claim(addrKey(pfx.Address()), id);
  }
  clean &= nodeByKey_.claim(nodeKeyKey(n.Key), id);
  clean &= nodeByWGString_.claim(wgTextKey(n.Key), id);
  if (peer) clean &= nodeByStableID_.claim(textKey(n.StableID.v), id);
  // The full name only: a short host name is looked up as itself under the
  // network's DNS suffix (nodeByNameLocked), one entry a node instead of two.
  if (!n.Name.empty()) clean &= nodeByName_.claim(textKey(nameKey(n.Name)), id);
  return clean;
}

uint64_t nodeBackend::addrKey(const platform::net::Addr& ip) { return std::hash<platform::net::Addr>{}(ip); }

uint64_t nodeBackend::textKey(std::string_view s) {
  return platform::crypto::ShortHash(platform::crypto::ProcessShortHashKey(),
                                     {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

uint64_t nodeBackend::nodeKeyKey(const key::NodePublic& k) {
  return platform::crypto::ShortHash(platform::crypto::ProcessShortHashKey(), k.Raw32());
}

const veldcfg::Node* nodeBackend::nodeByKeyLocked(const key::NodePublic& k) const {
  auto it = nodeByKey_.find(nodeKeyKey(k));
  if (it == nodeByKey_.end()) return nullptr;
  const veldcfg::Node* n = nodeByIDLocked(it->second);
  return n && n->Key == k ? n : nullptr;
}

const veldcfg::Node* nodeBackend::nodeByAddrLocked(const platform::net::Addr& ip) const {
  auto it = nodeByAddr_.find(addrKey(ip));
  if (it == nodeByAddr_.end()) return nullptr;
  const veldcfg::Node* n = nodeByIDLocked(it->second);
  if (!n) return nullptr;
  for (const platform::net::Prefix& pfx : n->Addresses) {
    if (pfx.IsSingleIP() && pfx.Address() == ip) return n;
  }
  return nullptr;
}

const veldcfg::Node* nodeBackend::nodeByFullNameLocked(std::string_view full) const {
  auto it = nodeByName_.find(textKey(full));
  if (it == nodeByName_.end()) return nullptr;
  const veldcfg::Node* n = nodeByIDLocked(it->second);
  return n && !n->Name.empty() && nameKey(n->Name) == full ? n : nullptr;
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
  auto it = nodeByStableID_.find(textKey(id.v));
  if (it == nodeByStableID_.end()) return nullptr;
  auto p = peers_.find(it->second);
  if (p == peers_.end() || p->second.get()->StableID != id) return nullptr;
  return &p->second;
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
  const std::optional<uint64_t> k = wgTextKey(s);
  if (!k) return {};
  auto it = nodeByWGString_.find(*k);
  if (it == nodeByWGString_.end()) return {};
  return {it->second, true};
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

uint64_t nodeBackend::wgTextKey(const key::NodePublic& k) { return *wgTextKey(k.WireGuardPeerString()); }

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
  // The entries name the nodes; each node's record has its key.
  std::vector<veldcfg::NodeID> ids;
  ids.reserve(nodeByKey_.size());
  nodeByKey_.forEach([&](uint64_t, veldcfg::NodeID id) { ids.push_back(id); });
  keys.reserve(ids.size());
  for (veldcfg::NodeID id : ids) {
    if (const veldcfg::Node* n = nodeByIDLocked(id)) keys.push_back(n->Key);
  }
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
