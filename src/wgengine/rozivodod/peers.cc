// The network map's peers, disco keys and per-peer state as the backend
// hands them over. Path discovery keeps its state on the peer endpoints;
// until it runs, these entries accept what the backend sends and report
// no per-peer state.
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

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
