// The two slots through which the exit-node health feature watches the
// selected exit node's liveness. Both are empty unless that feature filled
// them at start; the transport calls them from heartbeat and probe tasks
// and from pong handling.
#pragma once

#include <functional>
#include <optional>

#include "feature/feature.h"
#include "platform/time/time.h"
#include "types/key/node.h"
#include "vdtime/mono/mono.h"
#include "wgengine/wgint/wgint.h"

namespace vd::rozivodod {

class Conn;

// The WireGuard device's view of a peer, by node key.
using WireGuardPeerLookup = std::function<std::optional<wgint::Peer>(const key::NodePublic& k)>;

// Called with the endpoint's lock held (and, for a pong, the transport's),
// so it must not call back into either: (connection, now, idle, responded,
// window, peer key). A heartbeat reports responded = false; a pong that
// matches one of the endpoint's pings reports idle = false, responded =
// true. The window is always 45 s.
using ExitNodeHeartbeatStateFunc = void(const Conn* c, mono::Time now, bool idle, bool responded,
                                        platform::Duration window, const key::NodePublic& peer);
feature::Hook<ExitNodeHeartbeatStateFunc>& HookExitNodeHeartbeatState();

// Called after each heartbeat once the endpoint's lock is released:
// (connection, the WireGuard peer lookup, peer key).
using ExitNodeResponsivenessFunc = void(const Conn* c, const WireGuardPeerLookup& lookup,
                                        const key::NodePublic& peer);
feature::Hook<ExitNodeResponsivenessFunc>& HookExitNodeResponsiveness();

// The heartbeat window both calls report.
inline constexpr platform::Duration kExitNodeHeartbeatWindow = 45 * platform::Second;

}  // namespace vd::rozivodod
