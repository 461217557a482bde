// The handshake: initiations and responses of the classical and the hybrid
// construction, built and consumed, and the session keys they end in.
//
// Notation as in the protocol: H is the running hash, C the chain key, K an
// encryption key; every seal and open passes H as additional data.
#include <cstring>

#include "platform/crypto/aead.h"
#include "platform/crypto/rand.h"
#include "wireguard/device/device.h"

namespace vd::device {

using platform::Error;
using platform::ReaderMutexLock;
using platform::WriterMutexLock;
using platform::crypto::ByteView;
using platform::crypto::MLKEM768DecapsulationKey;
using platform::crypto::MLKEM768EncapsulationKey;
using platform::crypto::MutableByteView;
using platform::crypto::Tag16;

namespace {

// Zeroes its secrets when the operation ends, however it ends.
template <size_t N>
struct Secret {
  // Starts zeroed, so leaving early before it is filled is harmless.
  std::array<uint8_t, N> b{};
  ~Secret() { setZero(b); }
};

// A nonce must not repeat under one key. Each key derived here first seals at nonce 0; only the
// hybrid initiation seals twice under the same key, and its second seal takes nonce 1.
const platform::crypto::Nonce12 kNonce0{};
const platform::crypto::Nonce12 kNonce1 = platform::crypto::CounterNonce(1);

// Seals plain into out (plaintext length + 16 bytes) under key at nonce with
// H as additional data.
void SealInto(MutableByteView out, const Digest32& key, const platform::crypto::Nonce12& nonce, ByteView plain,
              const Digest32& h) {
  // The cipher works in place, so the plaintext is copied to out first and the tag goes behind it:
  // a 32-byte key fills 48 bytes. The copy is skipped for empty input, whose data pointer may be
  // null.
  AEAD aead = chacha20poly1305New(key);
  if (!plain.empty()) std::memcpy(out.data(), plain.data(), plain.size());
  Tag16 tag;
  aead.Seal(nonce, out.first(plain.size()), tag, h);
  std::memcpy(out.data() + plain.size(), tag.data(), tag.size());
}

// Opens sealed (ciphertext ‖ tag) into plain (its length minus 16).
bool OpenInto(MutableByteView plain, const Digest32& key, const platform::crypto::Nonce12& nonce, ByteView sealed,
              const Digest32& h) {
  // Checked before any copy, so that both the ciphertext and the 16 tag bytes are read within
  // sealed.
  if (sealed.size() != plain.size() + 16) return false;
  AEAD aead = chacha20poly1305New(key);
  if (!plain.empty()) std::memcpy(plain.data(), sealed.data(), plain.size());
  Tag16 tag;
  std::memcpy(tag.data(), sealed.data() + plain.size(), tag.size());
  if (aead.Open(nonce, plain, tag, h)) return true;
  // By now plain holds unauthenticated bytes; they are wiped so that a caller cannot use them
  // after a failure.
  setZero(plain);
  return false;
}

// Looks at every byte without an early exit, so the time taken tells nothing about a secret's
// contents.
bool IsZero32(const Digest32& d) {
  uint8_t acc = 0;
  for (uint8_t c : d) acc |= c;
  return acc == 0;
}

}  // namespace

// Builds the message while advancing the peer's own handshake. Hash, chain key and ephemeral are
// all set anew, so whatever an earlier attempt left in them does not matter.
platform::Result<MessageInitiation> Device::CreateMessageInitiation(Peer& peer) {
  Handshake& hs = peer.handshake;
  // Lock order: identity first, then the handshake. It stays held so that the static key sealed
  // below cannot change halfway through the message.
  ReaderMutexLock identity(staticIdentity_.mu);
  WriterMutexLock lock(hs.mutex);
  if (!peer.IsRunning()) return ErrPeerStopped;

  const NoiseInitialValues& init = hs.hybridHandshake ? HybridInitial() : ClassicalInitial();
  hs.hash = init.hash;
  hs.chainKey = init.chainKey;
  if (hs.hybridHandshake) {
    hs.localKEM = std::make_unique<MLKEM768DecapsulationKey>(MLKEM768DecapsulationKey::Generate());
  } else {
    // ConsumeMessageResponse takes a non-null localKEM as the sign of a hybrid initiation, so a
    // key from an earlier attempt must not survive.
    hs.localKEM.reset();
  }
  hs.localEphemeral = newPrivateKey();
  // The receiver's static key goes in first. ConsumeMessageInitiation mixes in its own public key
  // at this point, so at any other device the hash differs and the first open fails.
  hs.hash = mixHash(hs.hash, hs.remoteStatic);

  MessageInitiation msg;
  msg.Type = MessageInitiationType;
  msg.HasKEM = hs.hybridHandshake;
  msg.Ephemeral = publicKey(hs.localEphemeral);
  // The chain key is both input and output here and in the calls below, so the KDF functions must
  // allow the two to be the same object.
  KDF1(hs.chainKey, hs.chainKey, msg.Ephemeral);
  hs.hash = mixHash(hs.hash, msg.Ephemeral);

  Secret<32> key;
  {
    platform::Result<Digest32> es = sharedSecret(hs.localEphemeral, hs.remoteStatic);
    if (!es.ok()) return es.error();
    Secret<32> ss;
    ss.b = *es;
    KDF2(hs.chainKey, key.b, hs.chainKey, ss.b);
  }
  const NoisePublicKey& ourStatic = staticIdentity_.id.publicKey;
  if (msg.HasKEM) {
    SealInto(msg.EphemeralKEM, key.b, kNonce0, hs.localKEM->EncapsulationKey().Bytes(), hs.hash);
    // Mixed in before the static key is sealed, which binds that seal to this KEM key. The
    // consumer has to open and mix in the same order.
    hs.hash = mixHash(hs.hash, msg.EphemeralKEM);
    SealInto(msg.Static, key.b, kNonce1, ourStatic, hs.hash);
  } else {
    SealInto(msg.Static, key.b, kNonce0, ourStatic, hs.hash);
  }
  hs.hash = mixHash(hs.hash, msg.Static);

  if (IsZero32(hs.precomputedStaticStatic)) return ErrInvalidPublicKey;
  // Replaces key as well as the chain key, which is why the timestamp can be sealed at nonce 0
  // again.
  KDF2(hs.chainKey, key.b, hs.chainKey, hs.precomputedStaticStatic);

  // The receiver accepts only a timestamp later than the last one it took from this peer, so a
  // recorded initiation cannot be used twice.
  tai64n::Timestamp ts = tai64n::Timestamp::Of(clock_.Now());
  SealInto(msg.Timestamp, key.b, kNonce0, ts.Bytes(), hs.hash);

  // The old index is given up first, so a handshake holds at most one. The peer must already be
  // owned by a shared_ptr, or shared_from_this throws.
  indexTable_.Delete(hs.localIndex, &hs);
  platform::Result<uint32_t> index =
      indexTable_.newIndexForHandshake(std::static_pointer_cast<Peer>(peer.shared_from_this()), &hs);
  if (!index.ok()) return index.error();
  hs.localIndex = *index;
  msg.Sender = *index;

  hs.hash = mixHash(hs.hash, msg.Timestamp);
  // Set only after every step that can fail; ConsumeMessageResponse accepts a response in this
  // state alone.
  hs.state = handshakeState::handshakeInitiationCreated;
  return msg;
}

// Computes on local copies and writes to the handshake only at the end, under the write lock, so a
// message that fails leaves the handshake as it was. Null means refused, whatever the reason.
PeerRef Device::ConsumeMessageInitiation(const MessageInitiation& msg, const conn::EndpointPtr& endpoint) {
  if (msg.Type != MessageInitiationType) return nullptr;
  Identity id = CopyIdentity();
  Secret<32> ourPrivate;
  ourPrivate.b = id.privateKey;
  setZero(id.privateKey);

  const NoiseInitialValues& init = msg.HasKEM ? HybridInitial() : ClassicalInitial();
  Secret<32> hash, chainKey, key;
  hash.b = mixHash(init.hash, id.publicKey);
  KDF1(chainKey.b, init.chainKey, msg.Ephemeral);
  hash.b = mixHash(hash.b, msg.Ephemeral);

  {
    NoisePrivateKey sk;
    static_cast<platform::crypto::Key32&>(sk) = ourPrivate.b;
    platform::Result<Digest32> es = sharedSecret(sk, msg.Ephemeral);
    // Wiped before the result is examined, so the copy is gone on the failing path too.
    setZero(sk);
    if (!es.ok()) return nullptr;
    Secret<32> ss;
    ss.b = *es;
    KDF2(chainKey.b, key.b, chainKey.b, ss.b);
  }

  std::unique_ptr<MLKEM768EncapsulationKey> remoteKEM;
  NoisePublicKey peerPK{};
  if (msg.HasKEM) {
    std::array<uint8_t, platform::crypto::kMLKEM768EncapsulationKeySize> ek;
    if (!OpenInto(ek, key.b, kNonce0, msg.EphemeralKEM, hash.b)) return nullptr;
    platform::Result<MLKEM768EncapsulationKey> parsed = MLKEM768EncapsulationKey::FromBytes(ek);
    if (!parsed.ok()) return nullptr;
    remoteKEM = std::make_unique<MLKEM768EncapsulationKey>(std::move(*parsed));
    hash.b = mixHash(hash.b, msg.EphemeralKEM);
    // Same key as the KEM part, hence nonce 1; the classical message has only this one seal under
    // the key and uses nonce 0.
    if (!OpenInto(peerPK, key.b, kNonce1, msg.Static, hash.b)) return nullptr;
  } else {
    if (!OpenInto(peerPK, key.b, kNonce0, msg.Static, hash.b)) return nullptr;
  }
  hash.b = mixHash(hash.b, msg.Static);

  if (endpoint) {
    // Told before the lookup, so the endpoint knows the key by the time a lookup callback runs.
    // The key is only claimed at this point; the timestamp below proves it.
    if (auto* aware = dynamic_cast<conn::InitiationAwareEndpoint*>(endpoint.get())) {
      aware->InitiationMessagePublicKey(peerPK);
    }
  }

  // May create the peer through the lookup callback, so no handshake lock is held here.
  PeerRef peer = LookupPeerRef(peerPK);
  if (!peer || !peer->IsRunning()) return nullptr;
  Handshake& hs = peer->handshake;

  Secret<32> staticCopy;
  tai64n::Timestamp ts;
  // Results are carried out of the block so that the logging happens after the read lock is
  // released.
  bool replay = false, flood = false;
  {
    ReaderMutexLock lock(hs.mutex);
    if (msg.HasKEM != hs.hybridHandshake) return nullptr;
    if (IsZero32(hs.precomputedStaticStatic)) return nullptr;
    staticCopy.b = hs.precomputedStaticStatic;
    KDF2(chainKey.b, key.b, chainKey.b, staticCopy.b);

    std::array<uint8_t, tai64n::kTimestampSize> tsb;
    // Its key depends on the static-static secret, so a successful open shows that the sender
    // holds the private key for peerPK.
    if (!OpenInto(tsb, key.b, kNonce0, msg.Timestamp, hash.b)) return nullptr;
    ts = tai64n::Timestamp(tsb);
    hash.b = mixHash(hash.b, msg.Timestamp);

    // An equal timestamp counts as a replay too, since After is strict.
    replay = !ts.After(hs.lastTimestamp);
    flood = clock_.Since(hs.lastInitiationConsumption) <= HandshakeInitiationRate;
  }
  if (replay) {
    log_.Verbosef("%v - ConsumeMessageInitiation: handshake replay @ %v", peer->String(), ts.String());
    return nullptr;
  }
  if (flood) {
    log_.Verbosef("%v - ConsumeMessageInitiation: handshake flood", peer->String());
    return nullptr;
  }

  // Anything may have changed between the two locks, so the conditions are tested again. If two
  // threads carry the same message, both can pass the read phase; the first to commit stores the
  // timestamp and the second stops at the After test.
  WriterMutexLock lock(hs.mutex);
  if (msg.HasKEM != hs.hybridHandshake) return nullptr;
  // If the static secret was replaced in the meantime, the chain key computed above belongs to the
  // old one and must not be stored.
  if (!platform::crypto::ConstantTimeCompare(hs.precomputedStaticStatic, staticCopy.b)) return nullptr;
  if (!ts.After(hs.lastTimestamp)) return nullptr;
  if (clock_.Since(hs.lastInitiationConsumption) <= HandshakeInitiationRate) return nullptr;

  hs.hash = hash.b;
  hs.chainKey = chainKey.b;
  hs.remoteIndex = msg.Sender;
  hs.remoteEphemeral = msg.Ephemeral;
  // Null for a classical initiation, which also clears a key left from an earlier one;
  // CreateMessageResponse checks for both cases.
  hs.remoteKEM = std::move(remoteKEM);
  if (ts.After(hs.lastTimestamp)) hs.lastTimestamp = ts;
  platform::Time now = clock_.Now();
  // Keeps the stored time from moving backwards if the clock does.
  if (now.After(hs.lastInitiationConsumption)) hs.lastInitiationConsumption = now;
  hs.state = handshakeState::handshakeInitiationConsumed;
  return peer;
}

// Continues from the hash and chain key that ConsumeMessageInitiation stored. The state moves on
// at the end, so a second response needs a new initiation.
platform::Result<MessageResponse> Device::CreateMessageResponse(Peer& peer) {
  Handshake& hs = peer.handshake;
  WriterMutexLock lock(hs.mutex);
  if (!peer.IsRunning()) return ErrPeerStopped;
  if (hs.state != handshakeState::handshakeInitiationConsumed) {
    return platform::NewError("handshake initiation must be consumed first");
  }

  indexTable_.Delete(hs.localIndex, &hs);
  platform::Result<uint32_t> index =
      indexTable_.newIndexForHandshake(std::static_pointer_cast<Peer>(peer.shared_from_this()), &hs);
  if (!index.ok()) return index.error();
  hs.localIndex = *index;

  MessageResponse msg;
  msg.Type = MessageResponseType;
  msg.Sender = hs.localIndex;
  // The initiator's own index, by which ConsumeMessageResponse finds the waiting handshake.
  msg.Receiver = hs.remoteIndex;

  hs.localEphemeral = newPrivateKey();
  msg.Ephemeral = publicKey(hs.localEphemeral);
  hs.hash = mixHash(hs.hash, msg.Ephemeral);
  KDF1(hs.chainKey, hs.chainKey, msg.Ephemeral);

  Secret<32> ee, key;
  {
    platform::Result<Digest32> r = sharedSecret(hs.localEphemeral, hs.remoteEphemeral);
    if (!r.ok()) return r.error();
    ee.b = *r;
  }
  if (hs.hybridHandshake) {
    if (!hs.remoteKEM) return platform::NewError("remote KEM not available in hybrid handshake");
    msg.HasKEM = true;
    // The hybrid form needs a key here to seal the KEM ciphertext, so it takes two outputs where
    // the classical form takes only the chain key.
    KDF2(hs.chainKey, key.b, hs.chainKey, ee.b);
    setZero(ee.b);
    auto [shared, ciphertext] = hs.remoteKEM->Encapsulate();
    SealInto(msg.EphemeralKEM, key.b, kNonce0, ciphertext, hs.hash);
    hs.hash = mixHash(hs.hash, msg.EphemeralKEM);
    // With the KEM secret added, the session keys depend on both the X25519 and the ML-KEM
    // exchange.
    KDF1(hs.chainKey, hs.chainKey, shared);
    setZero(shared);
  } else {
    if (hs.remoteKEM) return platform::NewError("remote KEM not expected in classical handshake");
    KDF1(hs.chainKey, hs.chainKey, ee.b);
    setZero(ee.b);
  }

  {
    // Our ephemeral with the initiator's static key: only the holder of that static private key
    // can reach the same chain key.
    platform::Result<Digest32> se = sharedSecret(hs.localEphemeral, hs.remoteStatic);
    if (!se.ok()) return se.error();
    Secret<32> ss;
    ss.b = *se;
    KDF1(hs.chainKey, hs.chainKey, ss.b);
  }

  Secret<32> tau;
  // Both sides must hold the same preshared key, or the tag below will not open. tau also ties the
  // hash to it.
  KDF3(hs.chainKey, tau.b, key.b, hs.chainKey, hs.presharedKey);
  hs.hash = mixHash(hs.hash, tau.b);

  // No plaintext, so the field is just the 16-byte tag, which confirms that the responder derived
  // the same keys.
  SealInto(msg.Empty, key.b, kNonce0, {}, hs.hash);
  hs.hash = mixHash(hs.hash, msg.Empty);
  hs.state = handshakeState::handshakeResponseCreated;
  return msg;
}

// Returns the peer on success. The flag beside a null peer is true when the handshake had already
// moved on, as with a duplicate response; an empty result is a plain refusal.
Device::ConsumedResponse Device::ConsumeMessageResponse(const MessageResponse& msg) {
  if (msg.Type != MessageResponseType) return {};
  IndexTableEntry entry = indexTable_.Lookup(msg.Receiver);
  // BeginSymmetricSession turns the handshake's index into a keypair's, so a late copy of a
  // response ends here.
  if (entry.handshake == nullptr) return {nullptr, entry.keypair != nullptr};
  Handshake& hs = *entry.handshake;

  Secret<32> ourPrivate;
  ourPrivate.b = CopyIdentity().privateKey;

  Secret<32> hash, chainKey, key;
  {
    ReaderMutexLock lock(hs.mutex);
    if (hs.state != handshakeState::handshakeInitiationCreated) return {};
    if (msg.HasKEM != (hs.localKEM != nullptr) || msg.HasKEM != hs.hybridHandshake) return {};

    // Works on copies of the stored hash and chain key: a forged or damaged response leaves the
    // handshake waiting for the real one.
    hash.b = mixHash(hs.hash, msg.Ephemeral);
    KDF1(chainKey.b, hs.chainKey, msg.Ephemeral);

    Secret<32> ee;
    {
      platform::Result<Digest32> r = sharedSecret(hs.localEphemeral, msg.Ephemeral);
      if (!r.ok()) return {};
      ee.b = *r;
    }
    if (msg.HasKEM) {
      KDF2(chainKey.b, key.b, chainKey.b, ee.b);
      setZero(ee.b);
      platform::crypto::MLKEM768Ciphertext ct;
      if (!OpenInto(ct, key.b, kNonce0, msg.EphemeralKEM, hash.b)) return {};
      hash.b = mixHash(hash.b, msg.EphemeralKEM);
      platform::Result<platform::crypto::MLKEM768SharedKey> shared = hs.localKEM->Decapsulate(ct);
      if (!shared.ok()) return {};
      Secret<32> sk;
      sk.b = *shared;
      KDF1(chainKey.b, chainKey.b, sk.b);
    } else {
      KDF1(chainKey.b, chainKey.b, ee.b);
    }

    {
      NoisePrivateKey sk;
      static_cast<platform::crypto::Key32&>(sk) = ourPrivate.b;
      // The mirror of the responder's last exchange: our static key with its ephemeral gives the
      // same secret as its ephemeral with our static key.
      platform::Result<Digest32> se = sharedSecret(sk, msg.Ephemeral);
      setZero(sk);
      if (!se.ok()) return {};
      Secret<32> ss;
      ss.b = *se;
      KDF1(chainKey.b, chainKey.b, ss.b);
    }

    Secret<32> tau;
    KDF3(chainKey.b, tau.b, key.b, chainKey.b, hs.presharedKey);
    hash.b = mixHash(hash.b, tau.b);

    std::array<uint8_t, 0> empty;
    // With an empty output, OpenInto demands exactly 16 bytes. Success means that both sides agree
    // on every input so far, the preshared key included.
    if (!OpenInto(empty, key.b, kNonce0, msg.Empty, hash.b)) return {};
    hash.b = mixHash(hash.b, msg.Empty);
  }

  WriterMutexLock lock(hs.mutex);
  // The lock was dropped, so another thread may have consumed a copy. The index is compared as
  // well, because a fresh initiation puts the state back to the same value under a new index.
  if (hs.state != handshakeState::handshakeInitiationCreated || hs.localIndex != msg.Receiver) {
    return {nullptr, true};
  }
  hs.hash = hash.b;
  hs.chainKey = chainKey.b;
  hs.remoteIndex = msg.Sender;
  hs.state = handshakeState::handshakeResponseConsumed;
  return {entry.peer, false};
}

// Turns a finished handshake into a keypair. It works once per handshake: the state is zeroed
// below, and a second call gets the error.
Error Peer::BeginSymmetricSession() {
  Device& dev = device;
  Handshake& hs = handshake;
  WriterMutexLock lock(hs.mutex);

  Secret<32> sendKey, recvKey;
  bool isInitiator;
  if (hs.state == handshakeState::handshakeResponseConsumed) {
    KDF2(sendKey.b, recvKey.b, hs.chainKey, {});
    isInitiator = true;
  } else if (hs.state == handshakeState::handshakeResponseCreated) {
    // Outputs swapped against the initiator's branch, so what one side sends with is what the
    // other receives with.
    KDF2(recvKey.b, sendKey.b, hs.chainKey, {});
    isInitiator = false;
  } else {
    return platform::Errorf("invalid state for keypair derivation: %v", device::String(hs.state));
  }

  // Once these are wiped, the session keys cannot be derived again from the handshake.
  setZero(hs.hash);
  setZero(hs.chainKey);
  setZero(hs.localEphemeral);
  // Read before the resets below, after which both pointers are null.
  const bool hybrid = isInitiator ? hs.localKEM != nullptr : hs.remoteKEM != nullptr;
  hs.localKEM.reset();
  hs.remoteKEM.reset();
  hs.state = handshakeState::handshakeZeroed;

  auto kp = std::make_shared<Keypair>(sendKey.b, recvKey.b);
  kp->created = dev.clock().Now();
  kp->replayFilter.Reset();
  kp->isInitiator = isInitiator;
  kp->isHybrid = hybrid;
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;

  // The index keeps its number but now leads to the keypair, so messages carrying it find the
  // session.
  dev.indexTable().SwapIndexForKeypair(hs.localIndex, kp);
  // Cleared so that the next initiation or response does not pass the keypair's index to Delete.
  hs.localIndex = 0;

  // Taken while hs.mutex is held: the handshake lock comes before the keypair lock.
  WriterMutexLock kl(keypairs.mu);
  IndexTable& indices = dev.indexTable();
  KeypairPtr previous = keypairs.previous;
  KeypairPtr next = keypairs.next.Load();
  KeypairPtr current = keypairs.current;
  // The response proves that the other side has the keys, so the initiator sends with kp at once.
  // With P, C and N as previous, current and next, the result is previous N, current kp and next
  // null, and the indices of C and P are dropped. Without N, C becomes previous and only P is
  // dropped.
  if (isInitiator) {
    if (next) {
      keypairs.next.Store(nullptr);
      keypairs.previous = next;
      if (current) indices.Delete(current->localIndex, current.get());
    } else {
      keypairs.previous = current;
    }
    if (previous) indices.Delete(previous->localIndex, previous.get());
    keypairs.current = kp;
  } else {
    // The responder cannot yet know that its response arrived, so kp waits in next and current
    // stays in use until ReceivedWithKeypair sees a packet under kp.
    keypairs.next.Store(kp);
    if (next) indices.Delete(next->localIndex, next.get());
    keypairs.previous = nullptr;
    if (previous) indices.Delete(previous->localIndex, previous.get());
  }
  return {};
}

// Promotes the responder's waiting keypair on the first packet received with it, and returns true
// for that one call only.
bool Peer::ReceivedWithKeypair(const KeypairPtr& kp) {
  // Lets packets on any other keypair through without taking the lock.
  if (keypairs.next.Load() != kp) return false;
  WriterMutexLock lock(keypairs.mu);
  // Two packets may pass the first test together; the second to get the lock finds next already
  // cleared and does not rotate again.
  if (keypairs.next.Load() != kp) return false;
  // Dropped before previous is overwritten, or the index would stay in the table after the keypair
  // leaves its slot.
  if (keypairs.previous) device.indexTable().Delete(keypairs.previous->localIndex, keypairs.previous.get());
  keypairs.previous = keypairs.current;
  keypairs.current = kp;
  keypairs.next.Store(nullptr);
  return true;
}

}  // namespace vd::device
