/*
 * Exercises sealing, opening and signing from the outside, with freshly generated keys. The seal
 * tests check the round trip, then damage the message, cut it short or swap a key, and expect an
 * empty result rather than a crash. Zero keys are the exception: they must end the process, which
 * the death tests check by message. Signatures are checked with the platform's own Ed25519
 * verifier.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto/ed25519.h"
#include "types/key/disco.h"
#include "types/key/nl.h"
#include "types/key/node.h"

namespace vd::key {
namespace {

std::vector<uint8_t> Text(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A Curve25519 point of small order (u = 1, order 4): every clamped scalar
// multiple of it is zero.
std::array<uint8_t, 32> SmallOrderPoint() {
  // Curve25519 coordinates are little-endian, so setting byte 0 to 1 makes u = 1.
  std::array<uint8_t, 32> p{};
  p[0] = 1;
  return p;
}

TEST(NodeSeal, RoundTripAndTampering) {
  NodePrivate a = NewNode(), b = NewNode(), c = NewNode();
  // Length 0 gives a message of nothing but nonce and tag, which must still authenticate.
  for (size_t len : {0u, 1u, 100u, 1500u}) {
    std::vector<uint8_t> msg(len);
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> sealed = a.SealTo(b.Public(), msg);
    // 24 bytes of nonce and 16 of tag.
    ASSERT_EQ(sealed.size(), len + 40);
    std::optional<std::vector<uint8_t>> opened = b.OpenFrom(a.Public(), sealed);
    ASSERT_TRUE(opened) << len;
    EXPECT_EQ(*opened, msg);
    // Fresh nonce every time.
    EXPECT_NE(a.SealTo(b.Public(), msg), sealed);
    // Wrong keys.
    EXPECT_FALSE(c.OpenFrom(a.Public(), sealed));
    // The check above changes the receiver; this one changes the claimed sender.
    EXPECT_FALSE(b.OpenFrom(c.Public(), sealed));
  }
  std::vector<uint8_t> sealed = a.SealTo(b.Public(), Text("hello"));
  // 45 bytes in all, so the flipped bit passes through the nonce (0 to 23), the tag (24 to 39) and
  // the encrypted text (40 to 44).
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::vector<uint8_t> bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(b.OpenFrom(a.Public(), bad)) << "byte " << i;
  }
  // One byte short of a nonce, then a nonce with no tag, then one byte short of nonce and tag:
  // each is below the 40-byte minimum and is refused before any decryption.
  EXPECT_FALSE(b.OpenFrom(a.Public(), std::span(sealed).first(23)));
  EXPECT_FALSE(b.OpenFrom(a.Public(), std::span(sealed).first(24)));
  EXPECT_FALSE(b.OpenFrom(a.Public(), std::span(sealed).first(39)));
  EXPECT_FALSE(b.OpenFrom(a.Public(), {}));
}

TEST(NodeSeal, SmallOrderPeerGivesUnopenableMessage) {
  NodePrivate a = NewNode();
  NodePublic weak = NodePublicFromRaw32(SmallOrderPoint());
  std::vector<uint8_t> sealed = a.SealTo(weak, Text("secret"));
  EXPECT_EQ(sealed.size(), 6u + 40);
  // Even the sender cannot open it, since the random key used for sealing was not kept.
  EXPECT_FALSE(a.OpenFrom(weak, sealed));
}

TEST(DiscoSeal, SharedKeyIsSymmetricAndSeals) {
  DiscoPrivate a = NewDisco(), b = NewDisco(), c = NewDisco();
  DiscoShared ab = a.Shared(b.Public()), ba = b.Shared(a.Public());
  EXPECT_TRUE(ab.Equal(ba));
  EXPECT_FALSE(ab.Equal(a.Shared(c.Public())));
  EXPECT_FALSE(ab.IsZero());
  EXPECT_TRUE(DiscoShared().IsZero());

  std::vector<uint8_t> empty_sealed = ab.Seal({});
  ASSERT_EQ(empty_sealed.size(), 40u);
  std::optional<std::vector<uint8_t>> opened = ba.Open(empty_sealed);
  ASSERT_TRUE(opened);
  // An empty cleartext is a present but empty vector, distinct from the nullopt of a failure.
  EXPECT_TRUE(opened->empty());

  std::vector<uint8_t> sealed = ab.Seal(Text("ping"));
  ASSERT_EQ(ba.Open(sealed), Text("ping"));
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::vector<uint8_t> bad = sealed;
    bad[i] ^= 0x80;
    EXPECT_FALSE(ba.Open(bad)) << "byte " << i;
  }
  EXPECT_FALSE(ba.Open(std::span(sealed).first(23)));
  EXPECT_FALSE(ba.Open(std::span(sealed).first(24)));
  // The right private key paired with the wrong peer gives another shared key.
  EXPECT_FALSE(a.Shared(c.Public()).Open(sealed));

  // A small-order peer key gives a key nobody else can derive.
  DiscoPublic weak = DiscoPublicFromRaw32(SmallOrderPoint());
  // A plain X25519 result would be zero for both sides and so compare equal.
  EXPECT_FALSE(a.Shared(weak).Equal(b.Shared(weak)));
}

TEST(DiscoSeal, SortedPair) {
  // Order goes by bytes from the front: lo is 00 ... 01 and hi is 01 00 ..., so lo sorts first
  // although its set byte is the last one.
  std::array<uint8_t, 32> lo{}, hi{};
  lo[31] = 1;
  hi[0] = 1;
  DiscoPublic a = DiscoPublicFromRaw32(lo), b = DiscoPublicFromRaw32(hi);
  SortedPairOfDiscoPublic p1 = NewSortedPairOfDiscoPublic(b, a), p2 = NewSortedPairOfDiscoPublic(a, b);
  EXPECT_EQ(p1, p2);
  EXPECT_TRUE(p1.Equal(p2));
  EXPECT_EQ(p1.Get()[0], a);
  EXPECT_EQ(p1.Get()[1], b);
  // Just the first 8 bytes are shown, so the 1 in lo's last byte does not appear.
  EXPECT_EQ(p1.String(), "d:0000000000000000 <=> d:0100000000000000");
  EXPECT_EQ(NewSortedPairOfDiscoPublic(a, a).Get()[1], a);
  // The zero key sorts first and prints as nothing, which leaves the leading space.
  EXPECT_EQ(NewSortedPairOfDiscoPublic(DiscoPublic(), a).String(), " <=> d:0000000000000000");
  EXPECT_EQ(std::hash<SortedPairOfDiscoPublic>()(p1), std::hash<SortedPairOfDiscoPublic>()(p2));
}

TEST(NetworkLockSign, SignaturesVerify) {
  VLPrivate k = NewVLPrivate();
  AUMSigHash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i + 1);
  std::vector<AUMSignature> sigs = k.SignAUM(h);
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_EQ(sigs[0].KeyID, k.KeyID());
  ASSERT_EQ(sigs[0].Signature.size(), 64u);
  platform::crypto::Ed25519Public pub;
  // The verifier takes fixed-size arrays. KeyID was compared with the 32-byte k.KeyID() above, and
  // the signature's size was asserted, so both copies fit.
  std::copy(sigs[0].KeyID.begin(), sigs[0].KeyID.end(), pub.begin());
  platform::crypto::Ed25519Signature sig;
  std::copy(sigs[0].Signature.begin(), sigs[0].Signature.end(), sig.begin());
  EXPECT_TRUE(platform::crypto::Ed25519Verify(pub, h, sig));
  // One flipped bit must invalidate the old signature, while a new signature over the changed hash
  // verifies.
  h[0] ^= 1;
  EXPECT_FALSE(platform::crypto::Ed25519Verify(pub, h, sig));
  EXPECT_TRUE(platform::crypto::Ed25519Verify(pub, h, k.SignNKS(h)));
}

TEST(SealDeathTest, ZeroKeysStop) {
  NodePrivate a = NewNode();
  // One byte is far below the 40-byte minimum, yet OpenFrom must still die: the zero-key check
  // runs before the length check.
  std::vector<uint8_t> msg = Text("x");
  EXPECT_DEATH(NodePrivate().SealTo(a.Public(), msg), "can't seal with zero keys");
  EXPECT_DEATH(a.SealTo(NodePublic(), msg), "can't seal with zero keys");
  EXPECT_DEATH(NodePrivate().OpenFrom(a.Public(), msg), "can't open with zero keys");
  EXPECT_DEATH(a.OpenFrom(NodePublic(), msg), "can't open with zero keys");
  DiscoPrivate d = NewDisco();
  EXPECT_DEATH(DiscoPrivate().Shared(d.Public()), "can't compute shared secret with zero keys");
  EXPECT_DEATH(d.Shared(DiscoPublic()), "can't compute shared secret with zero keys");
  EXPECT_DEATH(DiscoShared().Seal(msg), "can't seal with zero key");
  EXPECT_DEATH(DiscoShared().Open(msg), "can't open with zero key");
}

}  // namespace
}  // namespace vd::key
