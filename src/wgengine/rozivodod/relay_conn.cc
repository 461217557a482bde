// Peer relays on the transport's side: the candidate relay servers kept
// current, allocation requests and responses received over relay regions,
// and the two bus events that connect the transport to a relay server
// living in this process.
#include "platform/crypto/rand.h"
#include "platform/log/bug.h"
#include "veldcfg/capmap.h"
#include "wgengine/rozivodod/discometrics.h"
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

// The peer-relay manager's view of the transport: this node's keys, and its
// answers run on the transport's tasks, since each send takes mu_.
class transportRelayEnv final : public relayHost, public relayManagerEnv {
 public:
  explicit transportRelayEnv(Transport* c) : c_(c) {}

  key::DiscoPublic relayOwnDisco() const override { return c_->discoAtomic_.Load()->pub; }
  key::NodePublic relayOwnNodeKey() const override { return *c_->publicKeyAtomic_.Load(); }
  stun::TxID relayNewTxID() override { return platform::crypto::RandomArray<12>(); }
  key::DiscoShared relayShared(const key::DiscoPublic& server) override {
    return c_->discoAtomic_.Load()->priv.Shared(server);
  }

  void relaySendAlloc(const relayActions::allocRequest& a) override {
    c_->goTask([c = c_, a] {
      auto [sent, err] = c->sendDiscoAllocateUDPRelayEndpointRequest(
          DERPAddr(a.server.derpHomeRegionID), a.server.nodeKey, a.server.discoKey, a.req, discoLogLevel::verbose);
      (void)err;  // failures are logged by the send; the allocation resends and gives up on its own
      (void)sent;
    });
  }
  void relaySends(std::vector<relayActions::send> sends) override {
    // One task, in order: an answer goes out before the ping after it.
    c_->goTask([c = c_, sends = std::move(sends)] {
      for (const auto& s : sends) {
        (void)c->sendDiscoMessage(s.dst, s.dstKey, s.dstDisco, s.msg, discoLogLevel::verbose);  // logged by the send
      }
    });
  }
  void relaySendCallMeMaybeVia(const relayActions::callMeMaybeVia& v) override {
    c_->goTask([c = c_, v] {
      if (!v.ep) return;
      const key::DiscoPublic d = v.ep->relayPeerDisco();
      const AddrPort derp = v.ep->relayPeerDERPAddr();
      if (d.IsZero() || !derp.IsValid()) return;
      (void)c->sendDiscoMessage(epAddr{derp, {}}, v.ep->relayPeerKey(), d, disco::CallMeMaybeVia{v.se},
                                discoLogLevel::verbose);  // logged by the send
    });
  }
  void relayPathReady(const relayActions::ready& r) override {
    // The endpoint takes its own lock.
    c_->goTask([r] {
      if (r.ep) r.ep->relayPathReady(r.path);
    });
  }

 private:
  Transport* const c_;
};

void Transport::makeRelayManager() {
  relayEnv_ = std::make_shared<transportRelayEnv>(this);
  logger::Logf dlog([this](std::string_view format, logger::Args args) {
    if (debugLogging_.load(std::memory_order_relaxed)) logf_.Call(format, args);
  });
  relayManager_ = std::make_unique<relayManager>(relayEnv_.get(), relayEnv_.get(), clock_, logf_, std::move(dlog));
}

void Transport::updateRelayServersSet(const filter::Filter* f, const veldcfg::NodeView& self,
                                      const std::vector<veldcfg::NodeView>& peers) {
  relayManager_->handleRelayServersSet(relayServersSet(f, self, peers));
}

set::Set<AddrPort> Transport::PeerRelays() {
  const std::set<candidatePeerRelay> servers = relayManager_->getServers();
  set::Set<AddrPort> out;
  out.Make();
  platform::MutexLock l(mu_);
  for (const candidatePeerRelay& c : servers) {
    if (const endpointPtr ep = peerMap_.endpointForNodeKey(c.nodeKey)) {
      out.Add(AddrPort(ep->nodeAddr(), 0));
    } else if (self_.valid() && self_.get()->Key == c.nodeKey && !self_.get()->Addresses.empty()) {
      out.Add(AddrPort(self_.get()->Addresses.begin()->Address(), 0));
    }
  }
  return out;
}

