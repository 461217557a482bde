/*
 * Finds and proves paths to a peer through relay servers, as a state machine that changes its maps
 * and appends to the caller's relayActions. An allocation begins in startDiscovery and ends in
 * allocDone, which hands a usable endpoint to newServerEndpoint; an endpoint the peer announced
 * enters there directly through callMeMaybeVia. The handshake then moves through challenge,
 * relayedPing and relayedPong to handshakeDone. Work is indexed by peer and again by what an
 * incoming message carries, so the indexes must change together, which is why allocDone and
 * handshakeDone do the unlinking for success, cancellation and time-out alike.
 */
#include "wgengine/rozivodod/relay_core.h"

#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"

namespace vd::rozivodod {

namespace {

std::string addrList(const std::vector<AddrPort>& aps) {
  std::string s = "[";
  for (size_t i = 0; i < aps.size(); ++i) {
    if (i) s += " ";
    s += aps[i].String();
  }
  return s + "]";
}

epAddr relayAddr(const AddrPort& ap, uint32_t vni) {
  epAddr a{ap, {}};
  a.vni.Set(vni);
  return a;
}

}  // namespace

// ---- the server set

void relayCore::setServers(const std::set<candidatePeerRelay>& servers) {
  // Compares whole records, not just node keys: a server stored with region 1 is erased when the
  // new set has it with region 3, and the loop below stores it again with region 3.
  for (auto it = servers_.begin(); it != servers_.end();) {
    it = servers.contains(it->second) ? std::next(it) : servers_.erase(it);
  }
  for (const candidatePeerRelay& c : servers) servers_[c.nodeKey] = c;
}

void relayCore::upsertServer(const candidatePeerRelay& c) { servers_[c.nodeKey] = c; }

// Allocations already sent to this server go on: each holds its own copy of the server record, so
// a resend still goes out and a response is still accepted.
void relayCore::removeServer(const key::NodePublic& k) { servers_.erase(k); }

// An unknown key is ignored rather than added. Running allocations keep the region they were
// started with; the next startDiscovery uses the new one.
void relayCore::serverHomeChanged(const key::NodePublic& k, uint16_t region) {
  if (auto it = servers_.find(k); it != servers_.end()) it->second.derpHomeRegionID = region;
}

std::set<candidatePeerRelay> relayCore::servers() const {
  std::set<candidatePeerRelay> out;
  for (const auto& [_, c] : servers_) out.insert(c);
  return out;
}

// ---- logging

void relayCore::allocLog(const allocWork& w, std::string_view what) const {
  // The two disco keys appear in their sorted order, so disco[0] may be this node's key or the
  // peer's.
  dlogf_("%s node=%v relay=%v allocGen=%d disco[0]=%v disco[1]=%v", what, w.wlb.ep->relayPeerKey().ShortString(),
         w.server.nodeKey.ShortString(), w.allocGen, w.discoKeys.Get()[0].ShortString(),
         w.discoKeys.Get()[1].ShortString());
}

// A zero server node key marks an endpoint that came in through callMeMaybeVia, which passes an
// empty server record.
void relayCore::hsLog(const handshakeWork& w, std::string_view what) const {
  dlogf_("%s node=%v relay=%v handshakeGen=%d disco[0]=%v disco[1]=%v", what,
         w.wlb.ep->relayPeerKey().ShortString(),
         w.server.nodeKey.IsZero() ? std::string("from-call-me-maybe-via") : w.server.nodeKey.ShortString(), w.gen,
         w.se.ClientDisco[0].ShortString(), w.se.ClientDisco[1].ShortString());
}

// ---- allocations

void relayCore::startDiscovery(const endpointWithLastBest& wlb, Time now, relayActions& out) {
  // One round of work per peer: while any allocation or handshake of this peer runs, a new call
  // does nothing. The maps can use the raw pointer as their key because each work's wlb shares
  // ownership of the peer.
  if (!wlb.ep || hasActiveWorkFor(wlb.ep.get())) return;
  const key::DiscoPublic peerDisco = wlb.ep->relayPeerDisco();
  if (servers_.empty() || peerDisco.IsZero()) return;
  const key::SortedPairOfDiscoPublic pair = key::NewSortedPairOfDiscoPublic(host_->relayOwnDisco(), peerDisco);
  for (const auto& [k, server] : servers_) {
    auto& byPair = allocByServer_[k];
    // A response is matched by server and key pair, so a second peer with the same disco key could
    // not be told apart. That server is skipped for this peer and the others are still asked.
    if (byPair.contains(pair)) {
      platform::log::PeerBug(logf_, "rozivodod.relay.discoKeyCollision",
                             "rozivodod: relayManager: suspected disco key collision on server %v for keys: %v",
                             k.ShortString(), pair.String());
      continue;
    }
    auto w = std::make_shared<allocWork>();
    w->wlb = wlb;
    w->discoKeys = pair;
    // A copy, which is also the key in allocByEp_. It must stay unchanged while the work runs, or
    // allocDone would not find the entry to erase.
    w->server = server;
    // Wraps to 0, a valid generation here, unlike the handshake's, which skips 0.
    w->allocGen = ++allocGeneration_;
    w->started = now;
    byPair[pair] = w;
    allocByEp_[wlb.ep.get()][server] = w;
    disco::AllocateUDPRelayEndpointRequest req;
    req.ClientDisco = pair.Get();
    req.Generation = w->allocGen;
    out.allocs.push_back({server, req});
    allocLog(*w, "[v1] rozivodod: relayManager: sent alloc request");
  }
}

// Matches on the sending server, then the client key pair, then the generation. The pair is sorted
// first, so the server may list the two client keys in either order. A second answer finds no
// entry, since the first one removed it.
void relayCore::allocResponse(const key::NodePublic& server, const disco::AllocateUDPRelayEndpointResponse& m,
                              Time now, relayActions& out) {
  const key::SortedPairOfDiscoPublic pair =
      key::NewSortedPairOfDiscoPublic(m.Endpoint.ClientDisco[0], m.Endpoint.ClientDisco[1]);
  auto s = allocByServer_.find(server);
  if (s == allocByServer_.end()) return;
  auto it = s->second.find(pair);
  if (it == s->second.end()) return;
  // A copy of the pointer, not a reference into the map: allocDone erases that map entry and goes
  // on using the work.
  const allocPtr w = it->second;
  // Another generation answers an earlier request: keep waiting.
  if (m.Generation != w->allocGen) return;
  allocLog(*w, "[v1] rozivodod: relayManager: got alloc response");
  allocDone(w, &m.Endpoint, now, out);
}

// Ends an allocation. A null allocated means it was cancelled or timed out, and nothing follows.
// Both indexes are cleared before the handshake starts, and emptied inner maps are dropped because
// hasActiveWork and hasActiveWorkFor judge by the presence of outer entries.
void relayCore::allocDone(const allocPtr& w, const ServerEndpoint* allocated, Time now, relayActions& out) {
  const relayPeer* ep = w->wlb.ep.get();
  if (auto e = allocByEp_.find(ep); e != allocByEp_.end()) {
    e->second.erase(w->server);
    if (e->second.empty()) allocByEp_.erase(e);
  }
  if (auto s = allocByServer_.find(w->server.nodeKey); s != allocByServer_.end()) {
    s->second.erase(w->discoKeys);
    if (s->second.empty()) allocByServer_.erase(s);
  }
  if (!allocated || allocated->ServerDisco.IsZero()) return;
  newServerEndpoint(w->wlb, *allocated, w->server, now, out);
}

// ---- handshakes

void relayCore::callMeMaybeVia(const endpointWithLastBest& wlb, const ServerEndpoint& se, Time now,
                               relayActions& out) {
  if (!wlb.ep) return;
  // The empty server record keeps newServerEndpoint from announcing the endpoint back to the peer
  // it came from. The endpoint's server need not be in the server set.
  newServerEndpoint(wlb, se, candidatePeerRelay{}, now, out);
}

void relayCore::newServerEndpoint(const endpointWithLastBest& wlb, const ServerEndpoint& se,
                                  const candidatePeerRelay& server, Time now, relayActions& out) {
  if (se.ServerDisco.IsZero()) {
    logf_("rozivodod: relayManager: ignoring relay server endpoint with zero ServerDisco");
    return;
  }
  // The LamportID rule: only a newer endpoint replaces a running handshake.
  if (auto it = hsByServerVNI_.find({se.ServerDisco, se.VNI}); it != hsByServerVNI_.end()) {
    // With LamportID 5 running, an announcement with 5 or 4 is dropped here, before the peer is
    // told of anything, while 6 cancels the running handshake and goes on.
    if (it->second->se.LamportID >= se.LamportID) return;
    const hsPtr old = it->second;
    hsLog(*old, "[v1] rozivodod: relayManager: handshake canceled");
    handshakeDone(old, std::nullopt, platform::Duration(), out);
  }
  // The lookup above finds a handshake with the same VNI, whichever peer it is for. This one finds
  // this peer's handshake with the same server under another VNI, since hsByEp_ has room for one
  // per server disco key.
  if (auto e = hsByEp_.find(wlb.ep.get()); e != hsByEp_.end()) {
    if (auto it = e->second.find(se.ServerDisco); it != e->second.end()) {
      if (it->second->se.LamportID >= se.LamportID) return;
      const hsPtr old = it->second;
      hsLog(*old, "[v1] rozivodod: relayManager: handshake canceled");
      handshakeDone(old, std::nullopt, platform::Duration(), out);
    }
  }
  // Both keys are set when this node made the allocation, so the peer has to hear of the endpoint.
  // This comes before the check for the path in use, so the peer is told even when no handshake
  // starts here.
  if (!server.nodeKey.IsZero() && !server.discoKey.IsZero()) out.vias.push_back({wlb.ep, se});
  // The path in use already.
  const addrQuality& lb = wlb.lastBest;
  // The VNI is compared by its low 24 bits, as the receiving methods also mask it.
  if (wlb.lastBestIsTrusted && lb.addr.vni.IsSet() && lb.relayServerDisco == se.ServerDisco &&
      lb.addr.vni.Get() == (se.VNI & 0x00ffffff)) {
    return;
  }

  auto w = std::make_shared<handshakeWork>();
  w->wlb = wlb;
  w->se = se;
  w->server = server;
  // Skips 0 on wrap: after 0xFFFFFFFF comes 1.
  if (++handshakeGeneration_ == 0) handshakeGeneration_ = 1;
  w->gen = handshakeGeneration_;
  hsByEp_[wlb.ep.get()][se.ServerDisco] = w;
  hsByServerVNI_[{se.ServerDisco, se.VNI}] = w;
  // Counts handshakes per server, so the first one asks for the sealing record and the last one to
  // end releases it. One batch can hold a key in both lists, for a replacement (released, then
  // needed) or an immediate failure (needed, then released); the lists do not keep the order
  // between them.
  if (sealUsers_[se.ServerDisco]++ == 0) out.sealNeeded.push_back(se.ServerDisco);

  const key::DiscoPublic peerDisco = wlb.ep->relayPeerDisco();
  // Checked after the work is registered, because handshakeDone ignores work it cannot find in
  // hsByEp_ and would leave the seal count raised.
  if (peerDisco.IsZero()) {
    handshakeDone(w, std::nullopt, platform::Duration(), out);
    return;
  }
  w->common.VNI = se.VNI;
  w->common.Generation = w->gen;
  w->common.RemoteKey = peerDisco;
  hsLog(*w, platform::Sprintf("[v1] rozivodod: relayManager: starting handshake addrPorts=%v", addrList(se.AddrPorts)));
  bool any = false;
  for (const AddrPort& ap : se.AddrPorts) {
    if (!ap.IsValid()) continue;
    any = true;
    disco::BindUDPRelayEndpoint bind;
    // Copies just the common fields (VNI, generation, remote key) into the message; sendPing fills
    // its answer from the same ones.
    static_cast<disco::BindUDPRelayEndpointCommon&>(bind) = w->common;
    out.sends.push_back({relayAddr(ap, se.VNI), key::NodePublic(), se.ServerDisco, bind});
  }
  if (!any) {
    handshakeDone(w, std::nullopt, platform::Duration(), out);
    return;
  }
  // A lifetime of 10 s waits 10 s, and 60 s is cut to 30 s. With 0 the deadline equals now, so the
  // handshake ends in this same call, though its binds are already queued.
  const platform::Duration wait = se.BindLifetime <= kRelayMaxBindWait ? se.BindLifetime : kRelayMaxBindWait;
  w->deadline = now.Add(wait);
  if (!now.Before(w->deadline)) {
    hsLog(*w, "[v1] rozivodod: relayManager: handshake timed out");
    handshakeDone(w, std::nullopt, platform::Duration(), out);
  }
}

// Unlinks a handshake from its indexes, gives back its use of the sealing record and, when
// pongFrom is set, reports the path. Callers pass their own shared pointer, since the map entries
// that also hold the work go away here.
void relayCore::handshakeDone(const hsPtr& w, std::optional<AddrPort> pongFrom, platform::Duration latency,
                              relayActions& out) {
  const relayPeer* ep = w->wlb.ep.get();
  auto e = hsByEp_.find(ep);
  if (e == hsByEp_.end()) return;
  auto it = e->second.find(w->se.ServerDisco);
  // Comparing the work itself, not just its key, makes a repeated call harmless and keeps an old
  // handshake from removing the one that replaced it.
  if (it == e->second.end() || it->second != w) return;
  e->second.erase(it);
  if (e->second.empty()) hsByEp_.erase(e);
  if (auto v = hsByServerVNI_.find({w->se.ServerDisco, w->se.VNI}); v != hsByServerVNI_.end() && v->second == w) {
    hsByServerVNI_.erase(v);
  }
  if (w->awaiting) {
    if (auto a = hsByAddrVNI_.find(*w->awaiting); a != hsByAddrVNI_.end() && a->second == w) hsByAddrVNI_.erase(a);
    w->awaiting.reset();
  }
  if (auto s = sealUsers_.find(w->se.ServerDisco); s != sealUsers_.end() && --s->second == 0) {
    sealUsers_.erase(s);
    out.sealReleased.push_back(w->se.ServerDisco);
  }
  if (!pongFrom) return;
  addrQuality q;
  q.addr = relayAddr(*pongFrom, w->se.VNI);
  q.relayServerDisco = w->se.ServerDisco;
  q.latency = latency;
  q.wireMTU = kRelayPathWireMTU;
  out.readies.push_back({w->wlb.ep, q});
}

void relayCore::sendPing(handshakeWork& w, const AddrPort& dst, const disco::BindUDPRelayEndpointChallenge* answer,
                         Time now, relayActions& out) {
  // Entries are not removed while the handshake runs, so the size counts the pings made so far,
  // and a late pong to an early ping still matches.
  if (w.pings.size() >= kRelayMaxHandshakePings) return;
  disco::Ping ping;
  ping.TxID = host_->relayNewTxID();
  ping.NodeKey = host_->relayOwnNodeKey();
  ping.Padding = 0;
  w.pings[ping.TxID] = now;
  const epAddr to = relayAddr(dst, w.se.VNI);
  // Set for the ping that follows a challenge. Both messages go to the same relay address, the
  // answer first and sealed for the server, the ping sealed for the peer at the far end.
  if (answer) {
    disco::BindUDPRelayEndpointAnswer a;
    static_cast<disco::BindUDPRelayEndpointCommon&>(a) = w.common;
    a.Challenge = answer->Challenge;
    out.sends.push_back({to, key::NodePublic(), w.se.ServerDisco, a});
  }
  out.sends.push_back({to, key::NodePublic(), w.wlb.ep->relayPeerDisco(), ping});
}

void relayCore::challenge(const key::DiscoPublic& sender, const AddrPort& from, uint32_t vni,
                          const disco::BindUDPRelayEndpointChallenge& m, Time now, relayActions& out) {
  vni &= 0x00ffffff;
  auto it = hsByServerVNI_.find({sender, vni});
  if (it == hsByServerVNI_.end()) return;
  const hsPtr w = it->second;
  // Only a handshake's first challenge, from an address no other one owns.
  if (w->awaiting || hsByAddrVNI_.contains({from, vni})) return;
  w->awaiting = addrPortVNI{from, vni};
  // relayedPing and relayedPong find the handshake through this entry, so from here on it listens
  // to this one address of the endpoint.
  hsByAddrVNI_[{from, vni}] = w;
  // The challenge's own generation is not compared; the answer carries this handshake's generation
  // from common. The peer's disco key is read afresh.
  if (m.VNI != w->se.VNI || m.RemoteKey != w->wlb.ep->relayPeerDisco() || w->state != hsState::bindSent) return;
  hsLog(*w, platform::Sprintf("[v1] rozivodod: relayManager: got handshake challenge from %v", from.String()));
  sendPing(*w, from, &m, now, out);
  w->state = hsState::answerSent;
}

void relayCore::relayedPing(const key::DiscoPublic& sender, const AddrPort& from, uint32_t vni, const disco::Ping& m,
                            Time now, relayActions& out) {
  vni &= 0x00ffffff;
  // Every relayed ping is answered, whether a handshake expects it or not.
  disco::Pong pong;
  pong.TxID = m.TxID;
  pong.Src = from;
  out.sends.push_back({relayAddr(from, vni), key::NodePublic(), sender, pong});
  auto it = hsByAddrVNI_.find({from, vni});
  if (it == hsByAddrVNI_.end()) return;
  handshakeWork& w = *it->second;
  // Until the challenge is answered there is just the pong. Afterwards each relayed ping also
  // triggers one of ours, up to the limit: the answer's ping plus 12 relayed ones give 12 pongs
  // but 10 pings in all.
  if (w.state == hsState::bindSent) return;
  hsLog(w, platform::Sprintf("[v1] rozivodod: relayManager: got relayed ping from %v", from.String()));
  sendPing(w, from, nullptr, now, out);
}

void relayCore::relayedPong(const AddrPort& from, uint32_t vni, const disco::Pong& m, Time now, relayActions& out) {
  vni &= 0x00ffffff;
  auto it = hsByAddrVNI_.find({from, vni});
  if (it == hsByAddrVNI_.end()) return;
  const hsPtr w = it->second;
  // A pong must carry the TxID of a ping this handshake sent, and the latency runs from that ping:
  // sent at 1 s and answered at 1.5 s gives 500 ms. Rounding affects the log line alone.
  auto p = w->pings.find(m.TxID);
  if (p == w->pings.end()) return;
  const platform::Duration latency = now.Sub(p->second);
  hsLog(*w, platform::Sprintf("[v1] rozivodod: relayManager: got relayed pong from %v latency=%v", from.String(),
                              latency.Round(platform::Millisecond)));
  handshakeDone(w, from, latency, out);
}

// ---- peers and time

void relayCore::stopWork(const relayPeer* ep, Time now, relayActions& out) {
  (void)now;
  if (auto e = allocByEp_.find(ep); e != allocByEp_.end()) {
    // Collected first because allocDone erases from the map being walked and may drop the peer's
    // whole entry; the handshakes below need the same.
    std::vector<allocPtr> works;
    for (const auto& [_, w] : e->second) works.push_back(w);
    for (const allocPtr& w : works) {
      allocLog(*w, "[v1] rozivodod: relayManager: alloc request canceled");
      allocDone(w, nullptr, now, out);
    }
  }
  if (auto e = hsByEp_.find(ep); e != hsByEp_.end()) {
    std::vector<hsPtr> works;
    for (const auto& [_, w] : e->second) works.push_back(w);
    for (const hsPtr& w : works) {
      hsLog(*w, "[v1] rozivodod: relayManager: handshake canceled");
      handshakeDone(w, std::nullopt, platform::Duration(), out);
    }
  }
}

void relayCore::wake(Time now, relayActions& out) {
  std::vector<allocPtr> allocs;
  for (const auto& [_, m] : allocByEp_) {
    for (const auto& [__, w] : m) allocs.push_back(w);
  }
  for (const allocPtr& w : allocs) {
    // Give-up is tested before the resend, so a wake that comes late, say at 12 s with no earlier
    // one, ends the allocation instead of asking again.
    if (!now.Before(w->started.Add(kRelayAllocGiveUp))) {
      allocLog(*w, "[v1] rozivodod: relayManager: alloc request timed out");
      allocDone(w, nullptr, now, out);
    } else if (!w->resent && !now.Before(w->started.Add(kRelayAllocResend))) {
      // The request goes out a second time, once.
      w->resent = true;
      disco::AllocateUDPRelayEndpointRequest req;
      req.ClientDisco = w->discoKeys.Get();
      // The generation stays the same, so a response to either request is accepted.
      req.Generation = w->allocGen;
      out.allocs.push_back({w->server, req});
      allocLog(*w, "[v1] rozivodod: relayManager: sent alloc request");
    }
  }
  std::vector<hsPtr> hss;
  for (const auto& [_, m] : hsByEp_) {
    for (const auto& [__, w] : m) hss.push_back(w);
  }
  for (const hsPtr& w : hss) {
    // A wake at exactly the deadline counts as due, which fits a timer armed for the time nextWake
    // returned.
    if (now.Before(w->deadline)) continue;
    hsLog(*w, "[v1] rozivodod: relayManager: handshake timed out");
    handshakeDone(w, std::nullopt, platform::Duration(), out);
  }
}

// Recomputed from all running work, so it must be asked again after each call that may change it.
// An allocation due for its resend at 3 s and a handshake ending at 2 s give 2 s.
std::optional<Time> relayCore::nextWake() const {
  std::optional<Time> next;
  auto consider = [&](Time t) {
    if (!next || t.Before(*next)) next = t;
  };
  for (const auto& [_, m] : allocByEp_) {
    for (const auto& [__, w] : m) consider(w->started.Add(w->resent ? kRelayAllocGiveUp : kRelayAllocResend));
  }
  for (const auto& [_, m] : hsByEp_) {
    for (const auto& [__, w] : m) consider(w->deadline);
  }
  return next;
}

}  // namespace vd::rozivodod
