// The transport's disco layer: sealing records per remote disco key,
// sending a disco message to a peer, receiving and dispatching disco
// packets, answering pings, call-me-maybe, and the own disco key with its
// in-band advertisement.
#include <thread>

#include "disco/packet.h"
#include "net/packet/geneve.h"
#include "net/packet/packet.h"
#include "net/packet/vdmp.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "wgengine/rozivodod/classify.h"
#include "wgengine/rozivodod/discometrics.h"
#include "wgengine/rozivodod/knobs.h"
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

using platform::NewError;

namespace {

std::string shortNodeOrQ(const key::NodePublic& k) { return k.IsZero() ? "?" : k.ShortString(); }

void countSent(const disco::Message& m) {
  const discoMetrics& dm = discoMetricsOf();
  switch (disco::TypeOf(m)) {
    case disco::MessageType::Ping:
      dm.sentPing->Add(1);
      break;
    case disco::MessageType::Pong:
      dm.sentPong->Add(1);
      break;
    case disco::MessageType::CallMeMaybe:
      dm.sentCallMeMaybe->Add(1);
      break;
    case disco::MessageType::CallMeMaybeVia:
      dm.sentCallMeMaybeVia->Add(1);
      break;
    case disco::MessageType::BindUDPRelayEndpoint:
      dm.sentBindUDPRelayEndpoint->Add(1);
      break;
    case disco::MessageType::BindUDPRelayEndpointAnswer:
      dm.sentBindUDPRelayEndpointAnswer->Add(1);
      break;
    case disco::MessageType::AllocateUDPRelayEndpointRequest:
      dm.sentAllocUDPRelayEndpointRequest->Add(1);
      break;
    case disco::MessageType::AllocateUDPRelayEndpointResponse:
      dm.sentAllocUDPRelayEndpointResponse->Add(1);
      break;
    case disco::MessageType::BindUDPRelayEndpointChallenge:
      break;
  }
}

constexpr platform::Duration kHeartbeatPingWindow = platform::Duration(5'000'000'000);
constexpr platform::Duration kCallMeMaybeFreshness = platform::Duration(27'000'000'000);

}  // namespace

// ---- sending

std::pair<bool, Error> Transport::sendDiscoMessage(const epAddr& dst, const key::NodePublic& dstKey,
                                                   const key::DiscoPublic& dstDisco, const disco::Message& m,
                                                   discoLogLevel level) {
  const bool isDERP = dst.isDERP();
  if (std::holds_alternative<disco::Pong>(m) && !isDERP && dst.ap.Address().Is4()) {
    if (const platform::Duration d = knobsOf().discoPongIPv4Delay(); d.Nanoseconds() > 0) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(d.Nanoseconds()));
    }
  }
  const bool relayHandshake =
      std::holds_alternative<disco::BindUDPRelayEndpoint>(m) || std::holds_alternative<disco::BindUDPRelayEndpointAnswer>(m);

  std::shared_ptr<const discoInfo> di;
  {
    platform::MutexLock l(mu_);
    if (closed_) return {false, NewError("Conn closed")};
    if (relayHandshake) {
      // Relay servers' records live with the peer-relay manager while a
      // handshake binds to the server.
      di = relayManager_->serverDiscoInfo(dstDisco);
      if (!di) return {false, NewError("unknown relay server")};
    } else {
      if (!peerMap_.knownPeerDiscoKey(dstDisco)) return {false, NewError("unknown peer")};
      di = discoInfoForKnownPeerLocked(dstDisco);
    }
  }
  // mu_ covered only the sealing record: sealing and sending run without
  // it, since a send may wait on a socket, and a relay send takes mu_
  // itself.

  thread_local std::vector<uint8_t> pkt;
  pkt.clear();
  pkt.reserve(512);
  if (dst.vni.IsSet()) {
    pkt.resize(kGeneveHeaderLen);
    packet::GeneveHeader gh;
    gh.Protocol = 0x7A11;
    gh.VNI = dst.vni;
    gh.Control = relayHandshake;
    if (Error err = gh.Encode(pkt)) return {false, err};
  }
  const auto self = discoAtomic_.Load();
  (isDERP ? discoMetricsOf().sendDERP : discoMetricsOf().sendUDP)->Add(1);
  disco::AppendPacket(pkt, self->pub, di->sharedKey, m);

