#include "platform/crypto/x25519.h"

#include <sodium.h>

#include "platform/crypto/rand.h"
#include "platform/crypto/sodium_init.h"

namespace vd::platform::crypto {

// libsodium's X25519 runs in constant time without allocating, and refuses
// small-order inputs and all-zero results.

void ClampX25519Private(Key32& scalar) {
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
}

Key32 NewX25519Private() {
  Key32 k = RandomArray<32>();
  ClampX25519Private(k);
  return k;
}

Key32 X25519Public(const Key32& private_key) {
  EnsureSodium();
  Key32 pub;
  crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
  return pub;
}

Result<Key32> X25519(const Key32& private_key, const Key32& peer_public) {
  EnsureSodium();
  Key32 shared;
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), peer_public.data()) != 0) {
    sodium_memzero(shared.data(), shared.size());
    return ErrLowOrderPoint;
  }
  return shared;
}

}  // namespace vd::platform::crypto
