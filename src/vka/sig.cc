/*
 * Encodes, decodes, prints, signs and verifies node-key signatures. One encoder feeds both the
 * stored bytes and the digest, so Serialize and SigHash differ just in the outermost Signature,
 * and signing and verifying start from the same hash. Fields must be final before that hash is
 * taken, and Signature is assigned last. Verification walks a rotation chain from its newest layer
 * down to a direct or credential root; re-signing shortens a long chain first and then puts one
 * layer on top.
 */
#include "vka/sig.h"

#include <algorithm>

#include "platform/cbor/cbor.h"
#include "platform/crypto/blake2s.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/zip215.h"
#include "platform/encoding/base64.h"
#include "vka/codec.h"
#include "vka/state.h"

namespace vd::vka {

using platform::Error;
using platform::Errorf;
using platform::NewError;
using platform::Result;
namespace cbor = platform::cbor;
namespace crypto = platform::crypto;

std::string SigKindString(SigKind k) {
  switch (k) {
    case SigKind::SigInvalid: return "invalid";
    case SigKind::SigDirect: return "direct";
    case SigKind::SigRotation: return "rotation";
    case SigKind::SigCredential: return "credential";
  }
  // Reached for numbers without a name, which decoding lets through: 7 gives "Sig?<7>".
  return platform::Sprintf("Sig?<%d>", static_cast<int>(k));
}

namespace {

void Encode(cbor::Writer& w, const NodeKeySignature& s, bool with_signature) {
  const bool sig = with_signature && !s.Signature.empty();
  // The header states the pair count before the pairs follow, so each condition here must match
  // the one guarding its field below. A signed direct record with node key, key ID and wrapping
  // key counts 1+1+1+1+0+1 = 5, and 4 for its digest.
  w.MapHeader(1 + !s.Pubkey.empty() + !s.KeyID.empty() + sig + (s.Nested != nullptr) + !s.WrappingPubkey.empty());
  w.Uint(1);
  w.Uint(static_cast<uint8_t>(s.SigKind));
  if (!s.Pubkey.empty()) {
    w.Uint(2);
    w.Bytes(s.Pubkey.vec());
  }
  if (!s.KeyID.empty()) {
    w.Uint(3);
    w.Bytes(s.KeyID.vec());
  }
  if (sig) {
    w.Uint(4);
    w.Bytes(s.Signature.vec());
  }
  if (s.Nested) {
    w.Uint(5);
    // The nested record goes in with its Signature even for a digest, so a layer's signature also
    // covers the signatures below it; changing one breaks the layers above.
    Encode(w, *s.Nested, true);
  }
  if (!s.WrappingPubkey.empty()) {
    w.Uint(6);
    w.Bytes(s.WrappingPubkey.vec());
  }
}

// Fills out from a decoded map. Null leaves it as it was, a field missing from the map keeps its
// earlier value, and an error midway leaves the fields read so far, so the caller should pass a
// fresh record.
Error Decode(const cbor::Value& v, NodeKeySignature& out) {
  if (v.IsNull()) return {};
  if (v.kind != cbor::Value::Kind::kMap) return cbor::TypeError(v, "vka.NodeKeySignature");
  for (size_t i = 0; i < v.MapSize(); i++) {
    // Keys and values alternate in items: pair 2 has its key at 4 and its value at 5.
    const cbor::Value& k = v.items[2 * i];
    const cbor::Value& f = v.items[2 * i + 1];
    if (k.kind != cbor::Value::Kind::kUint) continue;
    Error err;
    switch (k.u) {
      case 1: {
        Result<uint64_t> n = cbor::ReadUint(f, UINT8_MAX, "vka.SigKind");
        if (!n.ok()) return n.error();
        out.SigKind = static_cast<SigKind>(*n);
        break;
      }
      case 2: err = codec::DecodeBytes(f, out.Pubkey, "[]uint8"); break;
      case 3: err = codec::DecodeBytes(f, out.KeyID, "[]uint8"); break;
      case 4: err = codec::DecodeBytes(f, out.Signature, "[]uint8"); break;
      case 5:
        if (f.IsNull()) {
          out.Nested.reset();
        } else {
          // A new record, so fields of a Nested already in out cannot mix with the decoded ones.
          out.Nested = std::make_shared<NodeKeySignature>();
          err = Decode(f, *out.Nested);
        }
        break;
      case 6: err = codec::DecodeBytes(f, out.WrappingPubkey, "[]uint8"); break;
      default: break;
    }
    if (err) return err;
  }
  return {};
}

// Shows 32 bytes whatever the input: a longer key is cut and a shorter one filled with zeros, so
// {0xab} prints as ab and 62 zeros.
std::string HexKey(const json::Bytes& b) {
  std::array<uint8_t, 32> k{};
  std::copy_n(b.begin(), std::min<size_t>(b.size(), 32), k.begin());
  return "vlpub:" + platform::Sprintf("%x", k);
}

void Print(std::string& out, const NodeKeySignature& s, int depth) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  out += indent + "SigKind: " + SigKindString(s.SigKind) + "\n";
  if (!s.Pubkey.empty()) {
    key::NodePublic n;
    if (Error err = n.UnmarshalBinary(s.Pubkey.vec())) {
      out += indent + "Pubkey: <error: " + err.Message() + ">\n";
    } else {
      out += indent + "Pubkey: " + n.ShortString() + "\n";
    }
  }
  if (!s.KeyID.empty()) out += indent + "KeyID: " + HexKey(s.KeyID) + "\n";
  if (!s.WrappingPubkey.empty()) out += indent + "WrappingPubkey: " + HexKey(s.WrappingPubkey) + "\n";
  if (s.Nested) {
    out += indent + "Nested:\n";
    Print(out, *s.Nested, depth + 1);
  }
}

json::Bytes MarshalNodeKey(const key::NodePublic& n) {
  const std::vector<uint8_t> b = n.MarshalBinary();
  return json::Bytes(b.begin(), b.end());
}

// Demands exactly N bytes before copying, which keeps the copy inside out; on false, out is
// untouched.
template <size_t N>
bool ToArray(const json::Bytes& b, std::array<uint8_t, N>& out) {
  if (b.size() != N) return false;
  std::copy(b.begin(), b.end(), out.begin());
  return true;
}

// Signs the record's SigHash with a 64-byte Ed25519 private key.
void SignWith(NodeKeySignature& s, const crypto::Ed25519Private& priv) {
  const crypto::Ed25519Signature sig = crypto::Ed25519Sign(priv, s.SigHash());
  s.Signature = json::Bytes(sig.begin(), sig.end());
}

}  // namespace