  SendResult r = sendAddr(dst.ap, pkt, true, dstKey, dst.vni.IsSet());
  if (r.sent) {
    if ((level == discoLogLevel::normal || knobsOf().debugDisco())) {
      dlogf("[v1] rozivodod: disco: %v->%v (%v, %v) sent %v len %v\n", self->shortKey, di->discoShort,
            shortNodeOrQ(dstKey), logAddr(dst), disco::MessageSummary(m), pkt.size());
    }
    (isDERP ? discoMetricsOf().sentDERP : discoMetricsOf().sentUDP)->Add(1);
    countSent(m);
  } else if (r.err && !networkDown()) {
    logf_("rozivodod: disco: failed to send %v to %v %s: %v", disco::MessageSummary(m), logAddr(dst),
          dstKey.ShortString(), r.err);
  }
  return {r.sent, r.err};
}

std::shared_ptr<discoInfo> Transport::discoInfoForKnownPeerLocked(const key::DiscoPublic& k) {
  auto& di = discoInfo_[k];
  if (!di) {
    di = std::make_shared<discoInfo>();
    di->discoKey = k;
    di->discoShort = k.ShortString();
    di->sharedKey = discoAtomic_.Load()->priv.Shared(k);
  }
  return di;
}

// ---- receiving

void Transport::handleDiscoMessage(std::span<const uint8_t> msg, const epAddr& src, bool relayHandshake,
                                   const key::NodePublic& derpNodeSrc, std::string_view via) {
  const key::DiscoPublic sender = disco::SenderKey(msg);
  const discoMetrics& dm = discoMetricsOf();
  platform::MutexLock l(mu_);
  if (closed_) return;
  const bool debug = knobsOf().debugDisco();
  if (debug) logf_("rozivodod: disco: got disco-looking frame from %v via %s len %v", sender.ShortString(), via, msg.size());
  if (privateKey_.IsZero()) return;

  if (relayHandshake) {
    handleRelayHandshakeFrameLocked(msg, src, sender, debug);
    return;
  }
  if (!peerMap_.knownPeerDiscoKey(sender)) {
    dm.recvBadPeer->Add(1);
    if (debug) logf_("rozivodod: disco: ignoring disco-looking frame, don't know of key %v", sender.ShortString());
    return;
  }
  const std::shared_ptr<discoInfo> di = discoInfoForKnownPeerLocked(sender);

  const bool isDERP = src.isDERP();
  if (!isDERP) {
    if (const endpointPtr ep = peerMap_.endpointForEpAddr(src)) ep->lastRecvUDPAny.Store(mono::Now());
  }

  thread_local std::vector<uint8_t> payload;
  if (!disco::OpenPacket(msg, di->sharedKey, payload)) {
    if (debug) logf_("rozivodod: disco: failed to open naclbox from %v (wrong rcpt?) via %s", sender.String(), via);
    dm.recvBadKey->Add(1);
    return;
  }

  if (const auto hook = captureHook()) {
    (*hook)(packet::CapturePath::PathDisco, clock_.Now(), disco::ToPCAPFrame(src.ap, derpNodeSrc, payload),
            packet::CaptureMeta{});
  }

  platform::Result<disco::Message> parsed = disco::Parse(payload);
  if (debug) {
    logf_("rozivodod: disco: disco.Parse = %s, %v", parsed.ok() ? disco::TypeName(*parsed) : "<nil>",
          parsed.ok() ? Error() : parsed.error());
  }
  if (!parsed.ok()) {
    // A newer peer's message type, quietly ignored.
    dm.recvBadParse->Add(1);
    return;
  }
  (isDERP ? dm.recvDERP : dm.recvUDP)->Add(1);

  const disco::Message& m = *parsed;
  switch (disco::TypeOf(m)) {
    case disco::MessageType::Ping:
      dm.recvPing->Add(1);
      handlePingLocked(std::get<disco::Ping>(m), src, *di, derpNodeSrc);
      break;
    case disco::MessageType::Pong: {
      dm.recvPong->Add(1);
      const auto& pong = std::get<disco::Pong>(m);
      bool known = false;
      std::vector<endpointPtr> eps;
      peerMap_.forEachEndpointWithDiscoKey(sender, [&](const endpointPtr& ep) {
        eps.push_back(ep);
        return true;
      });
      // The peer index's disco sets are read shared while walking; the
      // endpoints may bind the pong's source in the index afterwards.
      for (const endpointPtr& ep : eps) {
        if (ep->handlePongConnLocked(pong, src, &peerMap_)) {
          known = true;
          break;
        }
      }
      if (!known && src.vni.IsSet()) {
        // A pong on a relay path that no endpoint asked for belongs to a
        // bind handshake of the peer-relay manager.
        relayManager_->handleRxDiscoMsg(m, key::NodePublic(), sender, src.ap, src.vni.Get());
      }
      break;
    }
    case disco::MessageType::CallMeMaybe:
      dm.recvCallMeMaybe->Add(1);
      handleCallMeMaybeLocked(m, src, *di, derpNodeSrc);
      break;
    case disco::MessageType::CallMeMaybeVia:
      dm.recvCallMeMaybeVia->Add(1);
      handleCallMeMaybeLocked(m, src, *di, derpNodeSrc);
      break;
    case disco::MessageType::AllocateUDPRelayEndpointRequest:
      dm.recvAllocUDPRelayEndpointRequest->Add(1);
      handleAllocUDPRelayEndpointLocked(m, src, *di, derpNodeSrc);
      break;
    case disco::MessageType::AllocateUDPRelayEndpointResponse:
      dm.recvAllocUDPRelayEndpointResponse->Add(1);
      handleAllocUDPRelayEndpointLocked(m, src, *di, derpNodeSrc);
      break;
    case disco::MessageType::BindUDPRelayEndpoint:
    case disco::MessageType::BindUDPRelayEndpointChallenge:
    case disco::MessageType::BindUDPRelayEndpointAnswer:
      // Relay handshake messages count only with the relay-handshake flag.
      break;
  }
}

