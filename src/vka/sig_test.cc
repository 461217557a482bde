// Node-key signatures: verification of the three kinds as a table, rotation
// chains with their details, trimming and re-signing, credentials and
// wrapped auth keys, the readable text; and a signature that only the ZIP 215
// rules accept, which passes as a direct signature and fails as a rotation
// layer.
#include "vka/sig.h"

#include <gtest/gtest.h>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/rand.h"
#include "platform/encoding/base64.h"
#include "vka/chain_fixture.h"
#include "vka/state.h"

namespace vd::vka {
namespace {

namespace crypto = platform::crypto;

// A node key made of one repeated byte: equal seeds give equal keys, and no private key is needed
// because nothing here signs with a node key.
key::NodePublic NodeKey(uint8_t seed) {
  std::array<uint8_t, 32> b;
  b.fill(seed);
  return key::NodePublicFromRaw32(b);
}

// The form a Pubkey holds, with the "np" prefix: 34 bytes. Bytes below adds nothing, so a raw key
// passed through it does not match.
json::Bytes Marshal(const key::NodePublic& n) {
  const std::vector<uint8_t> b = n.MarshalBinary();
  return json::Bytes(b.begin(), b.end());
}

json::Bytes Bytes(std::span<const uint8_t> b) { return json::Bytes(b.begin(), b.end()); }

// Holds one trusted key and one wrapping key, new for each test since GoogleTest builds the
// fixture anew. Direct and Credential make roots signed with the trusted key; Rotate puts a layer
// signed with the wrapping key on top, so a test builds a chain from the root outwards.
class Sigs : public ::testing::Test {
 protected:
  Sigs() : trusted_priv(key::NewVLPrivate()), wrap_priv(crypto::NewEd25519Private()) {
    trusted.Kind = KeyKind::Key25519;
    trusted.Votes = 1;
    // The key ID doubles as the public key, so KeyID in the records below and the key that
    // verifies them are the same bytes.
    trusted.Public = Bytes(trusted_priv.KeyID());
  }

  // A direct signature by the trusted key for n, optionally allowing
  // rotations by the wrapping key.
  NodeKeySignature Direct(const key::NodePublic& n, bool wrap = true) const {
    NodeKeySignature s;
    s.SigKind = SigKind::SigDirect;
    s.Pubkey = Marshal(n);
    s.KeyID = trusted.Public;
    // Set before the hash, as the signature covers it. Without it, rotations above this record
    // have no key to verify with.
    if (wrap) s.WrappingPubkey = Bytes(crypto::Ed25519PublicOf(wrap_priv));
    const auto sig = trusted_priv.SignNKS(s.SigHash());
    s.Signature = Bytes(sig);
    return s;
  }
  NodeKeySignature Credential() const {
    NodeKeySignature s;
    s.SigKind = SigKind::SigCredential;
    s.KeyID = trusted.Public;
    s.WrappingPubkey = Bytes(crypto::Ed25519PublicOf(wrap_priv));
    s.Signature = Bytes(trusted_priv.SignNKS(s.SigHash()));
    return s;
  }
  // A rotation for n over nested, signed by the wrapping key.
  NodeKeySignature Rotate(const NodeKeySignature& nested, const key::NodePublic& n) const {
    // Signs over whatever it is given, even a broken nested record, so a test can put a fault
    // below an outer layer that verifies.
    NodeKeySignature s;
    s.SigKind = SigKind::SigRotation;
    s.Pubkey = Marshal(n);
    s.Nested = std::make_shared<NodeKeySignature>(nested);
    s.Signature = Bytes(crypto::Ed25519Sign(wrap_priv, s.SigHash()));
    return s;
  }

