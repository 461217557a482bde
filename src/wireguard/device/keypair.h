// A session's keys and counters (Keypair), and a peer's set of up to three
// sessions (Keypairs): the current one used for sending, the previous one
// still accepted on receipt, and the next one a responder derived and has
// not yet received a packet under.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/crypto/aead.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "syncs/atomic_value.h"
#include "wireguard/replay/replay.h"

namespace vd::device {

// The last send counter a session may use: 2^64 − 2^13 − 1. A session whose
// counter reached it cannot send (ExpireCurrentKeypairs sets it to retire a
// session at once).
inline constexpr uint64_t RejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);

// The ChaCha20-Poly1305 AEAD (RFC 8439, 12-byte nonce, 16-byte tag) every
// session and handshake seal of the device uses. The platform's
// implementation picks the fastest code for the processor itself.
using AEAD = platform::crypto::ChaCha20Poly1305;
inline AEAD chacha20poly1305New(const platform::crypto::Key32& key) { return AEAD(key); }

struct Keypair {
  Keypair(const platform::crypto::Key32& send_key, const platform::crypto::Key32& receive_key)
      : send(chacha20poly1305New(send_key)), receive(chacha20poly1305New(receive_key)) {}

  // The counter of the next packet sent; incremented atomically.
  std::atomic<uint64_t> sendNonce{0};
  const AEAD send;
  const AEAD receive;
  // Touched only by the peer's sequential receiver.
  replay::Filter replayFilter;
  bool isInitiator = false;
  bool isHybrid = false;
  platform::Time created;
  // Our index for the session (peers send it as the receiver) and theirs.
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};
using KeypairPtr = std::shared_ptr<Keypair>;

struct Keypairs {
  platform::SharedMutex mu;
  KeypairPtr current GUARDED_BY(mu);
  KeypairPtr previous GUARDED_BY(mu);
  // Also read without the lock, so the receive path can compare a packet's
  // keypair with it first.
  syncs::AtomicValue<KeypairPtr> next;

  // The current keypair, under the lock in read mode.
  KeypairPtr Current() {
    platform::ReaderMutexLock lock(mu);
    return current;
  }
};

}  // namespace vd::device
