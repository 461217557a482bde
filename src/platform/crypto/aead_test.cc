#include "platform/crypto/aead.h"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>
#include <vector>

#include "platform/crypto/rand.h"
#include "platform/crypto/test_util.h"

namespace vd::platform::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::HexArray;
using testing::ToHex;

const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

// Seals the sunscreen text under a published vector and opens it again.
template <class Aead, class Nonce>
void CheckVector(const Aead& aead, const Nonce& nonce, const std::vector<uint8_t>& ad,
                 const std::vector<uint8_t>& want, const Tag16& want_tag) {
  std::vector<uint8_t> data = Bytes(kSunscreen);
  Tag16 tag;
  aead.Seal(nonce, data, tag, ad);
  EXPECT_EQ(data, want);
  EXPECT_EQ(tag, want_tag);
  ASSERT_TRUE(aead.Open(nonce, data, tag, ad));
  EXPECT_EQ(data, Bytes(kSunscreen));
}

TEST(ChaCha20Poly1305, Rfc8439Vector) {
  auto key = HexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = HexArray<12>("070000004041424344454647");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  auto want = Hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116");
  auto want_tag = HexArray<16>("1ae10b594f09e26a7e902ecbd0600691");
  CheckVector(ChaCha20Poly1305(key), nonce, ad, want, want_tag);
}

TEST(XChaCha20Poly1305, DraftVector) {
  auto key = HexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = HexArray<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  auto want = Hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e");
  auto want_tag = HexArray<16>("c0875924c1c7987947deafd8780acf49");
  CheckVector(XChaCha20Poly1305(key), nonce, ad, want, want_tag);
}

// Both AEADs under one suite: round trips at several sizes and every kind of
// tampering refused.
template <class A>
class AeadTest : public ::testing::Test {};
struct Chacha {
  using Aead = ChaCha20Poly1305;
  using Nonce = Nonce12;
  static Aead Make(const Key32& key) { return Aead(key); }
};
struct ChachaLibrary {
  using Aead = ChaCha20Poly1305;
  using Nonce = Nonce12;
  static Aead Make(const Key32& key) { return Aead(key, Aead::Impl::kLibrary); }
};
struct XChacha {
  using Aead = XChaCha20Poly1305;
  using Nonce = Nonce24;
  static Aead Make(const Key32& key) { return Aead(key); }
};
using AeadKinds = ::testing::Types<Chacha, ChachaLibrary, XChacha>;
TYPED_TEST_SUITE(AeadTest, AeadKinds);

TYPED_TEST(AeadTest, RoundTripAndTampering) {
  const typename TypeParam::Aead aead = TypeParam::Make(RandomArray<32>());
  auto nonce = RandomArray<std::tuple_size_v<typename TypeParam::Nonce>>();
  for (size_t size : {0, 1, 63, 64, 65, 1420, 65539}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> plain(size);
    RandomBytes(plain);
    std::vector<uint8_t> ad = Bytes("header");
    std::vector<uint8_t> data = plain;
    Tag16 tag;
    aead.Seal(nonce, data, tag, ad);
    if (size > 16) {
      EXPECT_NE(data, plain);
    }

    // ChaCha20Poly1305 leaves a refused message as it was.
    auto open = [&](auto n, std::vector<uint8_t> d, Tag16 t, std::vector<uint8_t> a) {
      std::vector<uint8_t> before = d;
      bool ok = aead.Open(n, d, t, a);
      if (ok) {
        EXPECT_EQ(d, plain);
      } else if constexpr (std::is_same_v<typename TypeParam::Aead, ChaCha20Poly1305>) {
        EXPECT_EQ(d, before);
      }
      return ok;
    };
    EXPECT_TRUE(open(nonce, data, tag, ad));
    auto bad_nonce = nonce;
    bad_nonce[0] ^= 1;
    EXPECT_FALSE(open(bad_nonce, data, tag, ad));
    Tag16 bad_tag = tag;
    bad_tag[15] ^= 0x80;
    EXPECT_FALSE(open(nonce, data, bad_tag, ad));
    std::vector<uint8_t> bad_ad = ad;
    bad_ad.back() ^= 1;
    EXPECT_FALSE(open(nonce, data, tag, bad_ad));
    EXPECT_FALSE(open(nonce, data, tag, {}));
    if (size > 0) {
      std::vector<uint8_t> bad = data;
      bad[size / 2] ^= 4;
      EXPECT_FALSE(open(nonce, bad, tag, ad));
    }
    // A failed open leaves the object usable.
    EXPECT_TRUE(open(nonce, data, tag, ad));
  }
}

// Our ChaCha20 against libcrypto's whole AEAD, byte for byte, at every length
// around the widths of the keystream passes (8, 16, 24 and 32 blocks, block 0
// being the Poly1305 key) and at a few long ones, with and without
// additional data; each side opens what the other sealed.
TEST(ChaCha20Poly1305, FastPathMatchesLibrary) {
  Key32 key = RandomArray<32>();
  ChaCha20Poly1305 fast(key), lib(key, ChaCha20Poly1305::Impl::kLibrary);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 33 * 64 + 1; n++) sizes.push_back(n);
  for (size_t n : {4095, 8192, 65539, 100001}) sizes.push_back(n);
  std::vector<uint8_t> ad(37);
  RandomBytes(ad);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    Nonce12 nonce = RandomArray<12>();
    ByteView a = ByteView(ad).first(size % (ad.size() + 1));
    std::vector<uint8_t> plain(size);
    RandomBytes(plain);
    std::vector<uint8_t> x = plain, y = plain;
    Tag16 tx, ty;
    fast.Seal(nonce, x, tx, a);
    lib.Seal(nonce, y, ty, a);
    ASSERT_EQ(x, y);
    ASSERT_EQ(tx, ty);
    ASSERT_TRUE(lib.Open(nonce, x, tx, a));
    ASSERT_TRUE(fast.Open(nonce, y, ty, a));
    ASSERT_EQ(x, plain);
    ASSERT_EQ(y, plain);
  }
}

