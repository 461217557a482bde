// Peers created on demand, the engine's callbacks, and the ways a peer
// leaves the device.
#include "platform/fmt/fmt.h"
#include "wireguard/device/device.h"

namespace vd::device {

using platform::Error;
using platform::MutexLock;
using platform::ReaderMutexLock;
using platform::WriterMutexLock;

const char* String(PeerSessionState s) {
  switch (s) {
    case PeerSessionState::none:
      return "none";
    case PeerSessionState::handshaking:
      return "handshaking";
    case PeerSessionState::established:
      return "established";
    case PeerSessionState::expired:
      return "expired";
  }
  return "unknown";
}

platform::Result<PeerRef> Device::newPeer(const NoisePublicKey& pk, const NewPeerConfig* cfg, bool deleteOnIdle) {
  if (isClosed()) return ErrDeviceClosed;
  auto peer = std::make_shared<Peer>(*this, pk, deleteOnIdle);
  // The new peer's state mutex comes first, as whenever a peer's state
  // mutex and the identity lock are both held (a stopping peer waits for
  // its timers, which may take the identity lock).
  MutexLock state(peer->state_.mu);
  ReaderMutexLock identity(staticIdentity_.mu);
  WriterMutexLock lock(peers_.mu);
  // Tested again under the lock: Close removes every peer under it after
  // marking the device closed, so no peer is added behind its back.
  if (isClosed()) return ErrDeviceClosed;
  if (peers_.keyMap.size() >= MaxPeers) return ErrTooManyPeers;
  if (peers_.keyMap.contains(pk)) return ErrAddingExistingPeer;

  {
    WriterMutexLock hs(peer->handshake.mutex);
    peer->handshake.precomputedStaticStatic = staticProduct(staticIdentity_.id.privateKey, pk);
    peer->handshake.remoteStatic = pk;
    if (cfg != nullptr) {
      peer->handshake.presharedKey = cfg->PresharedKey;
      peer->handshake.hybridHandshake = cfg->Hybrid;
    }
  }
  if (cfg != nullptr && cfg->Endpoint) peer->SetEndpoint(cfg->Endpoint);
  peer->timersInit();
  if (cfg != nullptr) peer->setAllowedIPsLocked(cfg->AllowedIPs);
  peers_.keyMap.emplace(pk, peer);
  return peer;
}

PeerPtr Device::LookupPeer(const NoisePublicKey& pk) { return LookupPeerRef(pk); }

PeerRef Device::LookupPeerRef(const NoisePublicKey& pk) {
  std::shared_ptr<const PeerLookupFunc> lookup;
  {
    ReaderMutexLock lock(peers_.mu);
    if (auto it = peers_.keyMap.find(pk); it != peers_.keyMap.end()) return it->second;
    lookup = peers_.lookupFunc;
  }
  if (!lookup) return nullptr;
  std::optional<NewPeerConfig> cfg = (*lookup)(pk);
  if (!cfg) return nullptr;

  platform::Result<PeerRef> made = newPeer(pk, &*cfg, true);
  if (made.ok()) {
    (*made)->Start();
    return *made;
  }
  if (platform::Is(made.error(), ErrAddingExistingPeer)) {
    // Another task created it between the lookup and newPeer.
    return LookupActivePeer(pk);
  }
  log_.Errorf("Failed to create peer: %v", made.error());
  return nullptr;
}

PeerRef Device::LookupActivePeer(const NoisePublicKey& pk) {
  ReaderMutexLock lock(peers_.mu);
  auto it = peers_.keyMap.find(pk);
  return it == peers_.keyMap.end() ? nullptr : it->second;
}

void Device::ScheduleHandshakeOnUserSend(const NoisePublicKey& pk) {
  ReaderMutexLock lock(peers_.mu);
  auto it = peers_.keyMap.find(pk);
  if (it == peers_.keyMap.end()) return;
  if (it->second->hasKeyMaterial()) it->second->handshakeOnUserSend.store(true);
}

void Device::removePeerLocked(const PeerRef& peer, const NoisePublicKey& key) {
  allowedips_.RemoveByPeer(peer.get());
  peers_.keyMap.erase(key);
}

// Removed peers are stopped after the peers lock is released: stopping
// waits for a running timer callback, and a callback may be waiting for a
// lock (the identity or net lock) whose holder waits for the peers lock. A
// peer out of the key map can no longer be found, so a lookup meanwhile
// makes a new record, as it would after the removal.
void Device::RemovePeer(const NoisePublicKey& pk) {
  PeerRef peer;
  {
    WriterMutexLock lock(peers_.mu);
    auto it = peers_.keyMap.find(pk);
    if (it == peers_.keyMap.end()) return;
    peer = it->second;
    removePeerLocked(peer, pk);
  }
  peer->StopForGood();
}

void Device::RemoveAllPeers() {
  std::unordered_map<NoisePublicKey, PeerRef> all;
  {
    WriterMutexLock lock(peers_.mu);
    for (auto& [key, peer] : peers_.keyMap) allowedips_.RemoveByPeer(peer.get());
    all.swap(peers_.keyMap);
  }
  for (auto& [key, peer] : all) peer->StopForGood();
}

int Device::RemoveMatchingPeers(const std::function<bool(const NoisePublicKey&)>& pred) {
  std::vector<PeerRef> matched;
  {
    WriterMutexLock lock(peers_.mu);
    std::vector<NoisePublicKey> keys;
    for (auto& [key, peer] : peers_.keyMap) {
      if (pred(key)) keys.push_back(key);
    }
    for (const NoisePublicKey& key : keys) {
      matched.push_back(peers_.keyMap[key]);
      removePeerLocked(matched.back(), key);
    }
  }
  for (const PeerRef& peer : matched) peer->StopForGood();
  return static_cast<int>(matched.size());
}

size_t Device::PeerCount() {
  ReaderMutexLock lock(peers_.mu);
  return peers_.keyMap.size();
}

void Device::SetPeerLookupFunc(PeerLookupFunc fn) {
  WriterMutexLock lock(peers_.mu);
  peers_.lookupFunc = fn ? std::make_shared<const PeerLookupFunc>(std::move(fn)) : nullptr;
}

void Device::SetPeerByIPPacketFunc(PeerByIPPacketFunc fn) { allowedips_.SetPeerByIPPacketFunc(std::move(fn), this); }

void Device::SetSessionStateFunc(PeerSessionStateFunc fn) {
  peerStateFn_.Store(fn ? std::make_shared<const PeerSessionStateFunc>(std::move(fn)) : nullptr);
}

void Device::SetPriorityMessageOnEstablishmentFunc(PeerPriorityMessageFunc fn) {
  priorityMsgFn_.Store(fn ? std::make_shared<const PeerPriorityMessageFunc>(std::move(fn)) : nullptr);
}

}  // namespace vd::device
