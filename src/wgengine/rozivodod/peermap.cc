/*
 * Finds a peer's endpoint by first turning a node key, node ID, source address or disco key into a
 * record number in recs_. upsertEndpoint claims or refreshes the record and its ID and disco
 * entries, setNodeKeyForEpAddr keeps byEpAddr_ and bound_ mirroring each other, and deleteEndpoint
 * takes the entries out before freeing the record. Node-key and address entries are gone by the
 * time a record is freed, so their lookups trust the number they find. ID and disco entries may
 * outlive the peer, so their lookups compare generations too.
 */
#include "wgengine/rozivodod/peermap.h"

#include <algorithm>
#include <array>
#include <set>

#include "platform/crypto/shorthash.h"
#include "platform/log/bug.h"

namespace vd::rozivodod {

namespace {

template <class T>
void insertOnce(std::vector<T>& v, const T& x) {
  if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
}

template <class T>
void eraseValue(std::vector<T>& v, const T& x) {
  // Removing the first match is enough, as insertOnce admits no duplicates.
  if (auto it = std::find(v.begin(), v.end(), x); it != v.end()) v.erase(it);
}

}  // namespace

uint32_t peerMap::recordOf(const key::NodePublic& k) const {
  // Dereferences ep unchecked: an entry in byNodeKey_ must point to a filled record.
  const recSlot* s = byNodeKey_.find(hashOf(k), [&](const recSlot& x) { return recs_[x.rec].ep->publicKey == k; });
  return s ? s->rec : kNoRecord;
}

uint32_t peerMap::recordOfID(int64_t id) const {
  const idSlot* s = byNodeID_.find(hashOf(id), [&](const idSlot& x) { return x.id == id; });
  // With an entry for record 4 at generation 0, deleting that peer raises the record to 1, so the
  // entry fails live() even after another peer moves in.
  return s && live(s->rec, s->gen) ? s->rec : kNoRecord;
}

peerMap::discoPrint peerMap::discoPrint::Of(const key::DiscoPublic& d) {
  std::array<uint8_t, key::DiscoPublic::kSize + 1> b{};
  const auto& raw = d.Raw32();
  std::copy(raw.begin(), raw.end(), b.begin());
  const platform::crypto::ShortHashKey& k = platform::crypto::ProcessShortHashKey();
  discoPrint p;
  p.lo = platform::crypto::ShortHash(k, b);
  b.back() = 1;
  p.hi = platform::crypto::ShortHash(k, b);
  return p;
}

void peerMap::eraseDisco(const discoPrint& d, uint32_t r) {
  const uint32_t gen = recs_[r].gen;
  // Matching the generation too leaves alone an entry that an earlier peer of this record made
  // under the same key.
  byDisco_.erase(hashOf(d), [&](const discoSlot& x) { return x.rec == r && x.gen == gen && x.key == d; },
                 [](const discoSlot& x) { return hashOf(x.key); });
}

void peerMap::unbind(uint32_t r, const epAddr& a) {
  auto it = bound_.find(r);
  if (it == bound_.end()) return;
  eraseValue(it->second, a);
  // An emptied vector is dropped, so boundOf returns null rather than an empty list.
  if (it->second.empty()) bound_.erase(it);
}

void peerMap::insertDisco(const discoSlot& s) {
  const auto hash = [](const discoSlot& x) { return hashOf(x.key); };
  // Stale entries go when the table would grow for them.
  if ((byDisco_.size() + 1) * 4 > byDisco_.capacity() * 3) {
    // Starts at 1 for the entry about to go in. Of 12 entries in a table of 16, 13 * 4 > 48 forces
    // a rehash: if all are live the new capacity is 32, but if only 5 are, 6 * 4 > 24 is false and
    // it shrinks to 8.
    size_t live = 1;
    byDisco_.forEach([&](const discoSlot& x) { live += liveDisco(x); });
    size_t cap = 8;
    while (live * 4 > cap * 3) cap *= 2;
    byDisco_.rehash(cap, hash, [this](const discoSlot& x) { return liveDisco(x); });
  }
  byDisco_.insert(hashOf(s.key), s, hash);
}

epAddr peerMap::relayAddrOf(uint32_t r) const {
  const std::vector<epAddr>* bound = boundOf(r);
  if (!bound) return {};
  for (const epAddr& a : *bound) {
    if (a.vni.IsSet()) return a;
  }
  return {};
}

void peerMap::upsertEndpoint(const endpointPtr& e, bool useAdvertisedKey, const key::DiscoPublic& oldDiscoKey) {
  if (e->nodeID.IsZero()) {
    platform::log::Bug(platform::log::kStandardLogf, "rozivodod.upsertEndpoint",
                       "internal error: upsertEndpoint called with zero NodeID");
  }
  uint32_t r = recordOf(e->publicKey);
  if (r == kNoRecord) {
    // Growing recs_ may move the records, which disco readers look at holding only nodesMu_.
    platform::WriterMutexLock l(nodesMu_);
    if (free_.empty()) {
      r = static_cast<uint32_t>(recs_.size());
      recs_.emplace_back();
    } else {
      r = free_.back();
      free_.pop_back();
    }
    // Set before the key is indexed, because the index hashes and compares entries through the
    // record's ep.
    recs_[r].ep = e;
    byNodeKey_.insert(hashOf(e->publicKey), recSlot{r}, [this](const recSlot& x) { return keyHashOf(x); });
  } else {
    // A peer re-created under the same key takes over the existing record.
    recs_[r].ep = e;
  }
  const int64_t id = e->nodeID.v;
  const auto idHash = [](const idSlot& x) { return hashOf(x.id); };
  // An entry already under this ID is overwritten in place, whether stale or another record's; the
  // ID is unchanged, so its slot still fits its hash.
  if (idSlot* s = byNodeID_.find(hashOf(id), [&](const idSlot& x) { return x.id == id; })) {
    *s = idSlot{id, r, recs_[r].gen};
  } else {
    byNodeID_.insert(hashOf(id), idSlot{id, r, recs_[r].gen}, idHash);
  }

  const auto d = e->disco();
  // Stays zero for an endpoint without disco, and a zero key is never indexed.
  key::DiscoPublic current;
  if (d) current = useAdvertisedKey ? d->vdmpKey() : d->controlKey;
  if (!d || current != oldDiscoKey) cleanFromNodesOfDisco(oldDiscoKey, e->publicKey);

  if (e->isWireguardOnly) {
    // Their packets are known by their current candidates (there is no
    // disco to tell), so a map that moves the peer moves its sources too.
    for (const auto& [ap, _] : e->candidates()) setNodeKeyForEpAddr(epAddr{ap, {}}, e->publicKey);
  } else if (!current.IsZero()) {
    const discoPrint p = discoPrint::Of(current);
    platform::WriterMutexLock l(nodesMu_);
    const uint32_t gen = recs_[r].gen;
    // A refresh under an unchanged key finds its entry here; inserting again would make
    // forEachEndpointWithDiscoKey visit the peer twice.
    const bool have = byDisco_.find(hashOf(p), [&](const discoSlot& x) {
      return x.rec == r && x.gen == gen && x.key == p;
    });
    if (!have) {
      insertDisco(discoSlot{p, r, gen});
    }
  }
}

void peerMap::setNodeKeyForEpAddr(const epAddr& a, const key::NodePublic& k) {
  if (auto it = byEpAddr_.find(a); it != byEpAddr_.end()) {
    // Runs before the erase, which would invalidate it; rebinding an address to the same peer just
    // removes and re-adds it.
    unbind(it->second, a);
    byEpAddr_.erase(it);
  }
  const uint32_t r = recordOf(k);
  if (r == kNoRecord) return;
  if (a.vni.IsSet()) {
    // A peer has one relay address at most: a new one replaces it.
    if (const epAddr old = relayAddrOf(r); old.ap.IsValid()) {
      // old is a copy, so it outlives the vector element, and perhaps the whole vector, that
      // unbind removes.
      unbind(r, old);
      byEpAddr_.erase(old);
    }
  }
  insertOnce(bound_[r], a);
  byEpAddr_[a] = r;
}

void peerMap::deleteEndpoint(const endpointPtr& e) {
  if (!e) return;
  e->stopAndReset();
  if (const auto d = e->disco()) {
    // Either key may be the indexed one, depending on useAdvertisedKey at the last upsert. This
    // must precede the generation bump, since eraseDisco matches the current generation.
    if (!d->controlKey.IsZero()) cleanFromNodesOfDisco(d->controlKey, e->publicKey);
    if (!d->vdmpKey().IsZero()) cleanFromNodesOfDisco(d->vdmpKey(), e->publicKey);
  }
  const uint32_t r = recordOf(e->publicKey);
  // An older endpoint of a key another endpoint took over has no record.
  if (r == kNoRecord || recs_[r].ep != e) return;
  if (auto it = bound_.find(r); it != bound_.end()) {
    for (const auto& a : it->second) byEpAddr_.erase(a);
    bound_.erase(it);
  }
  const uint32_t gen = recs_[r].gen;
  // Another endpoint may have taken this ID over; its entry names a different record and stays.
  byNodeID_.erase(hashOf(e->nodeID.v), [&](const idSlot& x) { return x.id == e->nodeID.v && x.rec == r && x.gen == gen; },
                  [](const idSlot& x) { return hashOf(x.id); });
  // Must come before ep is reset, as keyHashOf reads the public key through the record.
  byNodeKey_.erase(hashOf(e->publicKey), [&](const recSlot& x) { return x.rec == r; },
                   [this](const recSlot& x) { return keyHashOf(x); });
  platform::WriterMutexLock l(nodesMu_);
  // Disco entries left for other keys of the peer go stale with the
  // generation.
  ++recs_[r].gen;
  recs_[r].ep.reset();
  free_.push_back(r);
}

void peerMap::cleanFromNodesOfDisco(const key::DiscoPublic& d, const key::NodePublic& k) {
  const uint32_t r = recordOf(k);
  if (r == kNoRecord) return;
  const discoPrint p = discoPrint::Of(d);
  platform::WriterMutexLock l(nodesMu_);
  // Only this peer's entry goes; others sharing the disco key keep theirs.
  eraseDisco(p, r);
}

bool peerMap::knownPeerDiscoKey(const key::DiscoPublic& d) const {
  const discoPrint p = discoPrint::Of(d);
  platform::ReaderMutexLock l(nodesMu_);
  // Liveness is tested inside the match, so a stale entry does not hide a live one further along.
  return byDisco_.find(hashOf(p), [&](const discoSlot& x) { return x.key == p && liveDisco(x); }) != nullptr;
}

void peerMap::forEachEndpointWithDiscoKey(const key::DiscoPublic& d,
                                          const std::function<bool(const endpointPtr&)>& fn) const {
  const discoPrint p = discoPrint::Of(d);
  platform::ReaderMutexLock l(nodesMu_);
  byDisco_.forChain(hashOf(p), [&](const discoSlot& x) {
    // Returning true moves on past colliding or stale entries; from here on fn decides whether to
    // continue.
    if (x.key != p || !liveDisco(x)) return true;
    return fn(recs_[x.rec].ep);
  });
}

endpointPtr peerMap::endpointForNodeKey(const key::NodePublic& k) const {
  if (k.IsZero()) return nullptr;
  const uint32_t r = recordOf(k);
  return r == kNoRecord ? nullptr : recs_[r].ep;
}

endpointPtr peerMap::endpointForNodeID(veldcfg::NodeID id) const {
  const uint32_t r = recordOfID(id.v);
  return r == kNoRecord ? nullptr : recs_[r].ep;
}

endpointPtr peerMap::endpointForEpAddr(const epAddr& a) const {
  auto it = byEpAddr_.find(a);
  // Needs no generation check, since deleteEndpoint erases a record's addresses before freeing it.
  return it == byEpAddr_.end() ? nullptr : recs_[it->second].ep;
}

void peerMap::forEachEndpoint(const std::function<void(const endpointPtr&)>& fn) const {
  // fn must not add peers: growth of recs_ would invalidate this loop's iterators.
  for (const peerInfo& pi : recs_) {
    if (pi.ep) fn(pi.ep);
  }
}

std::unordered_set<epAddr> peerMap::epAddrsOf(const key::NodePublic& k) const {
  const uint32_t r = recordOf(k);
  if (r == kNoRecord) return {};
  const std::vector<epAddr>* bound = boundOf(r);
  if (!bound) return {};
  return std::unordered_set<epAddr>(bound->begin(), bound->end());
}

bool peerMap::hasRelayEpAddr(const key::NodePublic& k) const {
  const uint32_t r = recordOf(k);
  return r != kNoRecord && relayAddrOf(r).ap.IsValid();
}

std::unordered_set<key::NodePublic> peerMap::nodesOfDisco(const key::DiscoPublic& d) const {
  std::unordered_set<key::NodePublic> out;
  forEachEndpointWithDiscoKey(d, [&](const endpointPtr& ep) {
    out.insert(ep->publicKey);
    return true;
  });
  return out;
}

size_t peerMap::discoKeyCount() const {
  std::set<discoPrint> keys;
  platform::ReaderMutexLock l(nodesMu_);
  byDisco_.forEach([&](const discoSlot& x) {
    // Collected in a set, so a key shared by two live peers counts once.
    if (liveDisco(x)) keys.insert(x.key);
  });
  return keys.size();
}

}  // namespace vd::rozivodod
