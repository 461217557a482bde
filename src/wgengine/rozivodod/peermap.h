// peerMap: the transport's index of its peers' endpoints, by node key, by
// node ID, by the source addresses bound to each peer (at most one of them
// a peer-relay address with a VNI) and by disco key.
//
// Locking: every operation but the disco-key readers runs under the owning
// Conn's mu, which the caller holds (the index does not name it). The disco
// sets have their own nodesMu: written exclusively while the caller also
// holds the Conn's mu, read shared without it (disco dispatch).
//
// Each peer has one record that the key, node-ID and address indexes share;
// its few bound addresses, and a disco key's few node keys, are kept in
// vectors, so an idle peer costs one entry in each index and no more.
//
// Inconsistencies (a zero node ID) stop the process through fatalf.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/sync/mutex.h"
#include "wgengine/rozivodod/endpoint.h"

namespace vd::rozivodod {

struct peerInfo {
  endpointPtr ep;
  // The source addresses bound to the peer (none while it is idle; a set
  // kept in a vector, as there are only a few).
  std::vector<epAddr> epAddrs;
};

class peerMap {
 public:
  // Inserts or refreshes e. The current disco key is e's control key, or,
  // with useAdvertisedKey, the key it advertised in-band; oldDiscoKey is the
  // key it was indexed under before.
  void upsertEndpoint(const endpointPtr& e, bool useAdvertisedKey, const key::DiscoPublic& oldDiscoKey)
      EXCLUDES(nodesMu_);
  // Binds a to the peer of k (unbinding it from any other peer); without a
  // peer for k, a ends up unbound.
  void setNodeKeyForEpAddr(const epAddr& a, const key::NodePublic& k);
  void deleteEndpoint(const endpointPtr& e) EXCLUDES(nodesMu_);
  void cleanFromNodesOfDisco(const key::DiscoPublic& d, const key::NodePublic& k) EXCLUDES(nodesMu_);

  bool knownPeerDiscoKey(const key::DiscoPublic& d) const EXCLUDES(nodesMu_);
  // Calls fn for each endpoint using d until it returns false; nodesMu is
  // held shared, so fn must not change the disco sets.
  void forEachEndpointWithDiscoKey(const key::DiscoPublic& d, const std::function<bool(const endpointPtr&)>& fn) const
      EXCLUDES(nodesMu_);

  endpointPtr endpointForNodeKey(const key::NodePublic& k) const;
  endpointPtr endpointForNodeID(veldcfg::NodeID id) const;
  endpointPtr endpointForEpAddr(const epAddr& a) const;
  size_t nodeCount() const { return byNodeKey_.size(); }
  // Equals nodeCount() unless the index is inconsistent.
  size_t nodeIDCount() const { return byNodeID_.size(); }
  void forEachEndpoint(const std::function<void(const endpointPtr&)>& fn) const;

  // For tests and consistency checks: the addresses bound to k's peer.
  std::unordered_set<epAddr> epAddrsOf(const key::NodePublic& k) const;
  bool hasRelayEpAddr(const key::NodePublic& k) const { return relayEpAddrByNodeKey_.contains(k); }
  size_t epAddrCount() const { return byEpAddr_.size(); }
  std::unordered_set<key::NodePublic> nodesOfDisco(const key::DiscoPublic& d) const EXCLUDES(nodesMu_);
  size_t discoKeyCount() const EXCLUDES(nodesMu_);

 private:
  std::unordered_map<key::NodePublic, std::shared_ptr<peerInfo>> byNodeKey_;
  std::unordered_map<epAddr, std::shared_ptr<peerInfo>> byEpAddr_;
  std::unordered_map<int64_t, std::shared_ptr<peerInfo>> byNodeID_;
  std::unordered_map<key::NodePublic, epAddr> relayEpAddrByNodeKey_;

  mutable platform::SharedMutex nodesMu_;
  // Each disco key's node keys, without repeats (usually one).
  std::unordered_map<key::DiscoPublic, std::vector<key::NodePublic>> nodesOfDisco_ GUARDED_BY(nodesMu_);
};

}  // namespace vd::rozivodod