// ---- relay handshakes

void Transport::handleRelayHandshakeFrameLocked(std::span<const uint8_t> msg, const epAddr& src,
                                                const key::DiscoPublic& sender, bool debug) {
  const discoMetrics& dm = discoMetricsOf();
  const std::shared_ptr<const discoInfo> di = relayManager_->serverDiscoInfo(sender);
  if (!di) {
    if (debug) {
      logf_("rozivodod: disco: ignoring disco-looking relay handshake frame, no active handshakes with key %v over %v",
            sender.ShortString(), logAddr(src));
    }
    return;
  }
  thread_local std::vector<uint8_t> payload;
  if (!disco::OpenPacket(msg, di->sharedKey, payload)) {
    if (debug) logf_("rozivodod: disco: failed to open naclbox from %v (wrong rcpt?) via relay", sender.String());
    dm.recvBadKey->Add(1);
    return;
  }
  platform::Result<disco::Message> parsed = disco::Parse(payload);
  if (!parsed.ok()) {
    dm.recvBadParse->Add(1);
    return;
  }
  if (!std::holds_alternative<disco::BindUDPRelayEndpointChallenge>(*parsed)) {
    platform::log::PeerBug(logf_, "rozivodod.disco.relayHandshake", "rozivodod: disco: %s over a relay handshake from %v",
                           disco::TypeName(*parsed), logAddr(src));
    return;
  }
  dm.recvBindUDPRelayEndpointChallenge->Add(1);
  relayManager_->handleRxDiscoMsg(*parsed, key::NodePublic(), sender, src.ap, src.vni.Get());
}

// ---- pings

std::pair<key::NodePublic, bool> Transport::unambiguousNodeKeyOfPingLocked(const disco::Ping& m,
                                                                            const key::DiscoPublic& dk,
                                                                            const key::NodePublic& derpNodeSrc) {
  if (!derpNodeSrc.IsZero()) {
    if (endpointPtr ep = peerMap_.endpointForNodeKey(derpNodeSrc); ep && ep->checkAndUpdateDiscoKey(dk).second) {
      return {derpNodeSrc, true};
    }
  }
  if (!m.NodeKey.IsZero()) {
    if (endpointPtr ep = peerMap_.endpointForNodeKey(m.NodeKey); ep && ep->checkAndUpdateDiscoKey(dk).second) {
      return {m.NodeKey, true};
    }
  }
  const auto nodes = peerMap_.nodesOfDisco(dk);
  if (nodes.size() == 1) return {*nodes.begin(), true};
  return {{}, false};
}

