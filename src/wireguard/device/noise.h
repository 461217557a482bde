// The handshake's state per peer and the primitives it is built of: BLAKE2s
// hashing, HMAC-BLAKE2s key derivation, and the initial values of the two
// constructions (the classical Noise_IKpsk2 handshake as published, and the
// hybrid one that also carries an ML-KEM-768 key and ciphertext). The
// operations that create and consume messages are members of Device and
// Peer (handshake.cc).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/crypto/mlkem768.h"
#include "platform/crypto/types.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "wireguard/device/noise_types.h"
#include "wireguard/tai64n/tai64n.h"

namespace vd::device {

using Digest32 = std::array<uint8_t, 32>;

inline constexpr char NoiseConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char HybridNoiseConstruction[] = "Noise_IKhfs+psk2_25519+MLKEM768_ChaChaPoly_BLAKE2s";
// The identifier every implementation of the protocol mixes into its first
// hash; both constructions use it.
inline constexpr char WGIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// Overwrites secret bytes with zeros in a way the compiler keeps.
void setZero(std::span<uint8_t> b);

// HASH(h ‖ data).
Digest32 mixHash(const Digest32& h, platform::crypto::ByteView data);
Digest32 HMAC1(platform::crypto::ByteView key, platform::crypto::ByteView in0);
Digest32 HMAC2(platform::crypto::ByteView key, platform::crypto::ByteView in0, platform::crypto::ByteView in1);
void KDF1(Digest32& t0, const Digest32& key, platform::crypto::ByteView input);
void KDF2(Digest32& t0, Digest32& t1, const Digest32& key, platform::crypto::ByteView input);
void KDF3(Digest32& t0, Digest32& t1, Digest32& t2, const Digest32& key, platform::crypto::ByteView input);

struct NoiseInitialValues {
  Digest32 chainKey;
  Digest32 hash;
};
const NoiseInitialValues& ClassicalInitial();
const NoiseInitialValues& HybridInitial();

// "invalid public key": an X25519 product of all zeros.
extern const platform::Error ErrInvalidPublicKey;

// A fresh clamped X25519 private key.
NoisePrivateKey newPrivateKey();
NoisePublicKey publicKey(const NoisePrivateKey& sk);
// X25519(sk, pk); ErrInvalidPublicKey when the product is all zero.
platform::Result<Digest32> sharedSecret(const NoisePrivateKey& sk, const NoisePublicKey& pk);
// The same product, all zero when invalid (the precomputed static secret).
Digest32 staticProduct(const NoisePrivateKey& sk, const NoisePublicKey& pk);

enum class handshakeState : int {
  handshakeZeroed = 0,
  handshakeInitiationCreated = 1,
  handshakeInitiationConsumed = 2,
  handshakeResponseCreated = 3,
  handshakeResponseConsumed = 4,
};
std::string String(handshakeState s);

// One peer's handshake. Every field is guarded by mutex.
class Handshake {
 public:
  // Forgets the handshake in progress (ephemeral keys, both ML-KEM keys,
  // hash, chain key, local index, state) and keeps the remote static key,
  // the preshared key, the variant, the precomputed secret, the remote index
  // and the remembered times.
  void ClearLocked() REQUIRES(mutex);

  platform::SharedMutex mutex;
  handshakeState state GUARDED_BY(mutex) = handshakeState::handshakeZeroed;
  Digest32 hash GUARDED_BY(mutex){};
  Digest32 chainKey GUARDED_BY(mutex){};
  NoisePresharedKey presharedKey GUARDED_BY(mutex){};
  bool hybridHandshake GUARDED_BY(mutex) = false;
  NoisePrivateKey localEphemeral GUARDED_BY(mutex){};
  std::unique_ptr<platform::crypto::MLKEM768DecapsulationKey> localKEM GUARDED_BY(mutex);
  uint32_t localIndex GUARDED_BY(mutex) = 0;
  uint32_t remoteIndex GUARDED_BY(mutex) = 0;
  NoisePublicKey remoteStatic GUARDED_BY(mutex){};
  NoisePublicKey remoteEphemeral GUARDED_BY(mutex){};
  std::unique_ptr<platform::crypto::MLKEM768EncapsulationKey> remoteKEM GUARDED_BY(mutex);
  Digest32 precomputedStaticStatic GUARDED_BY(mutex){};
  tai64n::Timestamp lastTimestamp GUARDED_BY(mutex);
  platform::Time lastInitiationConsumption GUARDED_BY(mutex);
  platform::Time lastSentHandshake GUARDED_BY(mutex);
};

}  // namespace vd::device