  key::VLPrivate trusted_priv;
  crypto::Ed25519Private wrap_priv;
  Key trusted;
};

TEST_F(Sigs, VerifySignature) {
  const key::NodePublic n = NodeKey(1), m = NodeKey(2), o = NodeKey(3);
  // Works on a copy and does not sign again. Applied to a finished record it breaks that record's
  // own digest; applied to the argument of Rotate it leaves the outer layer valid and moves the
  // fault one level down.
  auto edit = [](NodeKeySignature s, auto f) {
    f(s);
    return s;
  };
  // Damaged before the rotations are signed over it, so both outer layers verify and the error
  // comes from the root.
  NodeKeySignature bad_root = Direct(m);
  bad_root.Signature[0] ^= 1;
  Key other = trusted;
  other.Public = Bytes(key::NewVLPrivate().KeyID());
  Key kind0 = trusted;
  kind0.Kind = KeyKind::KeyInvalid;
  Key short_key = trusted;
  short_key.Public.pop_back();
  struct Row {
    std::string name;
    NodeKeySignature s;
    key::NodePublic n;
    Key k;
    std::string err;
  };
  // The texts also pin the order of checks. A direct that nests has a stale signature too, yet the
  // nesting is reported; the 33-byte wrapping key is refused by its length before a signature is
  // tried; a nested key of {1, 2} is reached because the outer layer verifies.
  const Row rows[] = {
      {"direct", Direct(n), n, trusted, "<nil>"},
      {"direct for another key", Direct(n), m, trusted, "signature does not authorize nodeKey"},
      {"direct with the raw key as Pubkey", edit(Direct(n), [&](auto& s) { s.Pubkey = Bytes(n.Raw32()); }), n, trusted,
       "signature does not authorize nodeKey"},
      {"direct by another key", Direct(n), n, other, "invalid signature"},
      {"direct with a bit flipped", edit(Direct(n), [](auto& s) { s.Signature[5] ^= 4; }), n, trusted,
       "invalid signature"},
      {"direct that nests", edit(Direct(n), [&](auto& s) { s.Nested = std::make_shared<NodeKeySignature>(Direct(m)); }),
       n, trusted, "invalid signature: signatures of type direct cannot nest another signature"},
      {"a key of kind 0", Direct(n), n, kind0, "unhandled key type: invalid"},
      {"a 31-byte key", Direct(n), n, short_key, "ed25519 key has wrong length: 31"},
      {"a credential for any node key", Credential(), o, trusted, "<nil>"},
      {"a rotation", Rotate(Direct(m), n), n, trusted, "<nil>"},
      {"a rotation over a credential", Rotate(Credential(), n), n, trusted, "<nil>"},
      {"a rotation without nested", edit(Rotate(Direct(m), n), [](auto& s) { s.Nested.reset(); }), n, trusted,
       "nested signatures must nest a signature"},
      {"a rotation over a direct without wrapping key", Rotate(Direct(m, false), n), n, trusted,
       "missing rotation key"},
      {"a wrapping key of 33 bytes",
       Rotate(edit(Direct(m), [](auto& s) { s.WrappingPubkey.push_back(0); }), n), n, trusted,
       "bad rotation key length: 33"},
      {"a rotation signed by another key", edit(Rotate(Direct(m), n), [](auto& s) { s.Signature[0] ^= 1; }), n,
       trusted, "invalid signature"},
      {"a bad root under two rotations", Rotate(Rotate(bad_root, o), n), n, trusted, "nested: nested: invalid signature"},
      {"a nested node key that does not parse",
       Rotate(edit(Direct(m), [](auto& s) { s.Pubkey = json::Bytes({1, 2}); }), n), n, trusted,
       "nested pubkey: missing/incorrect type prefix np"},
      {"an unknown kind", edit(Direct(n), [](auto& s) { s.SigKind = static_cast<SigKind>(7); }), n, trusted,
       "unhandled signature type: Sig?<7>"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.s.verifySignature(r.n, r.k).Message(), r.err) << r.name;
}

TEST_F(Sigs, RotationDetailsAndAuthorizingKey) {
  const key::NodePublic a = NodeKey(1), b = NodeKey(2), c = NodeKey(3);
  const NodeKeySignature chain = Rotate(Rotate(Direct(a), b), c);
  // An Error is true on failure, so the FALSE assertions on one in these tests mean success.
  ASSERT_FALSE(chain.verifySignature(c, trusted));
  platform::Result<std::optional<RotationDetails>> d = chain.rotationDetails();
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ((*d)->PrevNodeKeys, (std::vector<key::NodePublic>{b, a}));
  ASSERT_TRUE((*d)->InitialSig);
  // Direct(a) is signed afresh; the two are equal because Ed25519 gives the same signature for the
  // same key and message.
  EXPECT_EQ(*(*d)->InitialSig, Direct(a));
  EXPECT_FALSE(Direct(a).rotationDetails()->has_value());
  EXPECT_EQ(*UnverifiedAuthorizingKeyID(chain), trusted.Public);

  // Three ways to have no trusted key to name: a rotation over nothing, a direct record without
  // KeyID, and a record of no kind.
  NodeKeySignature dangling;
  dangling.SigKind = SigKind::SigRotation;
  EXPECT_EQ(dangling.authorizingKeyID().error().Message(),
            "invalid signature: rotation signature missing nested signature");
  NodeKeySignature no_id = Direct(a);
  no_id.KeyID.clear();
  EXPECT_EQ(no_id.authorizingKeyID().error().Message(), "invalid signature: no keyID present");
  NodeKeySignature invalid;
  EXPECT_EQ(invalid.authorizingKeyID().error().Message(), "unhandled signature type: invalid");
}

TEST_F(Sigs, ResignKeepsTheSameKeyAndAddsALayerForANewOne) {
  // The node's network-lock key is the wrapping key here.
  const key::VLPrivate node_lock = key::NewVLPrivate();
  // Direct would put in wrap_priv's key, so it is told to leave it out; the node's key goes in
  // instead and the record is signed again, as the first signature does not cover it.
  NodeKeySignature root = Direct(NodeKey(1), false);
  root.WrappingPubkey = Bytes(node_lock.KeyID());
  root.Signature = Bytes(trusted_priv.SignNKS(root.SigHash()));
  const auto bytes = root.Serialize();
  platform::Result<vkatype::MarshaledSignature> same = ResignNKS(node_lock, NodeKey(1), bytes);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, bytes);

  platform::Result<vkatype::MarshaledSignature> next = ResignNKS(node_lock, NodeKey(2), bytes);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  NodeKeySignature got;
  ASSERT_FALSE(got.Unserialize(*next));
  EXPECT_EQ(got.SigKind, SigKind::SigRotation);
  EXPECT_FALSE(got.verifySignature(NodeKey(2), trusted));
  // A lone 0xff is CBOR's break code outside an indefinite-length item, so the old bytes fail to
  // decode before a key is compared.
  EXPECT_EQ(ResignNKS(node_lock, NodeKey(2), std::vector<uint8_t>{0xff}).error().Message(),
            "decoding NKS: cbor: unexpected break code at offset 0");
}

TEST_F(Sigs, ALongChainIsTrimmedAndReSigned) {
  const key::VLPrivate node_lock = key::NewVLPrivate();
  auto rotate_lock = [&](const NodeKeySignature& nested, const key::NodePublic& n) {
    NodeKeySignature s;
    s.SigKind = SigKind::SigRotation;
    s.Pubkey = Marshal(n);
    s.Nested = std::make_shared<NodeKeySignature>(nested);
    s.Signature = Bytes(node_lock.SignNKS(s.SigHash()));
    return s;
  };
  NodeKeySignature root = Direct(NodeKey(1), false);
  root.WrappingPubkey = Bytes(node_lock.KeyID());
  root.Signature = Bytes(trusted_priv.SignNKS(root.SigHash()));
  // keys counts node keys, the root's included: chain_of(16) adds keys 2 to 16, which is 15
  // rotations over the root.
  auto chain_of = [&](int keys) {
    NodeKeySignature s = root;
    for (int i = 2; i <= keys; i++) s = rotate_lock(s, NodeKey(static_cast<uint8_t>(i)));
    return s;
  };
  auto count = [](const NodeKeySignature& s) {
    int n = 0;
    for (const NodeKeySignature* p = &s; p; p = p->Nested.get()) n++;
    return n;
  };

  // 15 node keys are left alone.
  const NodeKeySignature fifteen = chain_of(15);
  EXPECT_EQ(*maybeTrimRotationSignatureChain(fifteen, node_lock), fifteen);

  // 16 node keys (15 rotations over the direct root) become 15: the 14
  // newest over the root, which keeps its own.
  const NodeKeySignature sixteen = chain_of(16);
  ASSERT_EQ(count(sixteen), 16);
  // Keys 16 down to 3 get new layers and key 2 is dropped, so key 3's layer now nests the root: 14
  // + 1 = 15 signatures.
  const NodeKeySignature trimmed = *maybeTrimRotationSignatureChain(sixteen, node_lock);
  EXPECT_EQ(count(trimmed), 15);
  EXPECT_EQ(trimmed.Pubkey, Marshal(NodeKey(16)));
  const RotationDetails d = **trimmed.rotationDetails();
  // Keys 15 to 3 are 13, and the root's key 1 makes 14; the outermost key 16 is not counted.
  ASSERT_EQ(d.PrevNodeKeys.size(), 14u);
  EXPECT_EQ(d.PrevNodeKeys.front(), NodeKey(15));
  EXPECT_EQ(d.PrevNodeKeys.back(), NodeKey(1));
  EXPECT_EQ(*d.InitialSig, root);
  // Verifies from top to root, which shows that the layers were signed again: the old signatures
  // covered key 2's layer.
  EXPECT_FALSE(trimmed.verifySignature(NodeKey(16), trusted));

  // Re-signed for a 17th key: 16 signatures, the most decoding accepts.
  platform::Result<vkatype::MarshaledSignature> next = ResignNKS(node_lock, NodeKey(17), sixteen.Serialize());
  ASSERT_TRUE(next.ok()) << next.error().Message();
  NodeKeySignature got;
  ASSERT_FALSE(got.Unserialize(*next));
  // The 16 are trimmed to 15 before the new layer goes on; without that the chain would have 17.
  EXPECT_EQ(count(got), 16);
  EXPECT_FALSE(got.verifySignature(NodeKey(17), trusted));
  // One more layer by hand would not decode.
  EXPECT_EQ(NodeKeySignature().Unserialize(rotate_lock(got, NodeKey(18)).Serialize()).Message(),
            "cbor: exceeded max nested level 16");
}

// First signs a node key with a credential, then runs the same credential through the text form,
// where each malformed row must come back as plain text with one logged line.
TEST_F(Sigs, CredentialsAndWrappedAuthKeys) {
  const NodeKeySignature cred = Credential();
  platform::Result<vkatype::MarshaledSignature> signed_bytes = SignByCredential(wrap_priv, cred, NodeKey(5));
  ASSERT_TRUE(signed_bytes.ok());
  NodeKeySignature s;
  ASSERT_FALSE(s.Unserialize(*signed_bytes));
  EXPECT_FALSE(s.verifySignature(NodeKey(5), trusted));
  EXPECT_EQ(SignByCredential(wrap_priv, Direct(NodeKey(1)), NodeKey(5)).error().Message(),
            "wrapped signature must be a credential, got direct");
  EXPECT_FALSE(SignByCredential(std::span(wrap_priv).first(63), cred, NodeKey(5)).ok());

  using platform::encoding::Base64Encode;
  using platform::encoding::kRawStdEncoding;
  using platform::encoding::kStdEncoding;
  // Padding matters: the credential encodes to 140 bytes and the private key has 64, neither a
  // multiple of 3, so the padded rows really contain '=' and differ from the valid one.
  const std::string sig64 = Base64Encode(kRawStdEncoding, cred.Serialize());
  const std::string priv64 = Base64Encode(kRawStdEncoding, wrap_priv);
  std::vector<std::string> logged;
  const logger::Logf logf = logger::Logf::FromLines([&](std::string_view l) { logged.emplace_back(l); });
  struct Row {
    std::string name, text;
    bool wrapped;
    std::string log;  // empty: nothing logged
  };
  // sig64 alone holds no '-', which standard base64 does not use, so the row without a key finds
  // no delimiter. The short key decodes well and fails on its length of 32.
  const Row rows[] = {
      {"plain", "vdkey-auth-abc", false, ""},
      {"wrapped", "vdkey-auth-abc--VL" + sig64 + "-" + priv64, true, ""},
      {"no delimiter", "vdkey-auth-abc--VL" + sig64, false, "decoding wrapped auth-key: did not find delimiter"},
      {"padded signature", "k--VL" + Base64Encode(kStdEncoding, cred.Serialize()) + "-" + priv64, false,
       "decoding wrapped auth-key: signature decode: illegal base64 data at input byte"},
      {"padded key", "k--VL" + sig64 + "-" + Base64Encode(kStdEncoding, wrap_priv), false,
       "decoding wrapped auth-key: priv decode: illegal base64 data at input byte"},
      {"a signature that does not decode", "k--VL" + Base64Encode(kRawStdEncoding, std::vector<uint8_t>{0xff}) + "-" +
                                               priv64,
       false, "decoding wrapped auth-key: signature: cbor: unexpected break code at offset 0"},
      {"a short key", "k--VL" + sig64 + "-" + Base64Encode(kRawStdEncoding, std::span(wrap_priv).first(32)), false,
       "decoding wrapped auth-key: priv decode: wrong length 32"},
  };
  for (const Row& r : rows) {
    logged.clear();
    WrappedAuthkey w = DecodeWrappedAuthkey(r.text, logf);
    EXPECT_EQ(w.wrapped, r.wrapped) << r.name;
    if (r.wrapped) {
      EXPECT_EQ(w.authkey, r.text.substr(0, r.text.find("--VL"))) << r.name;
      ASSERT_TRUE(w.credential) << r.name;
      EXPECT_EQ(*w.credential, cred) << r.name;
      EXPECT_EQ(w.priv, std::vector<uint8_t>(wrap_priv.begin(), wrap_priv.end())) << r.name;
    } else {
      EXPECT_EQ(w.authkey, r.text) << r.name;
      EXPECT_FALSE(w.credential) << r.name;
      EXPECT_TRUE(w.priv.empty()) << r.name;
    }
    if (r.log.empty()) {
      EXPECT_TRUE(logged.empty()) << r.name;
    } else {
      ASSERT_EQ(logged.size(), 1u) << r.name;
      EXPECT_TRUE(logged[0].starts_with(r.log)) << r.name << ": " << logged[0];
    }
  }
}

TEST_F(Sigs, ReadableText) {
  const NodeKeySignature d = Direct(NodeKey(1));
  const std::string id_hex = platform::Sprintf("%x", d.KeyID.vec());
  const std::string wrap_hex = platform::Sprintf("%x", d.WrappingPubkey.vec());
  EXPECT_EQ(d.String(), "SigKind: direct\nPubkey: " + NodeKey(1).ShortString() + "\nKeyID: vlpub:" + id_hex +
                            "\nWrappingPubkey: vlpub:" + wrap_hex);
  const NodeKeySignature r = Rotate(d, NodeKey(2));
  EXPECT_EQ(r.String(), "SigKind: rotation\nPubkey: " + NodeKey(2).ShortString() +
                            "\nNested:\n  SigKind: direct\n  Pubkey: " + NodeKey(1).ShortString() +
                            "\n  KeyID: vlpub:" + id_hex + "\n  WrappingPubkey: vlpub:" + wrap_hex);
  // Each field set here is malformed, and the text still comes out: the kind by number, the key as
  // an error, and the one-byte KeyID as 2 digits with 62 zeros up to 64.
  NodeKeySignature odd;
  odd.SigKind = static_cast<SigKind>(9);
  odd.Pubkey = json::Bytes({1});
  odd.KeyID = json::Bytes({0xab});
  EXPECT_EQ(odd.String(), "SigKind: Sig?<9>\nPubkey: <error: missing/incorrect type prefix np>\nKeyID: vlpub:ab" +
                              std::string(62, '0'));
  // Clone copies the whole chain.
  NodeKeySignature copy = r.Clone();
  // Index 2 is the first byte after "np". Were Nested shared between copy and r, both would change
  // and compare equal.
  copy.Nested->Pubkey[2] ^= 1;
  EXPECT_NE(copy.Nested->Pubkey, r.Nested->Pubkey);
}

// A trusted key of small order with the signature (R = identity, S = 0)
// verifies under the ZIP 215 rules for any message, and under no strict
// verifier: it passes as a direct signature and fails as a rotation layer.
TEST_F(Sigs, OnlyZip215AcceptsTheSmallOrderKey) {
  // The identity point has y = 1, stored little-endian, hence a 1 followed by zeros.
  std::vector<uint8_t> identity(32, 0);
  identity[0] = 1;
  // R, the first half, is the identity and S, the second, is 0. The equation S*B = R + h*A then
  // has the identity on both sides whatever the hash h, so the digest plays no part.
  std::vector<uint8_t> sig(64, 0);
  sig[0] = 1;
  Key small;
  small.Kind = KeyKind::Key25519;
  small.Votes = 1;
  small.Public = Bytes(identity);

  NodeKeySignature direct;
  direct.SigKind = SigKind::SigDirect;
  direct.Pubkey = Marshal(NodeKey(1));
  direct.KeyID = small.Public;
  // The same key serves as wrapping key, so the rotation below is checked with the same key and
  // signature, under the other rules.
  direct.WrappingPubkey = Bytes(identity);
  direct.Signature = Bytes(sig);
  EXPECT_FALSE(direct.verifySignature(NodeKey(1), small));

  NodeKeySignature rotation;
  rotation.SigKind = SigKind::SigRotation;
  rotation.Pubkey = Marshal(NodeKey(2));
  rotation.Nested = std::make_shared<NodeKeySignature>(direct);
  rotation.Signature = Bytes(sig);
  // No "nested: " prefix: the outer layer is what fails, before the direct signature below is
  // looked at.
  EXPECT_EQ(rotation.verifySignature(NodeKey(2), small).Message(), "invalid signature");

  // The same holds for authority-update signatures, which use the ZIP 215 rules.
  EXPECT_FALSE(signatureVerify(Signature{identity, sig}, AUMSigHash{}, small));
}

}  // namespace
}  // namespace vd::vka