void Transport::handlePingLocked(const disco::Ping& m, const epAddr& src, discoInfo& di,
                                 const key::NodePublic& derpNodeSrc) {
  const platform::Time now = clock_.Now();
  const bool likelyHeartbeat = src == di.lastPingFrom && now.Sub(di.lastPingTime) < kHeartbeatPingWindow;
  di.lastPingFrom = src;
  di.lastPingTime = now;
  const bool isDERP = src.isDERP();

  if (src.vni.IsSet()) {
    if (isDERP) {
      platform::log::PeerBug(logf_, "rozivodod.disco.genevePingOverDERP",
                             "got Geneve-encapsulated disco ping from %v/%v over DERP", logAddr(src),
                             derpNodeSrc.ShortString());
    }
    // Pings on relay paths are answered by the peer-relay manager.
    if (!isDERP) relayManager_->handleRxDiscoMsg(m, key::NodePublic(), di.discoKey, src.ap, src.vni.Get());
    return;
  }
  if (!isDERP && knobsOf().neverDirectUDP()) return;

  if (!isDERP) {
    if (auto [k, ok] = unambiguousNodeKeyOfPingLocked(m, di.discoKey, derpNodeSrc); ok) {
      peerMap_.setNodeKeyForEpAddr(src, k);
    }
  }

  int numNodes = 0;
  key::NodePublic dstKey = derpNodeSrc;
  if (isDERP) {
    if (peerMap_.endpointForNodeKey(derpNodeSrc)) numNodes = 1;
  } else {
    std::vector<endpointPtr> eps;
    peerMap_.forEachEndpointWithDiscoKey(di.discoKey, [&](const endpointPtr& ep) {
      eps.push_back(ep);
      return true;
    });
    for (const endpointPtr& ep : eps) {
      if (ep->addCandidateEndpoint(src.ap, m.TxID)) return;  // a repeat: already answered
      ++numNodes;
      if (numNodes == 1 && dstKey.IsZero()) dstKey = ep->publicKey;
    }
    if (numNodes > 1) dstKey = key::NodePublic();
  }
  if (numNodes == 0) {
    platform::log::PeerBug(logf_, "rozivodod.disco.pingUnknownNode", "got disco ping from %v/%v for node not in peers",
                           logAddr(src), derpNodeSrc.ShortString());
    return;
  }
  if (!likelyHeartbeat || knobsOf().debugDisco()) {
    const std::string nodeText = numNodes > 1 ? "[one-of-multi]" : dstKey.ShortString();
    dlogf("[v1] rozivodod: disco: %v<-%v (%v, %v)  got ping tx=%x padding=%v", discoAtomic_.Load()->shortKey,
          di.discoShort, nodeText, logAddr(src), std::span(m.TxID.data(), 6), m.Padding);
  }
  const disco::Pong pong{m.TxID, src.ap};
  // The dispatch holds mu_, which sendDiscoMessage takes: the pong goes out
  // on a task.
  goTask([this, src, dstKey, dk = di.discoKey, pong] {
    (void)sendDiscoMessage(src, dstKey, dk, pong, discoLogLevel::verbose);  // a lost pong is re-asked by the peer
  });
}

// ---- call-me-maybe

