#include "ipn/ipnlocal/node_backend.h"

#include <algorithm>

#include "platform/chan/select.h"
#include "platform/strings/strings.h"
#include "util/dnsname/dnsname.h"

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

// Drops the entries that an ID of 0 wrote: no index ever maps to node 0.
template <class M>
void sweepZeroIDs(M& m) {
  std::erase_if(m, [](const auto& kv) { return kv.second == veldcfg::NodeID(); });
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
  netMap_ = std::move(nm);
  rebuildIndexesLocked();
  packetFilter_ = netMap_ ? netMap_->PacketFilter : nullptr;
  packetFilterRules_ = netMap_ ? netMap_->PacketFilterRules : json::List<veldcfg::FilterRule>();
  NetMapChanges changes = updatePeersLocked();
  userProfiles_.clear();
  if (netMap_) userProfiles_ = netMap_->UserProfiles;
  return changes;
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
  if (!netMap_) return;
  std::vector<const veldcfg::Node*> nodes;
  nodes.reserve(netMap_->Peers.size() + 1);
  if (netMap_->SelfNode.valid()) nodes.push_back(netMap_->SelfNode.get());
  for (const veldcfg::NodeView& p : netMap_->Peers) nodes.push_back(p.get());

  for (const veldcfg::Node* n : nodes) {
    for (const platform::net::Prefix& pfx : n->Addresses) {
      if (pfx.IsSingleIP()) nodeByAddr_[pfx.Address()] = n->ID;
    }
  }
  for (const veldcfg::Node* n : nodes) nodeByKey_[n->Key] = n->ID;
  nodeByWGString_.reserve(nodes.size());
  for (const veldcfg::Node* n : nodes) nodeByWGString_[n->Key.WireGuardPeerString()] = n->ID;
  nodeByStableID_.reserve(nodes.size());
  for (const veldcfg::NodeView& p : netMap_->Peers) nodeByStableID_[p.get()->StableID] = p.get()->ID;
  nodeByName_.reserve(2 * nodes.size());
  const std::string suffix = netMap_->VeldDNSSuffix();
  for (const veldcfg::Node* n : nodes) addNodeNameLocked(n->Name, n->ID, suffix);
  sweepZeroIDs(nodeByAddr_);
  sweepZeroIDs(nodeByKey_);
  sweepZeroIDs(nodeByWGString_);
  sweepZeroIDs(nodeByStableID_);
  sweepZeroIDs(nodeByName_);

  for (const veldcfg::DNSRecord& rec : netMap_->DNS.ExtraRecords) {
    if (!rec.Type.empty()) continue;
    auto ip = platform::net::ParseAddr(rec.Value);
    if (ip.ok()) extraDNS_[nameKey(rec.Name)] = *ip;
  }
}

// The full name, and the short host name when the full one lies under the
// network's DNS suffix.
void nodeBackend::addNodeNameLocked(const std::string& name, veldcfg::NodeID id, const std::string& suffix) {
  if (name.empty()) return;
  const std::string full = nameKey(name);
  nodeByName_[full] = id;
  if (!suffix.empty() && dnsname::HasSuffix(full, suffix)) nodeByName_[std::string(dnsname::TrimSuffix(full, suffix))] = id;
}

nodeBackend::NetMapChanges nodeBackend::updatePeersLocked() {
  struct Was {
    key::DiscoPublic disco;
    bool hybrid = false;
  };
  std::vector<veldcfg::NodeID> old_ids;
  old_ids.reserve(peers_.size());
  std::map<key::NodePublic, Was> was;
  for (const auto& [id, p] : peers_) {
    old_ids.push_back(id);
    was[p.get()->Key] = Was{p.get()->DiscoKey, hybridCapable(*p.get())};
  }
  peers_.clear();
  if (netMap_) {
    for (const veldcfg::NodeView& p : netMap_->Peers) peers_[p.get()->ID] = p;
    peers_.erase(veldcfg::NodeID());
  }

  NetMapChanges changes;
  for (const auto& [id, p] : peers_) {
    const veldcfg::Node& n = *p.get();
    auto it = was.find(n.Key);
    if (it == was.end()) continue;
    if (!it->second.disco.IsZero() && discoChanged(n.Key, it->second.disco, n.DiscoKey)) changes.disco.insert(n.Key);
    if (it->second.hybrid != hybridCapable(n)) changes.hybrid.insert(n.Key);
  }

  routemanager::Mutation mut = routeMgr_.Begin();
  for (veldcfg::NodeID id : old_ids) {
    if (!peers_.contains(id)) mut.RemovePeer(id);
  }
  for (const auto& [id, p] : peers_) mut.UpsertPeer(*p.get());
  changes.routes = mut.Commit();
  return changes;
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
  lastProtocols_[k] = protocol;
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
  auto it = nodeByKey_.find(k);
  if (it == nodeByKey_.end()) return {};
  return {it->second, true};
}

std::pair<veldcfg::NodeID, bool> nodeBackend::NodeByWireGuardString(const std::string& s) {
  platform::MutexLock lock(mu_);
  auto it = nodeByWGString_.find(s);
  if (it == nodeByWGString_.end()) return {};
  return {it->second, true};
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
  auto it = nodeByName_.find(name);
  if (it == nodeByName_.end()) return {};
  return {it->second, true};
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
  keys.reserve(nodeByKey_.size());
  for (const auto& [k, id] : nodeByKey_) keys.push_back(k);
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
  auto it = nodeByAddr_.find(ip);
  if (it == nodeByAddr_.end()) return {};
  return {it->second, true};
}

std::pair<veldcfg::NodeView, bool> nodeBackend::PeerByStableID(const veldcfg::StableNodeID& id) {
  platform::MutexLock lock(mu_);
  auto it = nodeByStableID_.find(id);
  if (it == nodeByStableID_.end()) return {};
  auto p = peers_.find(it->second);
  if (p == peers_.end()) return {};
  return {p->second, true};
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
