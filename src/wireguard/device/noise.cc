/*
 * Provides the hashing, key derivation and X25519 steps of the Noise handshake, and clears a
 * peer's handshake state. Each KDF first condenses key and input into one intermediate key with
 * HMAC1, then chains its outputs from it, so for equal inputs the shorter KDFs give the leading
 * outputs of the longer ones. The starting chain key and hash differ between the two constructions
 * because the construction's name is hashed in.
 */
#include "wireguard/device/noise.h"

#include <cstring>

#include "platform/crypto/blake2s.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/x25519.h"

namespace vd::device {

using platform::crypto::Blake2s;
using platform::crypto::ByteView;
using platform::crypto::HmacBlake2s;

const platform::Error ErrInvalidPublicKey = platform::NewError("invalid public key");

void setZero(std::span<uint8_t> b) {
  // Stores through a volatile pointer must be carried out, even if the buffer is never read again.
  volatile uint8_t* p = b.data();
  for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

Digest32 mixHash(const Digest32& h, ByteView data) {
  Blake2s hash;
  hash.Update(h);
  hash.Update(data);
  return hash.Final();
}

Digest32 HMAC1(ByteView key, ByteView in0) {
  HmacBlake2s mac(key);
  mac.Update(in0);
  return mac.Final();
}

Digest32 HMAC2(ByteView key, ByteView in0, ByteView in1) {
  HmacBlake2s mac(key);
  mac.Update(in0);
  mac.Update(in1);
  return mac.Final();
}

void KDF1(Digest32& t0, const Digest32& key, ByteView input) {
  // key and input are fully used before t0 is written, so a caller may pass its chain key as both
  // key and output.
  Digest32 prk = HMAC1(key, input);
  static constexpr uint8_t one[1] = {0x1};
  t0 = HMAC1(prk, one);
  setZero(prk);
}

void KDF2(Digest32& t0, Digest32& t1, const Digest32& key, ByteView input) {
  Digest32 prk = HMAC1(key, input);
  static constexpr uint8_t one[1] = {0x1}, two[1] = {0x2};
  t0 = HMAC1(prk, one);
  // Each further output is keyed by prk and covers the previous output plus a counter byte, so t0
  // and t1 must be separate objects.
  t1 = HMAC2(prk, t0, two);
  setZero(prk);
}

void KDF3(Digest32& t0, Digest32& t1, Digest32& t2, const Digest32& key, ByteView input) {
  Digest32 prk = HMAC1(key, input);
  static constexpr uint8_t one[1] = {0x1}, two[1] = {0x2}, three[1] = {0x3};
  t0 = HMAC1(prk, one);
  t1 = HMAC2(prk, t0, two);
  t2 = HMAC2(prk, t1, three);
  // prk is enough to recompute all three outputs, so it is wiped before its stack memory is
  // reused.
  setZero(prk);
}

namespace {

NoiseInitialValues InitialOf(std::string_view construction) {
  NoiseInitialValues v;
  // The string_view length leaves out the terminating zero byte, which must not enter the hash.
  v.chainKey = Blake2s::Sum({reinterpret_cast<const uint8_t*>(construction.data()), construction.size()});
  std::string_view id = WGIdentifier;
  v.hash = mixHash(v.chainKey, {reinterpret_cast<const uint8_t*>(id.data()), id.size()});
  return v;
}

}  // namespace

const NoiseInitialValues& ClassicalInitial() {
  // Built on the first call, which C++ makes thread-safe for a local static; being const
  // afterwards, it is shared without a lock.
  static const NoiseInitialValues v = InitialOf(NoiseConstruction);
  return v;
}

const NoiseInitialValues& HybridInitial() {
  static const NoiseInitialValues v = InitialOf(HybridNoiseConstruction);
  return v;
}

NoisePrivateKey newPrivateKey() {
  NoisePrivateKey sk;
  static_cast<platform::crypto::Key32&>(sk) = platform::crypto::NewX25519Private();
  return sk;
}

NoisePublicKey publicKey(const NoisePrivateKey& sk) {
  NoisePublicKey pk;
  static_cast<platform::crypto::Key32&>(pk) = platform::crypto::X25519Public(sk);
  return pk;
}

platform::Result<Digest32> sharedSecret(const NoisePrivateKey& sk, const NoisePublicKey& pk) {
  platform::Result<platform::crypto::Key32> ss = platform::crypto::X25519(sk, pk);
  if (!ss.ok()) return ErrInvalidPublicKey;
  return Digest32(*ss);
}

Digest32 staticProduct(const NoisePrivateKey& sk, const NoisePublicKey& pk) {
  platform::Result<Digest32> ss = sharedSecret(sk, pk);
  // The error is folded into an all-zero value, so a user of the result must test for zeros.
  return ss.ok() ? *ss : Digest32{};
}

std::string String(handshakeState s) {
  switch (s) {
    case handshakeState::handshakeZeroed:
      return "handshakeZeroed";
    case handshakeState::handshakeInitiationCreated:
      return "handshakeInitiationCreated";
    case handshakeState::handshakeInitiationConsumed:
      return "handshakeInitiationConsumed";
    case handshakeState::handshakeResponseCreated:
      return "handshakeResponseCreated";
    case handshakeState::handshakeResponseConsumed:
      return "handshakeResponseConsumed";
  }
  // Reached only for a value outside the enum: 7 gives "Handshake(UNKNOWN:7)".
  return "Handshake(UNKNOWN:" + std::to_string(static_cast<int>(s)) + ")";
}

void Handshake::ClearLocked() {
  setZero(localEphemeral);
  setZero(remoteEphemeral);
  localKEM.reset();
  remoteKEM.reset();
  setZero(hash);
  setZero(chainKey);
  // The index is lost here, so a caller must delete its index table entry beforehand.
  localIndex = 0;
  state = handshakeState::handshakeZeroed;
}

}  // namespace vd::device