void Transport::handleCallMeMaybeLocked(const disco::Message& m, const epAddr& src, const discoInfo& di,
                                        const key::NodePublic& derpNodeSrc) {
  const bool via = std::holds_alternative<disco::CallMeMaybeVia>(m);
  const std::string_view typ = via ? "CallMeMaybeVia" : "CallMeMaybe";
  const discoMetrics& dm = discoMetricsOf();
  if (!src.isDERP() || derpNodeSrc.IsZero()) {
    platform::log::PeerBug(logf_, "rozivodod.disco.callMeMaybeNotViaDERP", "%s packets should only come via DERP", typ);
    return;
  }
  const endpointPtr ep = peerMap_.endpointForNodeKey(derpNodeSrc);
  if (!ep) {
    (via ? dm.recvCallMeMaybeViaBadNode : dm.recvCallMeMaybeBadNode)->Add(1);
    logf_("rozivodod: disco: ignoring %s from %v; %v is unknown", typ, di.discoKey.ShortString(),
          derpNodeSrc.ShortString());
    return;
  }
  if (via && !relayClientEnabled_) {
    logf_("rozivodod: disco: ignoring %s from %v; disable-relay-client node attr is set", typ,
          di.discoKey.ShortString());
    return;
  }
  auto [d, known] = ep->checkAndUpdateDiscoKey(di.discoKey);
  if (!d) return;
  if (!known) {
    (via ? dm.recvCallMeMaybeViaBadDisco : dm.recvCallMeMaybeBadDisco)->Add(1);
    platform::log::PeerBug(logf_, "rozivodod.disco.callMeMaybeBadDisco",
                           "%s from peer via DERP whose netmap discokey != disco source", typ);
    return;
  }
  if (via) {
    const auto& cmmv = std::get<disco::CallMeMaybeVia>(m);
    dlogf("[v1] rozivodod: disco: %v<-%v (%v, %v)  got call-me-maybe-via, %d endpoints",
          discoAtomic_.Load()->shortKey, d->shortString(), ep->publicKey.ShortString(), logAddr(src),
          cmmv.Endpoint.AddrPorts.size());
    // The endpoint's lock comes after mu_; the hand-off takes only the
    // manager's.
    const endpointWithLastBest wlb{
        .ep = ep, .lastBest = ep->bestAddr(), .lastBestIsTrusted = ep->trustBestAddrUntil().After(clock_.Now())};
    relayManager_->handleCallMeMaybeVia(wlb, cmmv);
    return;
  }
  const bool cached = usingCachedNetmap_.load();
  if (cached) dm.cachedPeerContactDERP->Add(1);
  if (!ep->bestAddr().addr.ap.IsValid()) {
    logf_("[v1] rozivodod: new contact: peer=%s usec=%d cached=%v via=derp", derpNodeSrc.ShortString(),
          mono::Now().Sub(initializedAt_.Load()).Microseconds(), cached);
  }
  const auto& cmm = std::get<disco::CallMeMaybe>(m);
  dlogf("[v1] rozivodod: disco: %v<-%v (%v, %v)  got call-me-maybe, %d endpoints", discoAtomic_.Load()->shortKey,
        d->shortString(), ep->publicKey.ShortString(), logAddr(src), cmm.MyNumber.size());
  // The endpoint takes its own lock and pings the new candidates, and the
  // sends take mu_ (held here): on a task.
  goTask([ep, cmm] { ep->handleCallMeMaybe(cmm); });
}

void Transport::enqueueCallMeMaybe(const AddrPort& derpAddr, const endpointPtr& ep) {
  platform::MutexLock l(mu_);
  enqueueCallMeMaybeLocked(derpAddr, ep);
}

void Transport::enqueueCallMeMaybeLocked(const AddrPort& derpAddr, const endpointPtr& ep) {
  const auto d = ep->disco();
  if (!d) return;
  if (!lastEndpointsTime_.After(clock_.Now().Add(-kCallMeMaybeFreshness))) {
    dlogf("[v1] rozivodod: want call-me-maybe but endpoints stale; restunning");
    // Run on a task once the endpoints are fresh (runEndpointRefreshedLocked
    // holds mu_, which the send takes again).
    onEndpointRefreshed_[ep.get()] = [this, derpAddr, ep] {
      dlogf("[v1] rozivodod: STUN done; sending call-me-maybe to %v %v", ep->discoShort(), ep->publicKey.ShortString());
      enqueueCallMeMaybe(derpAddr, ep);
    };
    goTask([this] { ReSTUN("refresh-for-peering"); });
    return;
  }
  disco::CallMeMaybe cmm;
  for (const veldcfg::Endpoint& e : lastEndpoints_) cmm.MyNumber.push_back(e.Addr);
  const epAddr dst{derpAddr, {}};
  goTask([this, dst, k = ep->publicKey, dk = d->key(), cmm] {
    (void)sendDiscoMessage(dst, k, dk, cmm, discoLogLevel::normal);  // failures are logged by the send
  });
  if (knobsOf().sendCallMeUnknownPeer()) {
    logf_("rozivodod: sending CallMeMaybe to unknown peer per VD_DEBUG_SEND_CALLME_UNKNOWN_PEER");
    goTask([this, dst, k = key::NewNode().Public(), dk = d->key(), cmm] {
      (void)sendDiscoMessage(dst, k, dk, cmm, discoLogLevel::normal);  // a debugging aid; failures are logged
    });
  }
}

