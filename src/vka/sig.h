// Node-key signatures of the network key authority: the record that makes a
// peer's node key trusted in a locked network. A status's key-authority
// records carry it (as JSON), and a chain of rotations nests it.
//
// Kinds: a direct signature is made by a trusted key for a node key; a
// rotation is made by the wrapping key found below it for a new node key,
// over the signature it replaces (Nested); a credential is made by a trusted
// key for a wrapping key only and authorises no node key by itself. Its
// canonical CBOR (keys 1 to 6, every field but SigKind left out when empty)
// follows the rules of aum.h; a decodable chain holds at most 16 signatures.
//
// Direct and credential signatures verify under the ZIP 215 rules, rotation
// layers under the strict rules of RFC 8032.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/vkatype/vkatype.h"

namespace vd::vka {

namespace json = platform::json;

struct Key;

enum class SigKind : uint8_t {
  SigInvalid = 0,     // no kind
  SigDirect = 1,      // a trusted key signs a node key
  SigRotation = 2,    // the wrapping key's holder signs a new node key over the previous signature
  SigCredential = 3,  // a trusted key signs a wrapping key only
};
// "invalid", "direct", "rotation", "credential", else "Sig?<%d>".
std::string SigKindString(SigKind k);

struct RotationDetails;

struct NodeKeySignature {
  vka::SigKind SigKind = vka::SigKind::SigInvalid;
  // The node key signed: "np" and the 32-byte key; absent in a credential.
  json::Bytes Pubkey;
  // The trusted key that made a direct or credential signature.
  json::Bytes KeyID;
  // Ed25519 over the record's digest.
  json::Bytes Signature;
  // In a rotation, the signature it replaces.
  std::shared_ptr<NodeKeySignature> Nested;
  // The key allowed to sign rotations above this signature.
  json::Bytes WrappingPubkey;

  // Clone copies every byte list and the whole nested chain.
  VD_JSON_RECORD(NodeKeySignature, (SigKind), (Pubkey), (KeyID), (Signature), (Nested), (WrappingPubkey))

  vkatype::MarshaledSignature Serialize() const;
  // Under the decoding limits of aum.h; on failure the record must not be used.
  platform::Error Unserialize(std::span<const uint8_t> data);
  // BLAKE2s-256 of Serialize without this record's own Signature (the nested
  // chain is covered whole).
  key::NKSSigHash SigHash() const;
  // Several lines, nested signatures indented two spaces a level; the
  // Signature bytes are never printed.
  std::string String() const;

  // The wrapping key: this record's, else (for a rotation) the nested one's.
  std::optional<json::Bytes> wrappingPublic() const;
  // The trusted key the chain rests on, without verifying anything.
  platform::Result<vkatype::KeyID> authorizingKeyID() const;
  // Whether this signature authorises node key n, resting on trusted key k.
  platform::Error verifySignature(const key::NodePublic& n, const Key& k) const;
  // Absent for anything but a rotation.
  platform::Result<std::optional<RotationDetails>> rotationDetails() const;
};

struct RotationDetails {
  // The node keys of the nested signatures that carry one, newest first.
  std::vector<key::NodePublic> PrevNodeKeys;
  // The chain's root; absent when it ends in a rotation without a nested one.
  std::shared_ptr<NodeKeySignature> InitialSig;
};

// authorizingKeyID under its exported name.
inline platform::Result<vkatype::KeyID> UnverifiedAuthorizingKeyID(const NodeKeySignature& s) {
  return s.authorizingKeyID();
}

// One authority-update signature by key k over the update's signature hash
// (ZIP 215 rules).
platform::Error signatureVerify(const vkatype::Signature& s, const vkatype::AUMSigHash& sig_hash, const Key& k);

// A new rotation layer for node_key over the old signature (its chain trimmed
// first), signed by priv; the old bytes unchanged when they already name
// node_key. "decoding NKS: %w" for old bytes that do not decode.
platform::Result<vkatype::MarshaledSignature> ResignNKS(const key::VLPrivate& priv, const key::NodePublic& node_key,
                                                        std::span<const uint8_t> old_nks);

// A rotation chain over 15 node keys rebuilt from its root with the 14 newest
// ones, each layer signed by priv, so that one more layer stays decodable.
// Anything else unchanged.
platform::Result<NodeKeySignature> maybeTrimRotationSignatureChain(const NodeKeySignature& sig,
                                                                   const key::VLPrivate& priv);

// A rotation for node_key over a credential, signed by the 64-byte wrapping
// private key. Fails for any other kind, and for a key of another length.
platform::Result<vkatype::MarshaledSignature> SignByCredential(std::span<const uint8_t> wrapping_priv,
                                                               const NodeKeySignature& credential,
                                                               const key::NodePublic& node_key);

struct WrappedAuthkey {
  std::string authkey;
  bool wrapped = false;
  std::shared_ptr<NodeKeySignature> credential;
  std::vector<uint8_t> priv;  // exactly 64 bytes when wrapped
};

// Splits "<auth key>--VL<signature>-<private key>" (unpadded standard
// base64). Never fails: malformed input is logged and the whole text is a
// plain auth key.
WrappedAuthkey DecodeWrappedAuthkey(std::string_view text, const logger::Logf& logf);

}  // namespace vd::vka
