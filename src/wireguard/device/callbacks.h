// What the packet engine gives the device about its peers, which the device
// is never handed as a list: a lookup by key that yields the configuration
// of a peer created on demand, the choice of an outgoing packet's peer
// (PeerByIPPacketFunc, allowedips.h), notes of every change of a peer's
// session state, and a packet to send first on every new session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/net/prefix.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/noise_types.h"

namespace vd::device {

// The configuration of a peer created on demand.
struct NewPeerConfig {
  // Sources the peer may use and destinations routed to it; copied.
  std::vector<platform::net::Prefix> AllowedIPs;
  // All zero: none.
  NoisePresharedKey PresharedKey{};
  // The hybrid post-quantum handshake instead of the classical one.
  bool Hybrid = false;
  // Where the peer's datagrams go; never replaced by the device. None
  // leaves the peer without an endpoint.
  conn::EndpointPtr Endpoint;
};

enum class PeerSessionState : uint8_t {
  none = 0,         // no session and no handshake in flight
  handshaking = 1,  // an initiation was sent, no session yet
  established = 2,  // a session was derived
  expired = 3,      // keys remain but are too old, retired, or handshaking gave up
};
const char* String(PeerSessionState s);

struct PeerSessionInfo {
  PeerSessionState State = PeerSessionState::none;
  // The established session came from a hybrid handshake; false otherwise.
  bool Hybrid = false;
  friend bool operator==(const PeerSessionInfo&, const PeerSessionInfo&) = default;
};

// The configuration of the peer with this key, or nothing when the key is
// not a peer. Called with no device lock held, from several tasks at once,
// possibly for the same key.
using PeerLookupFunc = std::function<std::optional<NewPeerConfig>(const NoisePublicKey&)>;
// A change of a peer's session state. Called with that peer's session-state
// mutex held: it must return quickly and must not call back into the peer.
using PeerSessionStateFunc = std::function<void(const NoisePublicKey&, PeerSessionInfo)>;
// A complete IP packet to send to the peer inside the tunnel ahead of any
// staged packet, once per new session; empty sends nothing, more than 512
// bytes is refused. Called with no device lock held.
using PeerPriorityMessageFunc = std::function<std::vector<uint8_t>(const NoisePublicKey&)>;

}  // namespace vd::device
