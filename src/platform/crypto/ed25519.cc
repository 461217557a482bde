/*
 * Wraps libsodium's Ed25519 in fixed-size arrays; key creation, signing and verifying run
 * EnsureSodium first, while the two accessors only slice the private key.
 */
#include "platform/crypto/ed25519.h"

#include <sodium.h>

#include <algorithm>

#include "platform/crypto/rand.h"
#include "platform/crypto/sodium_init.h"

namespace vd::platform::crypto {

// The calls below write through bare pointers, so array sizes that differ from libsodium's would
// overrun.
static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);

Ed25519Private Ed25519FromSeed(const Ed25519Seed& seed) {
  EnsureSodium();
  Ed25519Public pub;
  Ed25519Private priv;
  crypto_sign_seed_keypair(pub.data(), priv.data(), seed.data());
  return priv;
}

Ed25519Private NewEd25519Private() {
  Ed25519Seed seed = RandomArray<32>();
  Ed25519Private priv = Ed25519FromSeed(seed);
  // The seed alone rebuilds the private key, so the stack copy is wiped once used.
  sodium_memzero(seed.data(), seed.size());
  return priv;
}

Ed25519Public Ed25519PublicOf(const Ed25519Private& key) {
  Ed25519Public pub;
  std::copy(key.begin() + 32, key.end(), pub.begin());
  return pub;
}

Ed25519Seed Ed25519SeedOf(const Ed25519Private& key) {
  Ed25519Seed seed;
  std::copy(key.begin(), key.begin() + 32, seed.begin());
  return seed;
}

Ed25519Signature Ed25519Sign(const Ed25519Private& key, ByteView message) {
  EnsureSodium();
  Ed25519Signature sig;
  // The length output is skipped because a detached signature has a fixed 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, NonNull(message.data()), message.size(), key.data());
  return sig;
}

bool Ed25519Verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& sig) {
  EnsureSodium();
  return crypto_sign_verify_detached(sig.data(), NonNull(message.data()), message.size(), key.data()) == 0;
}

}  // namespace vd::platform::crypto