vkatype::MarshaledSignature NodeKeySignature::Serialize() const {
  vkatype::MarshaledSignature out;
  out.reserve(160);
  cbor::Writer w(out);
  Encode(w, *this, true);
  return out;
}

Error NodeKeySignature::Unserialize(std::span<const uint8_t> data) {
  Result<cbor::Value> v = cbor::Decode(data);
  if (!v.ok()) return v.error();
  return Decode(*v, *this);
}

// Leaving out Signature makes the hash the same before and after signing, so a verifier can
// recompute it from the signed record.
key::NKSSigHash NodeKeySignature::SigHash() const {
  std::vector<uint8_t> out;
  out.reserve(160);
  cbor::Writer w(out);
  Encode(w, *this, false);
  return crypto::Blake2s::Sum(out);
}

std::string NodeKeySignature::String() const {
  std::string out;
  Print(out, *this, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The record nearest the top wins: a rotation with its own WrappingPubkey hides the one below. The
// descent stops at a direct or credential signature without one, which gives nullopt.
std::optional<json::Bytes> NodeKeySignature::wrappingPublic() const {
  if (!WrappingPubkey.empty()) return WrappingPubkey;
  if (SigKind == SigKind::SigRotation && Nested) return Nested->wrappingPublic();
  return std::nullopt;
}

Result<vkatype::KeyID> NodeKeySignature::authorizingKeyID() const {
  switch (SigKind) {
    case SigKind::SigDirect:
    case SigKind::SigCredential:
      if (KeyID.empty()) return NewError("invalid signature: no keyID present");
      return KeyID;
    case SigKind::SigRotation:
      if (!Nested) return NewError("invalid signature: rotation signature missing nested signature");
      return Nested->authorizingKeyID();
    default:
      return Errorf("unhandled signature type: %v", SigKindString(SigKind));
  }
}

// Checks this layer, then recurses into Nested with the node key found there. k is handed down
// unchanged and used at the direct or credential root; rotation layers are checked with a wrapping
// key instead.
Error NodeKeySignature::verifySignature(const key::NodePublic& n, const Key& k) const {
  // The comparison takes the marshalled form, so a Pubkey of the raw 32 bytes fails. A credential
  // names no node key and skips it, so its success says nothing about n.
  if (SigKind != SigKind::SigCredential && Pubkey.vec() != n.MarshalBinary()) {
    return NewError("signature does not authorize nodeKey");
  }
  const key::NKSSigHash d = SigHash();
  switch (SigKind) {
    case SigKind::SigRotation: {
      if (!Nested) return NewError("nested signatures must nest a signature");
      // Looked up from Nested, not from this record: a rotation's own WrappingPubkey governs the
      // layers above it and cannot vouch for itself.
      const std::optional<json::Bytes> w = Nested->wrappingPublic();
      if (!w) return NewError("missing rotation key");
      crypto::Ed25519Public wpub;
      if (!ToArray(*w, wpub)) return Errorf("bad rotation key length: %d", w->size());
      crypto::Ed25519Signature sig;
      if (!ToArray(Signature, sig) || !crypto::Ed25519Verify(wpub, d, sig)) return NewError("invalid signature");
      key::NodePublic m;
      if (Nested->SigKind != SigKind::SigCredential) {
        if (Error err = m.UnmarshalBinary(Nested->Pubkey.vec())) return Errorf("nested pubkey: %v", err);
      }
      // One prefix is added per level, so a bad root under two rotations reads "nested: nested:
      // invalid signature".
      if (Error err = Nested->verifySignature(m, k)) return Errorf("nested: %v", err);
      return {};
    }
    case SigKind::SigDirect:
    case SigKind::SigCredential: {
      if (Nested) {
        return Errorf("invalid signature: signatures of type %v cannot nest another signature", SigKindString(SigKind));
      }
      if (k.Kind != KeyKind::Key25519) return Errorf("unhandled key type: %v", k.Kind);
      crypto::Ed25519Public pub;
      if (!ToArray(k.Public, pub)) return Errorf("ed25519 key has wrong length: %d", k.Public.size());
      crypto::Ed25519Signature sig;
      if (!ToArray(Signature, sig) || !crypto::Ed25519VerifyZIP215(pub, d, sig)) return NewError("invalid signature");
      return {};
    }
    default:
      return Errorf("unhandled signature type: %v", SigKindString(SigKind));
  }
}

// Starts at Nested, so the record's own node key is not listed: c over b over a gives {b, a}.
// Nothing is verified, and one unparsable key fails the whole call.
Result<std::optional<RotationDetails>> NodeKeySignature::rotationDetails() const {
  if (SigKind != SigKind::SigRotation) return std::optional<RotationDetails>();
  RotationDetails d;
  const NodeKeySignature* cur = Nested.get();
  // Holds shared ownership of the record cur points at, so InitialSig can share the root with the
  // chain instead of copying it.
  std::shared_ptr<NodeKeySignature> cur_owner = Nested;
  while (cur) {
    if (!cur->Pubkey.empty()) {
      key::NodePublic n;
      if (Error err = n.UnmarshalBinary(cur->Pubkey.vec())) return Errorf("nested pubkey: %v", err);
      d.PrevNodeKeys.push_back(n);
    }
    if (cur->SigKind != SigKind::SigRotation) {
      d.InitialSig = cur_owner;
      break;
    }
    cur_owner = cur->Nested;
    cur = cur_owner.get();
  }
  return std::optional<RotationDetails>(std::move(d));
}

Error signatureVerify(const vkatype::Signature& s, const vkatype::AUMSigHash& sig_hash, const Key& k) {
  if (k.Kind != KeyKind::Key25519) return Errorf("unhandled key type: %v", k.Kind);
  crypto::Ed25519Public pub;
  if (!ToArray(k.Public, pub)) return Errorf("ed25519 key has wrong length: %d", k.Public.size());
  crypto::Ed25519Signature sig;
  if (s.Signature.size() != sig.size()) return NewError("invalid signature");
  std::copy(s.Signature.begin(), s.Signature.end(), sig.begin());
  if (!crypto::Ed25519VerifyZIP215(pub, sig_hash, sig)) return NewError("invalid signature");
  return {};
}

// The rebuilt layers carry no WrappingPubkey, so they verify only when priv belongs to the
// wrapping key found at the root; this is not checked here.
Result<NodeKeySignature> maybeTrimRotationSignatureChain(const NodeKeySignature& sig, const key::VLPrivate& priv) {
  if (sig.SigKind != SigKind::SigRotation) return sig;
  // Newest first: index 0 is sig's own key and a direct root's key comes last.
  std::vector<json::Bytes> keys{sig.Pubkey};
  std::shared_ptr<NodeKeySignature> root;
  for (std::shared_ptr<NodeKeySignature> cur = sig.Nested; cur; cur = cur->Nested) {
    if (!cur->Pubkey.empty()) keys.push_back(cur->Pubkey);
    if (cur->SigKind != SigKind::SigRotation) {
      root = cur;
      break;
    }
  }
  // With 16 keys over a direct root, indexes 0 to 13 get new layers, index 14 drops out and index
  // 15 stays in the root, making 15 signatures.
  if (keys.size() <= 15) return sig;
  NodeKeySignature result = root ? root->Clone() : NodeKeySignature{};
  bool have = root != nullptr;
  // Built from the oldest kept key upwards, because a layer's digest covers the finished, signed
  // layer below it.
  for (int j = 13; j >= 0; j--) {
    NodeKeySignature layer;
    layer.SigKind = SigKind::SigRotation;
    layer.Pubkey = keys[static_cast<size_t>(j)];
    // Moves result out; the end of the pass refills it with the new layer. Without a root the
    // first layer nests nothing.
    if (have) layer.Nested = std::make_shared<NodeKeySignature>(std::move(result));
    const std::array<uint8_t, 64> s = priv.SignNKS(layer.SigHash());
    layer.Signature = json::Bytes(s.begin(), s.end());
    result = std::move(layer);
    have = true;
  }
  return result;
}

Result<vkatype::MarshaledSignature> ResignNKS(const key::VLPrivate& priv, const key::NodePublic& node_key,
                                              std::span<const uint8_t> old_nks) {
  NodeKeySignature old;
  if (Error err = old.Unserialize(old_nks)) return Errorf("decoding NKS: %w", err);
  const json::Bytes nk = MarshalNodeKey(node_key);
  if (old.Pubkey == nk) return vkatype::MarshaledSignature(old_nks.begin(), old_nks.end());
  // Trimming comes before the new layer is added: a 16-key chain over a direct root shrinks to 15
  // signatures and ends at 16.
  Result<NodeKeySignature> trimmed = maybeTrimRotationSignatureChain(old, priv);
  if (!trimmed.ok()) return trimmed.error();
  NodeKeySignature sig;
  sig.SigKind = SigKind::SigRotation;
  sig.Pubkey = nk;
  sig.Nested = std::make_shared<NodeKeySignature>(std::move(*trimmed));
  const std::array<uint8_t, 64> s = priv.SignNKS(sig.SigHash());
  sig.Signature = json::Bytes(s.begin(), s.end());
  return sig.Serialize();
}

// wrapping_priv must be the private half of the credential's WrappingPubkey, or the result fails
// verifySignature; the match is not checked here.
Result<vkatype::MarshaledSignature> SignByCredential(std::span<const uint8_t> wrapping_priv,
                                                     const NodeKeySignature& credential,
                                                     const key::NodePublic& node_key) {
  if (credential.SigKind != SigKind::SigCredential) {
    return Errorf("wrapped signature must be a credential, got %v", SigKindString(credential.SigKind));
  }
  // A key of another length is never signed with.
  if (wrapping_priv.size() != 64) return Errorf("wrapping key has wrong length: %d", wrapping_priv.size());
  crypto::Ed25519Private priv;
  std::copy(wrapping_priv.begin(), wrapping_priv.end(), priv.begin());
  NodeKeySignature sig;
  sig.SigKind = SigKind::SigRotation;
  sig.Pubkey = MarshalNodeKey(node_key);
  sig.Nested = std::make_shared<NodeKeySignature>(credential.Clone());
  SignWith(sig, priv);
  return sig.Serialize();
}

WrappedAuthkey DecodeWrappedAuthkey(std::string_view text, const logger::Logf& logf) {
  // The answer for text without a marker, which is not logged, and for each failure below, which
  // is.
  WrappedAuthkey plain{std::string(text), false, nullptr, {}};
  const size_t marker = text.find("--VL");
  if (marker == std::string_view::npos) return plain;
  // Skips the four characters of the marker. "k--VLAA-BB" splits into "k", "AA" and "BB".
  const std::string_view rest = text.substr(marker + 4);
  // The standard base64 alphabet has no '-', so the first one after the marker ends the signature.
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) {
    logf("decoding wrapped auth-key: did not find delimiter");
    return plain;
  }
  Result<std::vector<uint8_t>> sig = platform::encoding::Base64Decode(platform::encoding::kRawStdEncoding,
                                                                      rest.substr(0, dash));
  if (!sig.ok()) {
    logf("decoding wrapped auth-key: signature decode: %v", sig.error());
    return plain;
  }
  Result<std::vector<uint8_t>> priv = platform::encoding::Base64Decode(platform::encoding::kRawStdEncoding,
                                                                       rest.substr(dash + 1));
  if (!priv.ok()) {
    logf("decoding wrapped auth-key: priv decode: %v", priv.error());
    return plain;
  }
  auto cred = std::make_shared<NodeKeySignature>();
  if (Error err = cred->Unserialize(*sig)) {
    logf("decoding wrapped auth-key: signature: %v", err);
    return plain;
  }
  // Refused here rather than at signing: a key of another length is no key.
  if (priv->size() != 64) {
    logf("decoding wrapped auth-key: priv decode: wrong length %d", priv->size());
    return plain;
  }
  return WrappedAuthkey{std::string(text.substr(0, marker)), true, std::move(cred), std::move(*priv)};
}

}  // namespace vd::vka
