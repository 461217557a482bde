// Network-map intake: the self node, the peers by node ID, and one endpoint
// per peer that speaks disco (or only WireGuard) in the peer index.
#include <unordered_set>

#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "wgengine/rozivodod/discometrics.h"
#include "wgengine/rozivodod/knobs.h"
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

namespace {

// The outside VPN provider's WireGuard-only exit nodes are named under this
// domain; a node key moving between two of its node IDs is reported as the
// provider's fault rather than ours.
constexpr std::string_view korvathNodeSuffix = ".korvath.veld.";

bool hasCap(const veldcfg::Node& n, std::string_view cap) {
  for (const auto& [k, _] : n.CapMap) {
    if (k == cap) return true;
  }
  return false;
}

}  // namespace

// Read under mu_ when peers are applied. updateNodes compares the result with lastFlags_, so a
// changed flag alone is enough to send it through every peer again.
Transport::debugFlags Transport::debugFlagsLocked() const {
  return debugFlags{.heartbeatDisabled = knobsOf().enableSilentDisco() || silentDisco_.load(),
                    .probeUDPLifetimeOn = probeUDPLifetime_.load()};
}

// Both tables are keyed by node key, so this must run with the old key when a peer leaves or
// changes its key; otherwise the entries would outlive the key.
void Transport::forgetDerpRouteLocked(const key::NodePublic& k) {
  derpRoute_.erase(k);
  peerLastDerp_.erase(k);
}

// Applies the peers first, under mu_ inside updateNodes, then takes mu_ again to settle the
// relay-client state, and calls the relay manager last, with mu_ released. The peer snapshot taken
// in the second step therefore already holds the new peers.
void Transport::setNetworkMapInternal(veldcfg::NodeView self, std::vector<veldcfg::NodeView> peers, bool fromCache) {
  auto [changed, hadSelf] = updateNodes(self, peers);
  // An invalid self node turns the relay client off; the test comes first because the capability
  // checks read through self.get().
  const bool relayClient = self.valid() && !hasCap(*self.get(), "disable-relay-client") &&
                           !hasCap(*self.get(), "only-tcp-443");
  mono::Time since;
  bool relayFlipped = false;
  std::vector<veldcfg::NodeView> peerViews;
  {
    platform::MutexLock l(mu_);
    relayFlipped = relayClientEnabled_ != relayClient;
    relayClientEnabled_ = relayClient;
    if (closed_) return;
    // The views are copied only when the relay server set is to be recomputed, since the copy
    // grows with the number of peers.
    if (relayClient && (changed || relayFlipped)) peerViews = peerViewsLocked();
    usingCachedNetmap_.store(fromCache);
    // A cleared map: the next contact with the control plane counts as new.
    if (!self.valid()) initializedAt_.Store(mono::Now());
    since = initializedAt_.Load();
  }
  // Logged only on the step from no self node to having one, with the time elapsed since
  // initializedAt_.
  if (self.valid() && !hadSelf) {
    logf_("[v1] rozivodod: new contact: control-netmap usec=%d cached=%v", mono::Now().Sub(since).Microseconds(),
          fromCache);
  }
  if (changed || relayFlipped) {
    if (relayClient) {
      updateRelayServersSet(filt_.Load().get(), self, peerViews);
    } else {
      // With the relay client off, an empty set replaces whatever servers the manager had.
      relayManager_->handleRelayServersSet({});
    }
  }
}

void Transport::SetFilter(std::shared_ptr<const filter::Filter> f) {
  veldcfg::NodeView self;
  std::vector<veldcfg::NodeView> peers;
  {
    platform::MutexLock l(mu_);
    filt_.Store(f);
    // The filter is stored even when the relay client is off, so setNetworkMapInternal finds it if
    // a later map turns the client on.
    if (!relayClientEnabled_) return;
    self = self_;
    peers = peerViewsLocked();
  }
  // Its cost grows with the filter's capability rules times the peers: run
  // without mu.
  updateRelayServersSet(f.get(), self, peers);
}

std::vector<veldcfg::NodeView> Transport::peerViewsLocked() const {
  std::vector<veldcfg::NodeView> out;
  out.reserve(peersByID_.size());
  for (const auto& [_, n] : peersByID_) out.push_back(n);
  return out;
}

