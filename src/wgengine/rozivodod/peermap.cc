#include "wgengine/rozivodod/peermap.h"

#include <algorithm>

#include "platform/log/bug.h"

namespace vd::rozivodod {

namespace {

template <class T>
void insertOnce(std::vector<T>& v, const T& x) {
  if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
}

template <class T>
void eraseValue(std::vector<T>& v, const T& x) {
  if (auto it = std::find(v.begin(), v.end(), x); it != v.end()) v.erase(it);
}

}  // namespace

void peerMap::upsertEndpoint(const endpointPtr& e, bool useAdvertisedKey, const key::DiscoPublic& oldDiscoKey) {
  if (e->nodeID.IsZero()) {
    platform::log::Bug(platform::log::kStandardLogf, "rozivodod.upsertEndpoint",
                       "internal error: upsertEndpoint called with zero NodeID");
  }
  auto& pi = byNodeKey_[e->publicKey];
  if (!pi) pi = std::make_shared<peerInfo>(peerInfo{e, {}});
  // A peer re-created under the same key takes over the existing record.
  pi->ep = e;
  byNodeID_[e->nodeID.v] = pi;

  const auto d = e->disco();
  key::DiscoPublic current;
  if (d) current = useAdvertisedKey ? d->vdmpKey : d->controlKey;
  if (!d || current != oldDiscoKey) cleanFromNodesOfDisco(oldDiscoKey, e->publicKey);

  if (e->isWireguardOnly) {
    // Their packets are known by their current candidates (there is no
    // disco to tell), so a map that moves the peer moves its sources too.
    for (const auto& [ap, _] : e->candidates()) setNodeKeyForEpAddr(epAddr{ap, {}}, e->publicKey);
  } else if (!current.IsZero()) {
    platform::WriterMutexLock l(nodesMu_);
    insertOnce(nodesOfDisco_[current], e->publicKey);
  }
}

void peerMap::setNodeKeyForEpAddr(const epAddr& a, const key::NodePublic& k) {
  if (auto it = byEpAddr_.find(a); it != byEpAddr_.end()) {
    const auto old = it->second;
    eraseValue(old->epAddrs, a);
    byEpAddr_.erase(it);
    if (a.vni.IsSet()) relayEpAddrByNodeKey_.erase(old->ep->publicKey);
  }
  auto it = byNodeKey_.find(k);
  if (it == byNodeKey_.end()) return;
  const auto& pi = it->second;
  if (a.vni.IsSet()) {
    if (auto r = relayEpAddrByNodeKey_.find(k); r != relayEpAddrByNodeKey_.end()) {
      eraseValue(pi->epAddrs, r->second);
      byEpAddr_.erase(r->second);
    }
    relayEpAddrByNodeKey_[k] = a;
  }
  insertOnce(pi->epAddrs, a);
  byEpAddr_[a] = pi;
}

void peerMap::deleteEndpoint(const endpointPtr& e) {
  if (!e) return;
  e->stopAndReset();
  if (const auto d = e->disco()) {
    if (!d->controlKey.IsZero()) cleanFromNodesOfDisco(d->controlKey, e->publicKey);
    if (!d->vdmpKey.IsZero()) cleanFromNodesOfDisco(d->vdmpKey, e->publicKey);
  }
  std::shared_ptr<peerInfo> pi;
  if (auto it = byNodeKey_.find(e->publicKey); it != byNodeKey_.end()) {
    pi = it->second;
    byNodeKey_.erase(it);
  }
  if (auto it = byNodeID_.find(e->nodeID.v); it != byNodeID_.end() && it->second->ep == e) byNodeID_.erase(it);
  if (!pi) return;
  for (const auto& a : pi->epAddrs) byEpAddr_.erase(a);
  relayEpAddrByNodeKey_.erase(e->publicKey);
}

void peerMap::cleanFromNodesOfDisco(const key::DiscoPublic& d, const key::NodePublic& k) {
  platform::WriterMutexLock l(nodesMu_);
  auto it = nodesOfDisco_.find(d);
  if (it == nodesOfDisco_.end()) return;
  eraseValue(it->second, k);
  if (it->second.empty()) nodesOfDisco_.erase(it);
}

bool peerMap::knownPeerDiscoKey(const key::DiscoPublic& d) const {
  platform::ReaderMutexLock l(nodesMu_);
  return nodesOfDisco_.contains(d);
}

void peerMap::forEachEndpointWithDiscoKey(const key::DiscoPublic& d,
                                          const std::function<bool(const endpointPtr&)>& fn) const {
  platform::ReaderMutexLock l(nodesMu_);
  auto it = nodesOfDisco_.find(d);
  if (it == nodesOfDisco_.end()) return;
  for (const auto& k : it->second) {
    auto p = byNodeKey_.find(k);
    if (p == byNodeKey_.end()) continue;
    if (!fn(p->second->ep)) return;
  }
}

endpointPtr peerMap::endpointForNodeKey(const key::NodePublic& k) const {
  if (k.IsZero()) return nullptr;
  auto it = byNodeKey_.find(k);
  return it == byNodeKey_.end() ? nullptr : it->second->ep;
}

endpointPtr peerMap::endpointForNodeID(veldcfg::NodeID id) const {
  auto it = byNodeID_.find(id.v);
  return it == byNodeID_.end() ? nullptr : it->second->ep;
}

endpointPtr peerMap::endpointForEpAddr(const epAddr& a) const {
  auto it = byEpAddr_.find(a);
  return it == byEpAddr_.end() ? nullptr : it->second->ep;
}

void peerMap::forEachEndpoint(const std::function<void(const endpointPtr&)>& fn) const {
  for (const auto& [k, pi] : byNodeKey_) fn(pi->ep);
}

std::unordered_set<epAddr> peerMap::epAddrsOf(const key::NodePublic& k) const {
  auto it = byNodeKey_.find(k);
  if (it == byNodeKey_.end()) return {};
  return std::unordered_set<epAddr>(it->second->epAddrs.begin(), it->second->epAddrs.end());
}

std::unordered_set<key::NodePublic> peerMap::nodesOfDisco(const key::DiscoPublic& d) const {
  platform::ReaderMutexLock l(nodesMu_);
  auto it = nodesOfDisco_.find(d);
  if (it == nodesOfDisco_.end()) return {};
  return std::unordered_set<key::NodePublic>(it->second.begin(), it->second.end());
}

size_t peerMap::discoKeyCount() const {
  platform::ReaderMutexLock l(nodesMu_);
  return nodesOfDisco_.size();
}

}  // namespace vd::rozivodod