void Transport::runEndpointRefreshedLocked() {
  for (auto& [_, f] : onEndpointRefreshed_) goTask(std::move(f));
  onEndpointRefreshed_.clear();
}

// ---- own disco key

void Transport::RotateDiscoKey() {
  const std::string oldShort = discoAtomic_.Load()->shortKey;
  const auto next = discoKeyPair::make(key::NewDisco());
  // Key and records change together under mu_, under which records are
  // made: a record made after the rotation is made with the new key.
  {
    platform::MutexLock l(mu_);
    discoAtomic_.Store(next);
    discoInfo_.clear();  // every shared key was made with the old private key
  }
  logf_("rozivodod: rotated disco key from %v to %v", oldShort, next->shortKey);
  ReSTUN("disco-key-rotation");
}

void Transport::HandleDiscoKeyAdvertisement(const veldcfg::Node& n, const key::DiscoPublic& k) {
  if (k.IsZero()) {
    dlogf("[v1] rozivodod: received zero disco key update from %v", n.StableID.String());
    return;
  }
  dlogf("[v1] rozivodod: received disco key update %v from %v", k.ShortString(), n.StableID.String());
  discoMetricsOf().vdmpAdvertisementReceived->Add(1);
  platform::MutexLock l(mu_);
  const endpointPtr ep = peerMap_.endpointForNodeKey(n.Key);
  if (!ep) {
    dlogf("[v1] rozivodod: endpoint not found for node %v", n.Key.ShortString());
    return;
  }
  const auto d = ep->disco();
  const key::DiscoPublic old = d ? d->vdmpKey() : key::DiscoPublic();
  if (old == k) {
    discoMetricsOf().vdmpAdvertisementUnchanged->Add(1);
    dlogf("[v1] rozivodod: disco key did not change for node %v", n.Key.ShortString());
    return;
  }
  (void)discoInfoForKnownPeerLocked(k);  // ready for the next packet
  if (ep->updateVDMPDiscoKey(k)) {
    // Lock order: mu_, then the endpoint's lock.
    platform::MutexLock el(ep->mu_);
    ep->clearTrustLocked();
    ep->invalidateDiscoPathLocked();
  }
  peerMap_.upsertEndpoint(ep, true, old);
  if (!old.IsZero() && !peerMap_.knownPeerDiscoKey(old)) discoInfo_.erase(old);
  logf_("rozivodod: updated disco key for peer %v to %v", n.Key.ShortString(), k.ShortString());
  discoMetricsOf().vdmpAdvertisementApplied->Add(1);
}

namespace {

Addr selfIPMatchingFamily(const veldcfg::Node& self, const Addr& a) {
  for (const platform::net::Prefix& p : self.Addresses) {
    if (p.IsSingleIP() && p.Address().Is4() == a.Is4()) return p.Address();
  }
  return Addr();
}

}  // namespace

std::vector<uint8_t> Transport::PriorityMessageForPeer(const key::NodePublic& k) {
  const discoMetrics& dm = discoMetricsOf();
  const auto pair = discoAtomic_.Load();
  if (pair->pub.IsZero()) {
    dm.vdmpAdvertisementError->Add(1);
    return {};
  }
  veldcfg::NodeView self;
  endpointPtr ep;
  {
    platform::MutexLock l(mu_);
    self = self_;
    if (!k.IsZero()) ep = peerMap_.endpointForNodeKey(k);
  }
  if (!ep || !self.valid()) {
    dm.vdmpAdvertisementError->Add(1);
    return {};
  }
  if (ep->isWireguardOnly) return {};  // such a peer speaks no disco
  const Addr dst = ep->nodeAddr();
  const Addr src = dst.IsValid() ? selfIPMatchingFamily(*self.get(), dst) : Addr();
  if (!src.IsValid()) {
    dm.vdmpAdvertisementError->Add(1);
    return {};
  }
  std::vector<uint8_t> pkt = packet::VDMPDiscoKeyAdvertisement{src, dst, pair->pub}.Marshal();
  if (pkt.empty()) {
    dm.vdmpAdvertisementError->Add(1);
    return {};
  }
  dm.vdmpAdvertisementSent->Add(1);
  return pkt;
}

}  // namespace vd::rozivodod
