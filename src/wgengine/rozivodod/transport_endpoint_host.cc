// The transport as its endpoints' host: each call reads the transport's
// atomics or hands over to the transport's own operations, so that the
// endpoint needs nothing of the transport's insides.
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

// Caches nothing: flags, keys and maps are fetched from the transport on each call, so two getters
// called one after the other can straddle a change.
class transportEndpointHost final : public endpointHost {
 public:
  explicit transportEndpointHost(Transport* c) : c_(c) {}

  void goTask(std::function<void()> f) override { c_->goTask(std::move(f)); }
  bool closing() const override { return c_->closing_.load(); }
  platform::Context lifetime() const override { return c_->connCtx_; }

  key::NodePublic ownNodeKey() const override { return c_->publicKey(); }
  std::shared_ptr<const discoKeyPair> ownDisco() const override { return c_->discoAtomic_.Load(); }

  // Relaxed order is enough because the flag guards no other data; a change may just be noticed a
  // little late.
  bool debugLogging() const override { return c_->debugLogging_.load(std::memory_order_relaxed); }
  bool noV4() const override { return c_->noV4_.load(); }
  bool noV6() const override { return c_->noV6_.load(); }
  // A transport without a private key counts as offline even while the network is up, and
  // networkDown() is then not asked.
  bool offline() const override { return !c_->havePrivateKey_.load() || c_->networkDown(); }
  mono::Time initializedAt() const override { return c_->initializedAt_.Load(); }
  bool usingCachedNetmap() const override { return c_->usingCachedNetmap_.load(); }

  std::shared_ptr<const veldcfg::DERPMap> derpMap() const override { return c_->derpMapAtomic_.Load(); }
  int64_t fallbackDERPRegionForPeer(const key::NodePublic& peer) override {
    return c_->fallbackDERPRegionForPeer(peer);
  }

  std::pair<bool, Error> sendDiscoMessage(const epAddr& dst, const key::NodePublic& dstKey,
                                          const key::DiscoPublic& dstDisco, const disco::Message& m,
                                          discoLogLevel level) override {
    return c_->sendDiscoMessage(dst, dstKey, dstDisco, m, level);
  }
  SendResult sendUDPBatch(uint32_t flow, const AddrPort& ap, packet::VirtualNetworkID vni, int offset,
                          conn::Buffers bufs) override {
    return c_->sendUDPBatch(flow, ap, vni, offset, bufs);
  }
  SendResult sendAddr(const AddrPort& ap, std::span<const uint8_t> b, bool isDisco, const key::NodePublic& pub,
                      bool isGeneve) override {
    return c_->sendAddr(ap, b, isDisco, pub, isGeneve);
  }
  void enqueueCallMeMaybe(const AddrPort& derpAddr, const endpointPtr& ep) override {
    c_->enqueueCallMeMaybe(derpAddr, ep);
  }
  // A plain reference carries no ownership, unlike the shared pointer connCounter() gives, so
  // whoever keeps it must also keep the transport.
  const connMetrics& metrics() const override { return c_->metrics(); }
  std::shared_ptr<const ConnectionCounter> connCounter() const override { return c_->connCounter(); }

  bool hasPeerRelayServers() const override { return c_->relayManager_->hasPeerRelayServers(); }
  void startUDPRelayPathDiscoveryFor(const endpointWithLastBest& wlb) override {
    c_->relayManager_->startUDPRelayPathDiscoveryFor(wlb);
  }
  void relayDERPHomeChange(const key::NodePublic& peer, uint16_t region) override {
    c_->relayManager_->handleDERPHomeChange(peer, region);
  }
  void relayStopWork(const relayPeerPtr& peer) override { c_->relayManager_->stopWork(peer); }

  std::shared_ptr<echoPinger> getPinger() override { return c_->getPinger(); }
  const Conn* hookConn() const override { return c_; }
  WireGuardPeerLookup peerLookup() const override { return c_->getPeerByKey_; }

 private:
  // Raw because the transport owns this host through endpointHost_; a shared_ptr here would close
  // a cycle and neither object would ever be freed.
  Transport* const c_;
};

// Passes plain this, so it does not need a shared_ptr to the transport to exist yet. It has to run
// before asEndpointHost(), which would otherwise hand out a null host.
void Transport::makeEndpointHost() { endpointHost_ = std::make_shared<transportEndpointHost>(this); }

// Uses shared_ptr's aliasing constructor: the pointer is the host, the reference count is the
// transport's. Returning a copy of endpointHost_ would keep only the host alive and leave its c_
// dangling. The transport must already be owned by a shared_ptr, or shared_from_this() throws.
std::shared_ptr<endpointHost> Transport::asEndpointHost() {
  // The host lives as long as the transport; a holder keeps the transport.
  return std::shared_ptr<endpointHost>(shared_from_this(), endpointHost_.get());
}

}  // namespace vd::rozivodod
