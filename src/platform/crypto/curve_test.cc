/*
 * Runs the curve code, ConstantTimeCompare and RandomBytes against published answers and against
 * properties that must hold for fresh keys. The vector tests turn hex into fixed arrays, call one
 * primitive and compare its full output. The property tests draw new keys and check that two
 * parties agree or that a change is refused. The tests share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/rand.h"
#include "platform/crypto/test_util.h"
#include "platform/crypto/x25519.h"

namespace vd::platform::crypto {
namespace {

using testing::Hex;
using testing::HexArray;

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The top bit of this u is set and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    Result<Key32> got = X25519(HexArray<32>(c.scalar), HexArray<32>(c.u));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, HexArray<32>(c.out));
  }
}

TEST(X25519, Rfc7748Iterated) {
  Key32 k{}, u{};
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; i++) {
    Key32 next = *X25519(k, u);
    // The old scalar becomes the next point and the output the next scalar, so u must take k
    // before k is overwritten. An error in one round carries into the later ones.
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(k, HexArray<32>("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, HexArray<32>("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, Rfc7748DiffieHellman) {
  auto alice = HexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = HexArray<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(X25519Public(alice), HexArray<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(X25519Public(bob), HexArray<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  auto shared = HexArray<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own private key with the other's public key; both products are the same
  // point, so one expected value serves both.
  EXPECT_EQ(*X25519(alice, X25519Public(bob)), shared);
  EXPECT_EQ(*X25519(bob, X25519Public(alice)), shared);
}

TEST(X25519, LowOrderPointsRefused) {
  // Points of order 1, 2, 4 and 8 and their non-canonical encodings: the
  // product with any scalar is the identity, an all-zero secret.
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // A clamped scalar is a multiple of 8, so it cancels each point whose order divides 8.
  Key32 priv = NewX25519Private();
  for (const char* p : points) {
    Result<Key32> r = X25519(priv, HexArray<32>(p));
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_TRUE(Is(r.error(), ErrLowOrderPoint));
  }
}

TEST(X25519, NewPrivateIsClampedAndAgrees) {
  Key32 a = NewX25519Private(), b = NewX25519Private();
  // The mask 7 covers the low three bits, which must be clear for the scalar to be a multiple of
  // 8.
  EXPECT_EQ(a[0] & 7, 0);
  // Bit 7 must be clear and bit 6 set, so 0xc0 selects both and 0x40 is the one allowed result.
  EXPECT_EQ(a[31] & 0xc0, 0x40);
  Key32 c = a;
  ClampX25519Private(c);
  EXPECT_EQ(c, a);
  Key32 raw;
  raw.fill(0xff);
  ClampX25519Private(raw);
  // From 0xff, clearing the low three bits leaves 0xf8, and clearing the top bit leaves 0x7f with
  // bit 6 already set.
  EXPECT_EQ(raw[0], 0xf8);
  EXPECT_EQ(raw[31], 0x7f);
  EXPECT_EQ(*X25519(a, X25519Public(b)), *X25519(b, X25519Public(a)));
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    Ed25519Private priv = Ed25519FromSeed(HexArray<32>(c.seed));
    EXPECT_EQ(Ed25519PublicOf(priv), HexArray<32>(c.pub));
    EXPECT_EQ(Ed25519SeedOf(priv), HexArray<32>(c.seed));
    std::vector<uint8_t> msg = Hex(c.msg);
    Ed25519Signature sig = Ed25519Sign(priv, msg);
    // Ed25519 signing is deterministic: the same key and message give the same 64 bytes, so the
    // signature can be compared exactly.
    EXPECT_EQ(sig, HexArray<64>(c.sig));
    EXPECT_TRUE(Ed25519Verify(HexArray<32>(c.pub), msg, sig));
  }
}

TEST(Ed25519, TamperingRefused) {
  Ed25519Private priv = NewEd25519Private();
  Ed25519Public pub = Ed25519PublicOf(priv);
  std::vector<uint8_t> msg = testing::Bytes("attack at dawn");
  Ed25519Signature sig = Ed25519Sign(priv, msg);
  ASSERT_TRUE(Ed25519Verify(pub, msg, sig));
  // Bytes 0 to 31 of a signature are R and 32 to 63 are S, so these indexes touch the first and
  // last byte of each half.
  for (size_t i : {0, 31, 32, 63}) {
    Ed25519Signature bad = sig;
    bad[i] ^= 1;
    EXPECT_FALSE(Ed25519Verify(pub, msg, bad)) << i;
  }
  std::vector<uint8_t> other = msg;
  other[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, other, sig));
  EXPECT_FALSE(Ed25519Verify(Ed25519PublicOf(NewEd25519Private()), msg, sig));
}

TEST(ConstantTimeCompare, Table) {
  std::vector<uint8_t> a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(ConstantTimeCompare(a, b));
  EXPECT_FALSE(ConstantTimeCompare(a, c));
  // d is a prefix of a, so the lengths alone must make them unequal.
  EXPECT_FALSE(ConstantTimeCompare(a, d));
  EXPECT_TRUE(ConstantTimeCompare({}, {}));
}

TEST(RandomBytes, FillsAndDiffers) {
  std::array<uint8_t, 64> a{}, b{};
  RandomBytes(a);
  RandomBytes(b);
  // Two independent 64-byte draws match with probability 2^-512, so equality would mean a broken
  // source.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 64>{}));
}

}  // namespace
}  // namespace vd::platform::crypto
