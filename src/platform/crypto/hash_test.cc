/*
 * Checks the SHA-2, BLAKE2s, HMAC, HKDF and short-hash code against published answers, then checks
 * that other ways of feeding the same input agree. CheckIncremental compares split input only with
 * the one-shot Sum, so the tests that call it first tie Sum to a known digest. Several tests keep
 * one object across many messages, which works only if Final leaves it ready for the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/blake2s.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/sha.h"
#include "platform/crypto/shorthash.h"
#include "platform/crypto/test_util.h"

namespace vd::platform::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// Counts 00, 01, 02 and so on, wrapping to 00 after ff, so Seq(255) ends in fe.
std::vector<uint8_t> Seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Hashing in pieces, split at every point of a message longer than two
// blocks, gives the one-shot digest; Final leaves the object reset.
template <class H>
void CheckIncremental() {
  // For a 64-byte block this is 197 bytes, three full blocks and a tail, so both whole-block
  // processing and the final padding are exercised.
  std::vector<uint8_t> msg = Seq(3 * H::kBlockSize + 5);
  auto want = H::Sum(msg);
  H h;
  // With 197 bytes the splits are 0, 7, 14 up to 196; as 7 shares no factor with the block size,
  // they fall at varied offsets within a block. Split 0 makes the first Update empty.
  for (size_t split = 0; split <= msg.size(); split += 7) {
    h.Update(std::span(msg).first(split));
    h.Update(std::span(msg).subspan(split));
    ASSERT_EQ(h.Final(), want) << split;
  }
  // This unfinished message must be dropped by Reset; otherwise the digest would cover msg twice.
  h.Update(msg);
  h.Reset();
  h.Update(msg);
  EXPECT_EQ(h.Final(), want);
}

TEST(Sha, KnownAnswers) {
  std::vector<uint8_t> abc = Bytes("abc");
  EXPECT_EQ(ToHex(Sha256::Sum({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(Sha256::Sum(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(Sha384::Sum(abc)),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(ToHex(Sha512::Sum(abc)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
            "e80e2a9ac94fa54ca49f");
  CheckIncremental<Sha256>();
  CheckIncremental<Sha384>();
  CheckIncremental<Sha512>();
}

TEST(Hmac, Rfc4231) {
  struct Case {
    std::vector<uint8_t> key, data;
    const char *sha256, *sha512;
  } cases[] = {
      {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1"
       "702e696c203a126854"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b"
       "4b636e070a38bce737"},
      // A key longer than the block is hashed first.
      {std::vector<uint8_t>(131, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0a"
       "ec8b915a985d786598"},
  };
  for (const Case& c : cases) {
    // The 131-byte key exceeds the 64-byte block of SHA-256 and the 128-byte block of SHA-512, so
    // both take the path that hashes the key.
    EXPECT_EQ(ToHex(HmacSha256::Sum(c.key, c.data)), c.sha256);
    EXPECT_EQ(ToHex(HmacSha512::Sum(c.key, c.data)), c.sha512);
    // Incremental, and reused after Final.
    HmacSha256 h(c.key);
    // The second pass works because Final feeds the inner pad again, as the constructor does; no
    // Reset is called between passes.
    for (int i = 0; i < 2; i++) {
      h.Update(std::span(c.data).first(3));
      h.Update(std::span(c.data).subspan(3));
      EXPECT_EQ(ToHex(h.Final()), c.sha256);
    }
  }
}

TEST(Hkdf, Rfc5869) {
  // The second case cuts its salt and info from Seq: 0x60 to 0xaf and 0xb0 to 0xff, 80 bytes each.
  // Its 82 output bytes need three blocks, 32 + 32 + 18, so the last is cut short.
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    size_t len;
    const char *prk, *okm;
  } cases[] = {
      {std::vector<uint8_t>(22, 0x0b), Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Seq(80), [] { auto v = Seq(0x50 + 0x60); return std::vector<uint8_t>(v.begin() + 0x60, v.end()); }(),
       [] { auto v = Seq(0x100); return std::vector<uint8_t>(v.begin() + 0xb0, v.end()); }(), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // An empty salt acts as 32 zero bytes.
      {std::vector<uint8_t>(22, 0x0b), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    Sha256::Digest prk = HkdfSha256Extract(c.salt, c.ikm);
    EXPECT_EQ(ToHex(prk), c.prk);
    std::vector<uint8_t> okm(c.len);
    HkdfSha256Expand(okm, prk, c.info);
    EXPECT_EQ(ToHex(okm), c.okm);
    std::vector<uint8_t> again(c.len);
    HkdfSha256(again, c.ikm, c.salt, c.info);
    EXPECT_EQ(again, okm);
  }
  // 255 blocks of 32 bytes, 8160 in all, is the largest size accepted and drives the one-byte
  // block counter to its last value, 255.
  std::vector<uint8_t> max(kHkdfSha256MaxOutput);
  HkdfSha256Expand(max, Seq(32), {});
  std::vector<uint8_t> first(32);
  HkdfSha256Expand(first, Seq(32), {});
  // Output length does not enter the HKDF computation, so a shorter request is a prefix of a
  // longer one.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), max.begin()));
}

TEST(Blake2s, Rfc7693AndIncremental) {
  EXPECT_EQ(ToHex(Blake2s::Sum(Bytes("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  CheckIncremental<Blake2s>();
}

TEST(Blake2sKeyed, ReferenceKat) {
  // From the BLAKE2 reference keyed KAT: key 00..1f, input 00..len-1,
  // 32-byte output.
  struct Case {
    // Lengths 63, 64 and 65 sit around the 64-byte block, where a full last block must be held
    // back until Final.
    size_t len;
    const char* want;
  } cases[] = {
      {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {2, "6bb71300644cd3991b26ccd4d274acd1adeab8b1d7914546c1198bbe9fc9d803"},
      {63, "c65382513f07460da39833cb666c5ed82e61b9e998f4b0c4287cee56c3cc9bcd"},
      {64, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {65, "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
      {255, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
  };
  std::vector<uint8_t> key = Seq(32);
  // One object serves all cases, so each Final must restore the keyed starting state.
  Blake2sKeyed h(key, 32);
  for (const Case& c : cases) {
    std::vector<uint8_t> in = Seq(c.len), out(32);
    Blake2sKeyed::Sum(out, key, in);
    EXPECT_EQ(ToHex(out), c.want) << c.len;
    // Halves round down: length 1 gives 0 + 1, 65 gives 32 + 33.
    h.Update(std::span(in).first(c.len / 2));
    h.Update(std::span(in).subspan(c.len / 2));
    // Clears the answer Sum left, so Final cannot pass by writing nothing.
    std::fill(out.begin(), out.end(), 0);
    h.Final(out);
    EXPECT_EQ(ToHex(out), c.want) << c.len;
  }
}

TEST(Blake2sKeyed, ShortOutputIsItsOwnHash) {
  // The output length is a parameter of the hash, so a 16-byte MAC is not a
  // prefix of the 32-byte one.
  std::vector<uint8_t> key = Seq(16), msg = Bytes("message");
  std::vector<uint8_t> m16(16), m32(32);
  Blake2sKeyed::Sum(m16, key, msg);
  Blake2sKeyed::Sum(m32, key, msg);
  EXPECT_FALSE(std::equal(m16.begin(), m16.end(), m32.begin()));
  Blake2sKeyed h(key, 16);
  h.Update(msg);
  std::vector<uint8_t> again(16);
  h.Final(again);
  EXPECT_EQ(again, m16);
}

TEST(ShortHash, ReferenceVectorsAndKeys) {
  // SipHash-2-4's published vectors: key 00..0f, input 00..len-1.
  ShortHashKey key;
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i);
  EXPECT_EQ(ShortHash(key, {}), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(ShortHash(key, Seq(15)), 0xa129ca6149be45e5u);
  // Another key gives another hash; the process key is drawn once.
  ShortHashKey other = key;
  other[0] ^= 1;
  EXPECT_NE(ShortHash(other, Seq(15)), ShortHash(key, Seq(15)));
  // Equal addresses show that both calls return the same object instead of a newly drawn key.
  EXPECT_EQ(&ProcessShortHashKey(), &ProcessShortHashKey());
  EXPECT_NE(ProcessShortHashKey(), ShortHashKey{});
}

}  // namespace
}  // namespace vd::platform::crypto
