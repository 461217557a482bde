// What reaches the backend from the control client and the engine: login
// progress and network maps, engine status reports and peer session states.
// Nothing consumes them yet: each is dropped as it arrives.

#include "ipn/ipnlocal/local.h"

namespace vd::ipnlocal {

void LocalBackend::SetControlClientStatus(controlclient::Client*, const controlclient::Status&) {}

void LocalBackend::setControlClientStatusLocked(controlclient::Client*, const controlclient::Status&) {}

void LocalBackend::setWgengineStatus(std::shared_ptr<const wgengine::Status>, const platform::Error&) {}

void LocalBackend::setWgengineStatusLocked(const std::shared_ptr<const wgengine::Status>&) {}

void LocalBackend::onPeerWireGuardState(const key::NodePublic&, const wgengine::PeerSessionInfo&) {}

}  // namespace vd::ipnlocal
