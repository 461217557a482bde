// The network map's peers, disco keys and per-peer state as the backend
// hands them over. Path discovery keeps its state on the peer endpoints;
// until it runs, these entries accept what the backend sends and report
// no per-peer state.
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

std::vector<uint8_t> Transport::PriorityMessageForPeer(const key::NodePublic&) { return {}; }

void Transport::setNetworkMapInternal(veldcfg::NodeView, std::vector<veldcfg::NodeView>, bool) {}

void Transport::UpsertPeer(veldcfg::NodeView) {}

void Transport::RemovePeer(veldcfg::NodeID) {}

void Transport::UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>&) {}

void Transport::RotateDiscoKey() {}

set::Set<AddrPort> Transport::PeerRelays() { return {}; }

Result<std::vector<EndpointChange>> Transport::GetEndpointChanges(veldcfg::NodeView) {
  return std::vector<EndpointChange>{};
}

void Transport::UpdateStatus(ipnstate::StatusBuilder&) {}

std::optional<wgint::Peer> Transport::peerByKey(const key::NodePublic& k) const {
  if (!getPeerByKey_) return std::nullopt;
  return getPeerByKey_(k);
}

void Transport::SetConnectionCounter(ConnectionCounter c) {
  if (!c) {
    hasConnCounter_.store(false, std::memory_order_relaxed);
    connCounter_.Store(nullptr);
    return;
  }
  connCounter_.Store(std::make_shared<const ConnectionCounter>(std::move(c)));
  hasConnCounter_.store(true, std::memory_order_relaxed);
}

void Transport::InstallCaptureHook(packet::CaptureCallback cb) {
  captureHook_.Store(cb ? std::make_shared<const packet::CaptureCallback>(std::move(cb)) : nullptr);
}

}  // namespace vd::rozivodod
