// Peer: what the packet engine and the peer transport read of a WireGuard
// peer: its handshake time, byte counters and handshake attempts, each one
// atomic load of the device's own counter (no lock, no copy of the record).
// A Peer keeps the device's peer record alive while it is held.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/time/time.h"
#include "wireguard/device/peer.h"

namespace vd::wgint {

class Peer {
 public:
  explicit Peer(device::PeerRef p) : p_(std::move(p)) {}

  // The last completed handshake; the zero time when there was none.
  platform::Time LastHandshake() const {
    const int64_t ns = p_->lastHandshakeNano();
    return ns == 0 ? platform::Time() : platform::Time::FromUnixNano(ns);
  }
  uint64_t RxBytes() const { return p_->rxBytes(); }
  uint64_t TxBytes() const { return p_->txBytes(); }
  // Initiations sent since the last completed handshake.
  uint32_t HandshakeAttempts() const { return p_->handshakeAttempts(); }

 private:
  device::PeerRef p_;
};

}  // namespace vd::wgint