// Returns whether the peers were processed and whether there was a self node before this call.
// self_ is replaced even when the peers turn out unchanged, so hadSelf is read first. A closed
// transport changes nothing and returns false for both.
std::pair<bool, bool> Transport::updateNodes(const veldcfg::NodeView& self,
                                             const std::vector<veldcfg::NodeView>& peers) {
  platform::MutexLock l(mu_);
  if (closed_) return {false, false};
  discoMetricsOf().netmapNumPeers->Set(static_cast<int64_t>(peers.size()));
  const bool hadSelf = self_.valid();
  self_ = self;
  const debugFlags flags = debugFlagsLocked();

  // Shortcut for a repeated map: with equal flags and equal sizes, a peer that is new or differs
  // ends the search and forces the full pass. Equal flags are required because endpoints receive
  // them only through the upserts.
  if (lastFlags_ == flags && peers.size() == peersByID_.size()) {
    bool same = true;
    for (const veldcfg::NodeView& p : peers) {
      auto it = peersByID_.find(p.get()->ID.v);
      if (it == peersByID_.end() || !veldcfg::NodesEqual(it->second.get(), p.get())) {
        same = false;
        break;
      }
    }
    if (same) return {false, hadSelf};
  }
  lastFlags_ = flags;
  logf_("[v1] rozivodod: got updated network map; %d peers", peers.size());

  std::vector<std::pair<int64_t, veldcfg::NodeView>> byID;
  byID.reserve(peers.size());
  peerMap_.reserve(peers.size());
  for (const veldcfg::NodeView& p : peers) {
    byID.emplace_back(p.get()->ID.v, p);
    upsertPeerLocked(p, flags, debugRingBufferSize(peers.size()));
  }
  // Of two peers with one ID the later stays, as the upserts left it.
  auto next = flatmap::flatMap<int64_t, veldcfg::NodeView>::Build(std::move(byID));
  if (next.size() < peers.size()) {
    platform::log::PeerBug(logf_, "rozivodod.updateNodes.duplicateIDs", "rozivodod.updateNodes: %d peers input but %d unique IDs",
                           peers.size(), next.size());
  }
  // Must run before peersByID_ is replaced, as it needs the old keys. A peer that keeps its ID but
  // has a new key loses the routes of the old key.
  for (const auto& [id, old] : peersByID_) {
    auto it = next.find(id);
    if (it == next.end() || it->second.get()->Key != old.get()->Key) forgetDerpRouteLocked(old.get()->Key);
  }
  // Also evaluated before the move below, while peersByID_ still tells whether there were peers
  // earlier.
  const bool firstPeers = peersByID_.empty() && !next.empty();
  peersByID_ = std::move(next);
  // ReSTUN takes mu_, held here.
  if (firstPeers && !privateKey_.IsZero()) goTask([this] { ReSTUN("non-zero-peers"); });

  if (peerMap_.nodeCount() != peerMap_.nodeIDCount()) {
    platform::log::Bug(logf_, "rozivodod.updateNodes", "internal error: peerMap.byNodeKey and byNodeID out of sync");
  }
  if (peerMap_.nodeCount() != peersByID_.size()) {
    std::unordered_set<key::NodePublic> keep;
    for (const auto& [_, n] : peersByID_) keep.insert(n.get()->Key);
    // Endpoints whose key belongs to no current peer are collected first and deleted afterwards,
    // so the index is not modified while forEachEndpoint walks it.
    std::vector<endpointPtr> gone;
    peerMap_.forEachEndpoint([&](const endpointPtr& ep) {
      if (!keep.contains(ep->publicKey)) gone.push_back(ep);
    });
    for (const endpointPtr& ep : gone) peerMap_.deleteEndpoint(ep);
  }
  // Comes after the endpoint deletions, so that disco keys known only through a deleted endpoint
  // are dropped here as well.
  for (auto it = discoInfo_.begin(); it != discoInfo_.end();) {
    it = peerMap_.knownPeerDiscoKey(it->first) ? std::next(it) : discoInfo_.erase(it);
  }
  return {true, hadSelf};
}

// Entries of history for one endpoint, shrinking as peers grow and never below 2. With the default
// budget of 4194304, 100 peers give 4194304 / 51200 = 81, while 10000 peers give 0, raised to 2.
// Zero peers returns early, which avoids dividing by zero.
size_t debugRingBufferSize(size_t peers) {
  if (peers == 0) return 2;
  const int64_t knob = knobsOf().ringBufferMaxSizeBytes();
  const size_t budget = knob > 0 ? static_cast<size_t>(knob) : size_t{4} << 20;
  return std::max<size_t>(2, budget / (512 * peers));
}