void Transport::handleAllocUDPRelayEndpointLocked(const disco::Message& m, const epAddr& src, const discoInfo& di,
                                                  const key::NodePublic& derpNodeSrc) {
  const bool isReq = std::holds_alternative<disco::AllocateUDPRelayEndpointRequest>(m);
  const std::string_view typ = disco::TypeName(m);
  const discoMetrics& dm = discoMetricsOf();
  if (!src.isDERP()) {
    platform::log::PeerBug(logf_, "rozivodod.relay.allocNotViaDERP", "%s packets should only come via DERP", typ);
    return;
  }
  const endpointPtr ep = derpNodeSrc.IsZero() ? nullptr : peerMap_.endpointForNodeKey(derpNodeSrc);
  if (!ep) {
    logf_("rozivodod: disco: ignoring %s from %v; %v is unknown", typ, di.discoKey.ShortString(),
          derpNodeSrc.ShortString());
    return;
  }
  auto [d, known] = ep->checkAndUpdateDiscoKey(di.discoKey);
  if (!d) return;
  if (!known) {
    (isReq ? dm.recvAllocUDPRelayEndpointRequestBadDisco : dm.recvAllocUDPRelayEndpointResponseBadDisco)->Add(1);
    platform::log::PeerBug(logf_, "rozivodod.relay.allocBadDisco",
                           "%s from peer via DERP whose netmap discokey != disco source", typ);
    return;
  }
  const std::string& own = discoAtomic_.Load()->shortKey;
  if (!isReq) {
    const auto& resp = std::get<disco::AllocateUDPRelayEndpointResponse>(m);
    dlogf("[v1] rozivodod: disco: %v<-%v (%v, %v) got %s, %d endpoints", own, d->shortString(),
          ep->publicKey.ShortString(), logAddr(src), typ, resp.Endpoint.AddrPorts.size());
    relayManager_->handleRxDiscoMsg(m, derpNodeSrc, di.discoKey, src.ap, 0);
    return;
  }
  const auto& req = std::get<disco::AllocateUDPRelayEndpointRequest>(m);
  if (req.ClientDisco[0] != di.discoKey && req.ClientDisco[1] != di.discoKey) {
    logf_("rozivodod: disco: %s from %v; %v does not contain sender's disco key", typ, di.discoKey.ShortString(),
          derpNodeSrc.ShortString());
    return;
  }
  dlogf("[v1] rozivodod: disco: %v<-%v (%v, %v) got %s disco[0]=%v disco[1]=%v", own, d->shortString(),
        ep->publicKey.ShortString(), logAddr(src), typ, req.ClientDisco[0].ShortString(),
        req.ClientDisco[1].ShortString());
  const std::shared_ptr<const filter::Filter> f = filt_.Load();
  if (!f) return;
  auto peer = peersByID_.find(ep->nodeID.v);
  if (peer == peersByID_.end() ||
      !nodeHasCap(f.get(), peer->second.get(), self_.valid() ? self_.get() : nullptr,
                  veldcfg::kPeerCapabilityRelay)) {
    return;
  }
  // The bus may hold the publish back: never under mu_.
  goTask([this, ev = UDPRelayAllocReq{.RxFromNodeKey = derpNodeSrc, .RxFromDiscoKey = di.discoKey, .Message = req}] {
    allocRelayEndpointPub_.Publish(ev);
  });
}

std::pair<bool, Error> Transport::sendDiscoAllocateUDPRelayEndpointRequest(
    const epAddr& dst, const key::NodePublic& dstKey, const key::DiscoPublic& dstDisco,
    const disco::AllocateUDPRelayEndpointRequest& req, discoLogLevel level) {
  if (dst.isDERP() && dstKey == *publicKeyAtomic_.Load()) {
    // This node's own relay server: over the bus, no packet.
    allocRelayEndpointPub_.Publish(
        UDPRelayAllocReq{.RxFromNodeKey = dstKey, .RxFromDiscoKey = discoAtomic_.Load()->pub, .Message = req});
    discoMetricsOf().localAllocUDPRelayEndpointRequest->Add(1);
    return {true, Error()};
  }
  return sendDiscoMessage(dst, dstKey, dstDisco, req, level);
}

void Transport::onUDPRelayAllocResp(const UDPRelayAllocResp& resp) {
  platform::MutexLock l(mu_);
  const endpointPtr ep = peerMap_.endpointForNodeKey(resp.ReqRxFromNodeKey);
  if (!ep) {
    // This node asked its own server.
    const key::NodePublic self = *publicKeyAtomic_.Load();
    if (resp.ReqRxFromNodeKey == self && resp.ReqRxFromDiscoKey == discoAtomic_.Load()->pub) {
      relayManager_->handleRxDiscoMsg(resp.Message, self, resp.ReqRxFromDiscoKey, AddrPort(), 0);
      discoMetricsOf().localAllocUDPRelayEndpointResponse->Add(1);
    }
    return;
  }
  const auto d = ep->disco();
  // A peer whose disco key changed since it asked gets nothing.
  if (!d || d->key() != resp.ReqRxFromDiscoKey) return;
  const AddrPort derp = ep->derpAddr();
  if (!derp.IsValid()) return;
  // The send takes mu_.
  goTask([this, dst = epAddr{derp, {}}, k = ep->publicKey, dk = d->key(), msg = resp.Message] {
    (void)sendDiscoMessage(dst, k, dk, msg, discoLogLevel::verbose);  // failures are logged by the send
  });
}

}  // namespace vd::rozivodod
