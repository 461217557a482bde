// peerMap: the transport's index of its peers' endpoints, by node key, by
// node ID, by the source addresses bound to each peer (at most one of them
// a peer-relay address with a VNI) and by disco key.
//
// Locking: every operation but the disco-key readers runs under the owning
// Conn's mu, which the caller holds (the index does not name it). The disco
// sets have their own nodesMu: written exclusively while the caller also
// holds the Conn's mu, read shared without it (disco dispatch).
//
// Each peer has one record, in one array; the key, node-ID and disco-key
// indexes are open-addressing tables of record numbers (flat_index.h), so an
// idle peer costs its record and a few bytes in each index, with no
// allocation of its own. The few addresses bound to a peer that had traffic
// are kept in a vector, in a map by record.
//
// Inconsistencies (a zero node ID) stop the process through fatalf.
#pragma once

#include <compare>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/sync/mutex.h"
#include "util/flatindex/flat_index.h"
#include "wgengine/rozivodod/endpoint.h"

namespace vd::rozivodod {

struct peerInfo {
  endpointPtr ep;  // null: a free record
  // Counts the record's reuses: a disco-index entry made for an earlier
  // peer in this record is stale.
  uint32_t gen = 0;
};
static_assert(sizeof(peerInfo) == 24);  // every peer has one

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
  // Room for n records in all, so that a whole map's peers go in without
  // the slack of a doubling vector (a third of its records, on average).
  void reserve(size_t n) { recs_.reserve(n); }
  size_t nodeCount() const { return byNodeKey_.size(); }
  // Equals nodeCount() unless the index is inconsistent.
  size_t nodeIDCount() const { return byNodeID_.size(); }
  void forEachEndpoint(const std::function<void(const endpointPtr&)>& fn) const;

  // For tests and consistency checks: the addresses bound to k's peer.
  std::unordered_set<epAddr> epAddrsOf(const key::NodePublic& k) const;
  bool hasRelayEpAddr(const key::NodePublic& k) const;
  size_t epAddrCount() const { return byEpAddr_.size(); }
  std::unordered_set<key::NodePublic> nodesOfDisco(const key::DiscoPublic& d) const EXCLUDES(nodesMu_);
  size_t discoKeyCount() const EXCLUDES(nodesMu_);

 private:
  static constexpr uint32_t kNoRecord = UINT32_MAX;
  // An index entry: a record number.
  struct recSlot {
    uint32_t rec = kNoRecord;
    bool empty() const { return rec == kNoRecord; }
  };
  // A node-ID entry: the ID, the record and its generation then.
  struct idSlot {
    int64_t id = 0;
    uint32_t rec = kNoRecord;
    uint32_t gen = 0;
    bool empty() const { return rec == kNoRecord; }
  };
  // A disco key as the disco index keeps it: 128 bits of keyed hash
  // (SipHash under the process's secret, of the key followed by a 0 and by
  // a 1) in place of its 32 bytes, so that a slot takes 24 bytes, not 40.
  // The keys are the peers' choice, but without the secret no one can make
  // two of them share a print, and by chance two keys share one once in
  // 2^128: a print stands for its key.
  struct discoPrint {
    uint64_t lo = 0, hi = 0;
    static discoPrint Of(const key::DiscoPublic& d);
    friend bool operator==(const discoPrint&, const discoPrint&) = default;
    friend auto operator<=>(const discoPrint&, const discoPrint&) = default;
  };
  // A disco-key entry: the key's print, the record and its generation then.
  struct discoSlot {
    discoPrint key;
    uint32_t rec = kNoRecord;
    uint32_t gen = 0;
    bool empty() const { return rec == kNoRecord; }
  };
  static_assert(sizeof(discoSlot) == 24);

  static uint64_t hashOf(const key::NodePublic& k) { return std::hash<key::NodePublic>()(k); }
  static uint64_t hashOf(int64_t id) { return static_cast<uint64_t>(id); }
  // A print is a keyed hash already.
  static uint64_t hashOf(const discoPrint& d) { return d.lo; }
  uint64_t keyHashOf(const recSlot& s) const { return hashOf(recs_[s.rec].ep->publicKey); }

  // The record of k's peer; kNoRecord without one.
  uint32_t recordOf(const key::NodePublic& k) const;
  uint32_t recordOfID(int64_t id) const;
  // Whether an entry made for record rec at generation gen is of a live
  // record's present peer.
  bool live(uint32_t rec, uint32_t gen) const { return rec < recs_.size() && recs_[rec].ep && recs_[rec].gen == gen; }
  bool liveDisco(const discoSlot& s) const { return live(s.rec, s.gen); }
  void eraseDisco(const discoPrint& d, uint32_t r) REQUIRES(nodesMu_);
  void insertDisco(const discoSlot& s) REQUIRES(nodesMu_);
  // Drops a from record r's bound addresses.
  void unbind(uint32_t r, const epAddr& a);
  // Record r's bound addresses; null without any.
  const std::vector<epAddr>* boundOf(uint32_t r) const {
    auto it = bound_.find(r);
    return it == bound_.end() ? nullptr : &it->second;
  }
  // The relay address bound to record r; invalid without one.
  epAddr relayAddrOf(uint32_t r) const;

  // The records and the free ones' numbers. Records are added and freed
  // with nodesMu also held, as the disco readers look at them.
  std::vector<peerInfo> recs_;
  std::vector<uint32_t> free_;
  flatindex::flatIndex<recSlot> byNodeKey_;
  // A newer endpoint with the same node ID takes the entry over; an endpoint
  // re-created under a record's key with another node ID adds an entry,
  // and the old one stays (the consistency check counts them). Entries of
  // a record since freed are stale: found by no lookup, but still counted.
  flatindex::flatIndex<idSlot> byNodeID_;
  std::unordered_map<epAddr, uint32_t> byEpAddr_;
  // The source addresses bound to each record's peer, for the records
  // that have any (an idle peer has none, and its record no room for
  // them); a set kept in a vector, as there are only a few, at most one
  // with a VNI.
  std::unordered_map<uint32_t, std::vector<epAddr>> bound_;

  mutable platform::SharedMutex nodesMu_;
  // Each disco key's peers, one entry per (key, peer), usually one per key.
  // An entry of a record since freed is stale: readers skip it, and the
  // next growth of the table drops it.
  flatindex::flatIndex<discoSlot> byDisco_ GUARDED_BY(nodesMu_);
};

}  // namespace vd::rozivodod