// Brings the peer index in line with one node: updates, replaces, creates or deletes its endpoint.
// The lookup goes by node ID first, then by key, so that a key already held under another ID is
// caught before a second endpoint is made for it. historySize matters only for a new endpoint.
void Transport::upsertPeerLocked(const veldcfg::NodeView& nv, debugFlags flags, size_t historySize) {
  const veldcfg::Node& n = *nv.get();
  if (n.ID.IsZero()) {
    platform::log::Bug(logf_, "rozivodod.upsertPeer.zeroID", "node with zero ID");
    return;
  }
  if (n.Key.IsZero()) {
    platform::log::Bug(logf_, "rozivodod.upsertPeer.zeroKey", "node with zero key");
    return;
  }
  endpointPtr ep = peerMap_.endpointForNodeID(n.ID);
  if (ep && ep->publicKey != n.Key) {
    // A new node key under the same node ID: a new endpoint.
    peerMap_.deleteEndpoint(ep);
    ep = nullptr;
  }
  if (ep) {
    // The peer no longer speaks disco and is not WireGuard-only, so it cannot keep an endpoint.
    if (n.DiscoKey.IsZero() && !n.rare->IsWireGuardOnly) {
      peerMap_.deleteEndpoint(ep);
      return;
    }
    // The old disco key is read before updateFromNode can change it; upsertEndpoint needs it to
    // tell which key the endpoint was indexed under.
    const auto d = ep->disco();
    const key::DiscoPublic oldDisco = d ? d->controlKey : key::DiscoPublic();
    ep->updateFromNode(&n, flags.heartbeatDisabled);
    ep->setProbeUDPLifetimeOn(flags.probeUDPLifetimeOn);
    peerMap_.upsertEndpoint(ep, false, oldDisco);
    return;
  }
  // Nothing is indexed for this node in any of these cases; the endpoint already holding the key
  // stays as it is.
  if (const endpointPtr other = peerMap_.endpointForNodeKey(n.Key)) {
    if (other->nodeID == n.ID) {
      platform::log::Bug(logf_, "rozivodod.upsertPeer", "public key found in peerMap but not by nodeID");
    } else if (n.Name.ends_with(korvathNodeSuffix)) {
      platform::log::Bug(logf_, "rozivodod.upsertPeer.keyMoved", "korvath node key moved between nodeIDs (old=%v new=%v, key=%s)",
                            other->nodeID.v, n.ID.v, n.Key.String());
    } else {
      platform::log::Bug(logf_, "rozivodod.upsertPeer.keyMoved", "public key moved between nodeIDs (old=%v new=%v, key=%s)",
                            other->nodeID.v, n.ID.v, n.Key.String());
    }
    return;
  }
  if (n.DiscoKey.IsZero() && !n.rare->IsWireGuardOnly) return;

  // Built on the first new endpoint and shared by the later ones.
  if (!endpointEnv_) {
    auto env = std::make_shared<endpointEnv>();
    // Weak: the transport owns its endpoints through the peer index.
    env->host = asEndpointHost();
    env->logf = logf_;
    env->clock = clock_;
    env->monoNow = monoNow_;
    endpointEnv_ = std::move(env);
  }
  endpointOptions o;
  o.nodeID = n.ID;
  o.publicKey = n.Key;
  if (!n.Addresses.empty()) o.nodeAddr = n.Addresses.begin()->Address();
  o.isWireguardOnly = n.rare->IsWireGuardOnly;
  o.discoKey = n.DiscoKey;  // a new peer's key is not a change of key
  o.heartbeatDisabled = flags.heartbeatDisabled;
  o.env = endpointEnv_;
  o.historySize = historySize;
  ep = std::make_shared<endpoint>(std::move(o));
  if (knobsOf().debugPeerMap()) logEndpointCreatedLocked(n);
  ep->updateFromNode(&n, flags.heartbeatDisabled);
  ep->setProbeUDPLifetimeOn(flags.probeUDPLifetimeOn);
  peerMap_.upsertEndpoint(ep, false, key::DiscoPublic());
}

void Transport::logEndpointCreatedLocked(const veldcfg::Node& n) {
  std::string tail;
  if (n.HomeDERP != 0) {
    std::string code;
    if (derpMap_) {
      if (auto it = derpMap_->Regions.find(n.HomeDERP); it != derpMap_->Regions.end() && it->second) {
        code = "(" + it->second->RegionCode + ")";
      }
    }
    tail += platform::Sprintf("derp=%v%s ", n.HomeDERP, code);
  }
  for (const platform::net::Prefix& p : n.AllowedIPs) {
    tail += "aip=" + (p.IsSingleIP() ? p.Address().String() : p.String()) + " ";
  }
  for (const AddrPort& ep : n.Endpoints) tail += "ep=" + ep.String() + " ";
  logf_("rozivodod: created endpoint key=%s: disco=%s; %v", n.Key.ShortString(), n.DiscoKey.ShortString(), tail);
}

