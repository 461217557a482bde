// The key authority's remaining operations for the local API: asking the
// control plane to disable the lock, the log of recent updates, the
// signatures one trusted key made, the recovery update (generated, co-signed
// on other nodes and submitted), wrapped pre-auth keys and sign-device deep
// links. None changes the local authority; what the control plane accepts
// reaches it with the next synchronisation.
//
// No request to the control plane runs under mu; an operation that takes
// mu again after a request checks that the profile and the authority are
// still the ones it started with.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/vka.h"
#include "platform/crypto/ed25519.h"
#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "vka/deeplink.h"

namespace vd::ipnlocal {

using platform::Errorf;

namespace {

json::Bytes Bytes(std::span<const uint8_t> b) { return json::Bytes(b.begin(), b.end()); }
std::span<const uint8_t> Span(const json::Bytes& b) { return {b.data(), b.size()}; }

}  // namespace

// Checks in a fixed order: an active authority, then the secret, then the node key. The head and
// node key are copied under mu so that the request can run without it.
platform::Error LocalBackend::VeldnetLockDisable(const json::Bytes& secret) {
  std::optional<key::NodePublic> node;
  vka::AUMHash head;
  {
    backendLock lock(mu);
    node = vkaKeysLocked().node;
    if (!vka) return errVKANotActive;
    head = vka->authority.Head();
    // A wrong secret never leaves the node.
    if (!vka->authority.ValidDisablement(Span(secret))) return platform::NewError("incorrect disablement secret");
  }
  if (!node) return errNoNodeKey();
  auto sent = vkaDoDisablement(*node, head, secret);
  return sent.ok() ? platform::Error() : sent.error();
}

// Walks back from the head through the parent links, newest first, holding mu throughout. With
// three stored updates, a limit of 2 gives the head and its parent, and a limit of 50 gives all
// three. A limit of zero or less gives an empty list.
platform::Result<json::List<ipnstate::VeldnetLockUpdate>> LocalBackend::VeldnetLockLog(int64_t max_entries) {
  backendLock lock(mu);
  if (!vka) return errVKANotActive;
  json::List<ipnstate::VeldnetLockUpdate> out;
  vka::AUMHash cursor = vka->authority.Head();
  for (int64_t i = 0; i < max_entries; ++i) {
    platform::Result<vka::AUM> u = vka->storage->AUM(cursor);
    if (!u.ok()) {
      // An update absent from storage ends the log quietly with the entries gathered so far; other
      // read errors discard them and fail the call.
      if (u.error() == vka::ErrNotFound) break;
      return Errorf("reading AUM (%v): %w", cursor, u.error());
    }
    ipnstate::VeldnetLockUpdate entry;
    entry.Hash = cursor.bytes();
    entry.Change = vka::AUMKindString(u->MessageKind);
    entry.Raw = Bytes(u->Serialize());
    out.push_back(std::move(entry));
    auto [parent, has_parent] = u->Parent();
    // An update without a parent is the start of the chain.
    if (!has_parent) break;
    cursor = parent;
  }
  return out;
}

// Asks the control plane for the signatures made by one key, then verifies each answer locally. A
// single bad entry fails the whole call, so a caller never receives a partial list.
platform::Result<std::vector<json::Bytes>> LocalBackend::VeldnetLockAffectedSigs(const json::Bytes& key_id) {
  key::NodePublic node;
  vkaNote note;
  {
    backendLock lock(mu);
    node = vkaKeysLocked().node.value_or(key::NodePublic());
    if (!vka) return errVKANotActive;
    note = vkaNoteLocked();
  }
  auto answer = vkaReadAffectedSigs(node, key_id);
  if (!answer.ok()) return answer.error();

  backendLock lock(mu);
  // mu was free during the request, so the authority may have been dropped meanwhile, for example
  // by VeldnetLockForceLocalDisable.
  if (!vka) return errVKANotActive;
  if (platform::Error err = vkaCheckSameAuthorityLocked(note)) return err;
  std::vector<json::Bytes> out;
  for (size_t i = 0; i < answer->Signatures.size(); ++i) {
    const json::Bytes& raw = answer->Signatures[i];
    vka::NodeKeySignature sig;
    if (platform::Error err = sig.Unserialize(Span(raw))) return Errorf("failed decoding signature %d: %w", i, err);
    platform::Result<vkatype::KeyID> id = vka::UnverifiedAuthorizingKeyID(sig);
    if (!id.ok()) return Errorf("extracting SigID from signature %d: %w", i, id.error());
    // The key ID read from a signature is still unverified; it only shows that the entry belongs
    // to this request. The cryptographic check follows below.
    if (*id != key_id) return Errorf("got signature with keyID %X from request for %X", id->vec(), key_id.vec());
    key::NodePublic signed_key;
    if (platform::Error err = signed_key.UnmarshalBinary(Span(sig.Pubkey))) {
      return Errorf("failed decoding pubkey for signature %d: %w", i, err);
    }
    // The node key comes from the signature itself, and the authority as it stands now decides
    // whether that pair is valid.
    if (platform::Error err = vka->authority.NodeKeyAuthorized(signed_key, Span(raw))) {
      return Errorf("signature %d is not valid: %w", i, err);
    }
    // The raw bytes are returned as received, not encoded again.
    out.push_back(raw);
  }
  return out;
}

// First step of a recovery: builds the update that revokes the given keys and adds this node's
// signature. Nothing is stored or sent; the result goes on to VeldnetLockCosignRecoveryAUM on
// other nodes and at last to VeldnetLockSubmitRecoveryAUM.
platform::Result<vka::AUM> LocalBackend::VeldnetLockGenerateRecoveryAUM(const std::vector<json::Bytes>& remove,
                                                                        const vka::AUMHash& fork_point) {
  backendLock lock(mu);
  if (!vka) return errVKANotActive;
  const vkaKeys k = vkaKeysLocked();
  if (!k.lock) return errVKAMissingNetmap;
  std::vector<vka::KeyID> ids(remove.begin(), remove.end());
  auto made = vka->authority.MakeRetroactiveRevocation(*vka->storage, ids, Bytes(k.lock->KeyID()), fork_point);
  if (!made.ok()) return made.error();
  // Failure can come in two ways: as the result's own error, handled above, or as the second half
  // of the returned pair.
  if (made->second) return made->second;
  vka::AUM update = std::move(made->first);
  update.Signatures = k.lock->SignAUM(update.SigHash());
  return update;
}

// Works on its own copy of the update, so a refused call leaves the caller's update as it was.
// Earlier signatures are kept and the new ones appended.
platform::Result<vka::AUM> LocalBackend::VeldnetLockCosignRecoveryAUM(vka::AUM update) {
  backendLock lock(mu);
  if (!vka) return errVKANotActive;
  const vkaKeys k = vkaKeysLocked();
  if (!k.lock) return errVKAMissingNetmap;
  const std::vector<uint8_t> own = k.lock->KeyID();
  for (const vka::Signature& s : update.Signatures) {
    // Signing twice with the same key would only add a duplicate, so the second attempt is
    // refused.
    if (s.KeyID == own) return platform::NewError("this node has already signed this recovery AUM");
  }
  // SigHash is evaluated once, before the loop appends its first signature.
  for (vka::Signature& s : k.lock->SignAUM(update.SigHash())) update.Signatures.push_back(std::move(s));
  return update;
}

// Sends the update as a chain of one. mu is given up for the request and must be held again before
// any return, as backendLock still covers the scope.
platform::Error LocalBackend::VeldnetLockSubmitRecoveryAUM(const vka::AUM& update) {
  backendLock lock(mu);
  if (!vka) return errVKANotActive;
  const vkaKeys k = vkaKeysLocked();
  if (!k.node) return errNoNodeKey();
  const vkaNote note = vkaNoteLocked();
  mu.Unlock();
  // The head passed is the update's own hash, whereas VeldnetLockModify passes the local head from
  // its note.
  auto sent = vkaDoSyncSend(*k.node, update.Hash(), std::vector<vka::AUM>{update}, false);
  mu.Lock();
  if (platform::Error err = vkaCheckSameAuthorityLocked(note)) return err;
  return sent.ok() ? platform::Error() : sent.error();
}

// Makes a pre-auth key that carries its own signing credential. The signer vouches for a fresh key
// pair, and the private half travels inside the returned string, which must therefore be kept as
// secret as the pre-auth key.
platform::Result<std::string> LocalBackend::VeldnetLockWrapPreauthKey(const std::string& preauth,
                                                                      const key::VLPrivate& signer) {
  backendLock lock(mu);
  if (!vka) return errVKANotActive;
  const platform::crypto::Ed25519Private fresh = platform::crypto::NewEd25519Private();
  const platform::crypto::Ed25519Public fresh_pub = platform::crypto::Ed25519PublicOf(fresh);
  vka::NodeKeySignature cred;
  cred.SigKind = vka::SigKind::SigCredential;
  cred.KeyID = Bytes(signer.KeyID());
  // Ties the credential to the fresh pair: only the public half is signed in here, before SigHash
  // is taken.
  cred.WrappingPubkey = Bytes(fresh_pub);
  cred.Signature = Bytes(signer.SignNKS(cred.SigHash()));
  logf("Generated veldnet-lock credential signature using vlpub:%x", signer.KeyID());
  using platform::encoding::Base64Encode;
  using platform::encoding::kRawStdEncoding;
  // For the pre-auth key "k1" the result is "k1--VL", the encoded credential, a hyphen and the
  // encoded private key. The standard Base64 alphabet has no hyphen, so the last one always
  // separates the two parts.
  return platform::Sprintf("%s--VL%s-%s", preauth, Base64Encode(kRawStdEncoding, cred.Serialize()),
                           Base64Encode(kRawStdEncoding, fresh));
}

// Reports a missing authority inside the result's Error text, since the return type has no
// separate error.
vka::DeeplinkValidationResult LocalBackend::VeldnetLockVerifySigningDeeplink(const std::string& link) {
  backendLock lock(mu);
  if (!vka) {
    vka::DeeplinkValidationResult r;
    r.Error = errVKANotActive.Message();
    return r;
  }
  return vka->authority.ValidateDeeplink(link);
}

}  // namespace vd::ipnlocal