TEST(ChaCha20Poly1305, CounterNonceLayout) {
  EXPECT_EQ(ToHex(CounterNonce(0x0102030405060708)), "000000000807060504030201");
}

// A batch gives the bytes of one Seal per packet with the tag appended, and
// its open tells forged and short packets apart from good ones, leaving them
// unchanged.
TEST(ChaCha20Poly1305, BatchesAreSealsOfEachPacket) {
  for (auto impl : {ChaCha20Poly1305::Impl::kFastest, ChaCha20Poly1305::Impl::kLibrary}) {
    SCOPED_TRACE(static_cast<int>(impl));
    ChaCha20Poly1305 aead(RandomArray<32>(), impl);
    const size_t sizes[] = {0, 1, 64, 1420, 1976, 8192, 31};
    std::vector<std::vector<uint8_t>> plain, bufs;
    std::vector<AeadPacket> batch;
    for (size_t i = 0; i < std::size(sizes); i++) {
      plain.emplace_back(sizes[i]);
      RandomBytes(plain.back());
      bufs.push_back(plain.back());
      bufs.back().resize(sizes[i] + kAeadTagSize);
    }
    for (size_t i = 0; i < bufs.size(); i++) batch.push_back({(uint64_t{1} << 40) + i * 977, bufs[i]});
    aead.SealBatch(batch);
    for (size_t i = 0; i < bufs.size(); i++) {
      std::vector<uint8_t> want = plain[i];
      Tag16 tag;
      aead.Seal(CounterNonce(batch[i].counter), want, tag);
      want.insert(want.end(), tag.begin(), tag.end());
      EXPECT_EQ(bufs[i], want) << "packet " << i;
    }

    std::vector<std::vector<uint8_t>> sealed = bufs;
    bufs[1][0] ^= 1;                   // forged payload
    bufs[3].back() ^= 0x80;            // forged tag
    batch[4].counter++;                // wrong nonce
    uint8_t stub[kAeadTagSize - 1] = {};
    batch.push_back({7, stub});        // too short to hold a tag
    std::vector<std::vector<uint8_t>> before = bufs;
    bool ok[8];
    EXPECT_EQ(aead.OpenBatch(batch, ok), 4u);
    for (size_t i = 0; i < plain.size(); i++) {
      bool good = i != 1 && i != 3 && i != 4;
      EXPECT_EQ(ok[i], good) << "packet " << i;
      if (good) {
        EXPECT_EQ(std::vector<uint8_t>(bufs[i].begin(), bufs[i].end() - kAeadTagSize), plain[i]) << "packet " << i;
      } else {
        EXPECT_EQ(bufs[i], before[i]) << "packet " << i;
      }
    }
    EXPECT_FALSE(ok[7]);
  }
}

class ChaCha20Poly1305Impl : public ::testing::TestWithParam<ChaCha20Poly1305::Impl> {};
INSTANTIATE_TEST_SUITE_P(Impls, ChaCha20Poly1305Impl,
                         ::testing::Values(ChaCha20Poly1305::Impl::kFastest, ChaCha20Poly1305::Impl::kLibrary));

TEST_P(ChaCha20Poly1305Impl, KeysInterleaveAndThreadsShareObjects) {
  // The per-thread contexts (the library path's caches the last key);
  // alternating keys and directions on one thread, and one object used from
  // many threads, must give the same bytes as separate single uses.
  ChaCha20Poly1305 a(RandomArray<32>(), GetParam()), b(RandomArray<32>(), GetParam());
  Nonce12 nonce{};
  std::vector<uint8_t> msg(1420, 7);
  auto seal = [&](const ChaCha20Poly1305& k) {
    std::vector<uint8_t> d = msg;
    Tag16 t;
    k.Seal(nonce, d, t);
    d.insert(d.end(), t.begin(), t.end());
    return d;
  };
  std::vector<uint8_t> sa = seal(a), sb = seal(b);
  ASSERT_NE(sa, sb);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(seal(a), sa);
    EXPECT_EQ(seal(b), sb);
  }
  ChaCha20Poly1305 copy = a;
  EXPECT_EQ(seal(copy), sa);

  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        const ChaCha20Poly1305& k = (i + t) % 2 ? a : b;
        std::vector<uint8_t> d = seal(k);
        if (d != ((i + t) % 2 ? sa : sb)) continue;
        Tag16 tag;
        std::copy(d.end() - 16, d.end(), tag.begin());
        d.resize(d.size() - 16);
        if (k.Open(nonce, d, tag) && d == msg) good[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(good[t], 200) << "thread " << t;
}

}  // namespace
}  // namespace vd::platform::crypto