// The single-peer form of updateNodes: it touches one entry and leaves the others alone, then
// re-evaluates only this peer as a relay server.
void Transport::UpsertPeer(veldcfg::NodeView nv) {
  platform::MutexLock l(mu_);
  if (closed_) return;
  const veldcfg::Node& n = *nv.get();
  if (n.ID.IsZero()) {
    platform::log::Bug(logf_, "rozivodod.UpsertPeer.zeroID", "UpsertPeer: node with zero ID");
    return;
  }
  const debugFlags flags = debugFlagsLocked();
  // Compares with the stored node before it is overwritten below, the last point at which the old
  // key is available.
  if (auto it = peersByID_.find(n.ID.v); it != peersByID_.end() && it->second.get()->Key != n.Key) {
    forgetDerpRouteLocked(it->second.get()->Key);
  }
  // Read before the insertion, which would make it false in every case.
  const bool wasEmpty = peersByID_.empty();
  peersByID_[n.ID.v] = nv;
  if (wasEmpty && !privateKey_.IsZero()) goTask([this] { ReSTUN("non-zero-peers"); });
  upsertPeerLocked(nv, flags, debugRingBufferSize(peersByID_.size()));
  if (!relayClientEnabled_) return;
  const std::shared_ptr<const filter::Filter> f = filt_.Load();
  // A peer that does not qualify is removed rather than skipped, since it may have qualified
  // before this update.
  if (const auto c = relayCandidate(f.get(), self_.valid() ? self_.get() : nullptr, &n)) {
    relayManager_->handleRelayServerUpsert(*c);
  } else {
    relayManager_->handleRelayServerRemove(n.Key);
  }
}

void Transport::RemovePeer(veldcfg::NodeID id) {
  platform::MutexLock l(mu_);
  if (closed_) return;
  auto it = peersByID_.find(id.v);
  if (it == peersByID_.end()) return;
  // A copy of the view keeps the node reachable after the erase; the key and dk below are read
  // from it.
  const veldcfg::NodeView nv = it->second;
  peersByID_.erase(it);
  forgetDerpRouteLocked(nv.get()->Key);
  if (const endpointPtr ep = peerMap_.endpointForNodeID(id)) peerMap_.deleteEndpoint(ep);
  const key::DiscoPublic& dk = nv.get()->DiscoKey;
  // Asked after the endpoint is deleted, so a disco key still known through another peer keeps its
  // entry.
  if (!dk.IsZero() && !peerMap_.knownPeerDiscoKey(dk)) discoInfo_.erase(dk);
  if (relayClientEnabled_) relayManager_->handleRelayServerRemove(nv.get()->Key);
}

// Applies home-relay and endpoint changes without a full map. Each change goes both to a private
// copy of the node and to the live endpoint if there is one; the copies replace the stored views
// at the end. Other kinds of mutation and unknown node IDs are skipped.
void Transport::UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& muts) {
  platform::MutexLock l(mu_);
  std::unordered_map<int64_t, veldcfg::Node> clones;
  for (const netmap::NodeMutationPtr& m : muts) {
    const auto* home = dynamic_cast<const netmap::NodeMutationDERPHome*>(m.get());
    const auto* eps = dynamic_cast<const netmap::NodeMutationEndpoints*>(m.get());
    if (!home && !eps) continue;
    const int64_t id = m->NodeIDBeingMutated().v;
    auto clone = clones.find(id);
    // One clone per node and call, so two mutations of the same node build on each other instead
    // of the second starting from the stored view.
    if (clone == clones.end()) {
      auto it = peersByID_.find(id);
      if (it == peersByID_.end()) continue;
      clone = clones.emplace(id, it->second.get()->Clone()).first;
    }
    m->Apply(clone->second);
    if (const endpointPtr ep = peerMap_.endpointForNodeID(veldcfg::NodeID(id))) {
      if (eps) {
        // Lock order: mu_, then the endpoint's lock.
        platform::MutexLock el(ep->mu_);
        ep->setEndpointsLocked(std::vector<AddrPort>(eps->Endpoints.begin(), eps->Endpoints.end()));
      } else {
        ep->setDERPHome(home->DERPRegion);
      }
    }
  }
  for (auto& [id, n] : clones) peersByID_[id] = platform::json::NewView(std::move(n));
  usingCachedNetmap_.store(false);
}

void Transport::SetSilentDisco(bool on) {
  // An unchanged setting returns without taking mu_. The flag is stored before the lock, so an
  // endpoint created before the walk is reached by it, and one created later reads the new value
  // through debugFlagsLocked.
  if (silentDisco_.exchange(on) == on) return;
  platform::MutexLock l(mu_);
  peerMap_.forEachEndpoint([on](const endpointPtr& ep) { ep->setHeartbeatDisabled(on); });
}

void Transport::SetProbeUDPLifetime(bool on) {
  // Same order as in SetSilentDisco, flag first and then the walk, for the same reason.
  if (probeUDPLifetime_.exchange(on) == on) return;
  platform::MutexLock l(mu_);
  peerMap_.forEachEndpoint([on](const endpointPtr& ep) { ep->setProbeUDPLifetimeOn(on); });
}

}  // namespace vd::rozivodod
