// The node's WireGuard identity as the backend hands it to the engine
// (Config: private key and own addresses, no peers), and what the backend
// supplies for one peer when the WireGuard device asks for it on demand
// (PeerConfig). Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/net/prefix.h"
#include "types/key/node.h"

namespace vd::wgcfg {

struct Config {
  // All zero: no key.
  key::NodePrivate PrivateKey;
  std::vector<platform::net::Prefix> Addresses;

  // Keys compared in constant time; addresses position by position
  // (address, zone and prefix length).
  bool Equal(const Config& o) const;
  Config Clone() const { return *this; }
};

// Two absent configurations are equal, one absent one is not.
bool Equal(const Config* a, const Config* b);

struct PeerConfig {
  std::vector<platform::net::Prefix> AllowedIPs;
  std::array<uint8_t, 32> PresharedKey{};
  // Use the hybrid post-quantum handshake with this peer.
  bool Hybrid = false;

  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

}  // namespace vd::wgcfg
