#include "platform/crypto/aead.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>
#include <type_traits>
#include <vector>

#include "platform/crypto/rand.h"
#include "platform/crypto/sodium_init.h"
#include "platform/crypto/test_util.h"

namespace vd::platform::crypto {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::HexArray;
using testing::ToHex;
using Impl = ChaCha20Poly1305::Impl;

// Every path a ChaCha20Poly1305 can take. Tests over paths run each one the
// processor offers and skip the others with a message, so a machine with
// both vector extensions tests both.
constexpr Impl kPaths[] = {Impl::kAvx512, Impl::kAvx2, Impl::kLibrary, Impl::kFastest};

std::string PathName(Impl impl) {
  switch (impl) {
    case Impl::kAvx512:
      return "Avx512";
    case Impl::kAvx2:
      return "Avx2";
    case Impl::kLibrary:
      return "Library";
    case Impl::kFastest:
      return "Fastest";
  }
  return "?";
}

// libsodium's IETF ChaCha20-Poly1305, an implementation independent of both
// of ours and of libcrypto's: ciphertext then tag.
std::vector<uint8_t> SodiumSeal(const Key32& key, const Nonce12& nonce, ByteView plain, ByteView ad) {
  EnsureSodium();
  std::vector<uint8_t> out(plain.size() + kAeadTagSize);
  unsigned long long tag_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(NonNull(out.data()), out.data() + plain.size(), &tag_len,
                                                     NonNull(plain.data()), plain.size(), NonNull(ad.data()),
                                                     ad.size(), nullptr, nonce.data(), key.data());
  return out;
}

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
template <Impl kImpl>
struct ChachaPath {
  using Aead = ChaCha20Poly1305;
  using Nonce = Nonce12;
  static bool Offered() { return Aead::Supported(kImpl); }
  static Aead Make(const Key32& key) { return Aead(key, kImpl); }
};
using Chacha = ChachaPath<Impl::kFastest>;
using ChachaLibrary = ChachaPath<Impl::kLibrary>;
using ChachaAvx2 = ChachaPath<Impl::kAvx2>;
using ChachaAvx512 = ChachaPath<Impl::kAvx512>;
struct XChacha {
  using Aead = XChaCha20Poly1305;
  using Nonce = Nonce24;
  static bool Offered() { return true; }
  static Aead Make(const Key32& key) { return Aead(key); }
};
using AeadKinds = ::testing::Types<Chacha, ChachaLibrary, ChachaAvx2, ChachaAvx512, XChacha>;
TYPED_TEST_SUITE(AeadTest, AeadKinds);

TYPED_TEST(AeadTest, RoundTripAndTampering) {
  if (!TypeParam::Offered()) GTEST_SKIP() << "this processor lacks the path";
  const typename TypeParam::Aead aead = TypeParam::Make(RandomArray<32>());
  auto nonce = RandomArray<std::tuple_size_v<typename TypeParam::Nonce>>();
  // Besides the short and long: the widths of the vector paths' first pass
  // (the Poly1305 key and 1, 3, 5 or 7 blocks; up to 5, the AVX2 path keeps
  // the keystream in registers and decrypts only once the tag is good) and
  // of the passes after it, where their opens have already decrypted part of
  // a message by the time a forgery shows and must restore it.
  for (size_t size : {0, 1, 63, 64, 65, 192, 193, 320, 321, 448, 449, 960, 961, 1420, 65539}) {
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
  for (Impl impl : kPaths) {
    if (!ChaCha20Poly1305::Supported(impl)) continue;
    SCOPED_TRACE(PathName(impl));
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

class ChaCha20Poly1305Impl : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    if (!ChaCha20Poly1305::Supported(GetParam())) GTEST_SKIP() << "this processor lacks the path";
  }
};
INSTANTIATE_TEST_SUITE_P(Impls, ChaCha20Poly1305Impl, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Impl>& info) { return PathName(info.param); });

// RFC 8439's vectors through the AEAD: the one of the AEAD itself (2.8.2),
// and two of the bare cipher whose keystream from block 1 on is what the
// AEAD's ciphertext is (2.4.2, and A.1's second block of the zero key); for
// those the tag is held against libsodium's.
TEST_P(ChaCha20Poly1305Impl, Rfc8439Vectors) {
  struct Vector {
    const char* name;
    const char* key;
    const char* nonce;
    const char* ad;
    std::vector<uint8_t> plain;
    const char* cipher;
    const char* tag;  // empty: libsodium's
  };
  const Vector vectors[] = {
      {"2.8.2", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
       "50515253c0c1c2c3c4c5c6c7", Bytes(kSunscreen),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
       "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
       "6586cec64b6116",
       "1ae10b594f09e26a7e902ecbd0600691"},
      {"2.4.2", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000000000000004a00000000", "",
       Bytes(kSunscreen),
       "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e6"
       "5152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b"
       "8eedf2785e42874d",
       ""},
      {"A.1 #2", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       std::vector<uint8_t>(64),
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d531ed1f2851"
       "0afb45ace10a1f4b794d6f",
       ""},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    Key32 key = HexArray<32>(v.key);
    Nonce12 nonce = HexArray<12>(v.nonce);
    std::vector<uint8_t> ad = Hex(v.ad);
    ChaCha20Poly1305 aead(key, GetParam());
    std::vector<uint8_t> data = v.plain;
    Tag16 tag;
    aead.Seal(nonce, data, tag, ad);
    EXPECT_EQ(ToHex(data), v.cipher);
    std::string want_tag = v.tag;
    if (want_tag.empty()) want_tag = ToHex(SodiumSeal(key, nonce, v.plain, ad)).substr(2 * v.plain.size());
    EXPECT_EQ(ToHex(tag), want_tag);
    ASSERT_TRUE(aead.Open(nonce, data, tag, ad));
    EXPECT_EQ(data, v.plain);
  }
}

// Every length from 0 to 1,500 and around 8 KiB, with additional data of
// lengths that cycle through its padding cases: the bytes and tag are
// libsodium's, and the path opens them.
TEST_P(ChaCha20Poly1305Impl, MatchesLibsodiumAtEveryLength) {
  Key32 key = RandomArray<32>();
  ChaCha20Poly1305 aead(key, GetParam());
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 1500; n++) sizes.push_back(n);
  for (size_t n : {8191, 8192, 8193}) sizes.push_back(n);
  const size_t ad_sizes[] = {0, 1, 12, 15, 16, 17, 32, 33};
  for (size_t i = 0; i < sizes.size(); i++) {
    size_t size = sizes[i];
    SCOPED_TRACE(size);
    Nonce12 nonce = RandomArray<12>();
    std::vector<uint8_t> plain(size), ad(ad_sizes[i % std::size(ad_sizes)]);
    RandomBytes(plain);
    RandomBytes(ad);
    std::vector<uint8_t> data = plain;
    Tag16 tag;
    aead.Seal(nonce, data, tag, ad);
    data.insert(data.end(), tag.begin(), tag.end());
    ASSERT_EQ(ToHex(data), ToHex(SodiumSeal(key, nonce, plain, ad)));
    data.resize(size);
    ASSERT_TRUE(aead.Open(nonce, data, tag, ad));
    ASSERT_EQ(data, plain);
  }
}

// The knob: a forced path is the path taken, and the default takes the
// widest vector path the processor offers (the AVX-512 one where both are).
TEST(ChaCha20Poly1305, FastestTakesTheWidestPathOffered) {
  Key32 key = RandomArray<32>();
  Impl widest = ChaCha20Poly1305::Supported(Impl::kAvx512) ? Impl::kAvx512
                : ChaCha20Poly1305::Supported(Impl::kAvx2)  ? Impl::kAvx2
                                                            : Impl::kLibrary;
  EXPECT_EQ(ChaCha20Poly1305(key).impl(), widest);
  for (Impl impl : {Impl::kAvx512, Impl::kAvx2, Impl::kLibrary}) {
    if (ChaCha20Poly1305::Supported(impl)) {
      EXPECT_EQ(ChaCha20Poly1305(key, impl).impl(), impl) << PathName(impl);
    }
  }
  EXPECT_TRUE(ChaCha20Poly1305::Supported(Impl::kLibrary));
  EXPECT_TRUE(ChaCha20Poly1305::Supported(Impl::kFastest));
}

// Forcing a path the processor lacks is a programming error that stops the
// process rather than running instructions the processor does not have.
TEST(ChaCha20Poly1305DeathTest, ForcingAPathTheProcessorLacksStops) {
  for (Impl impl : {Impl::kAvx512, Impl::kAvx2}) {
    if (ChaCha20Poly1305::Supported(impl)) continue;
    EXPECT_DEATH(ChaCha20Poly1305(RandomArray<32>(), impl), "cannot run the ChaCha20-Poly1305 path") << PathName(impl);
    return;
  }
  GTEST_SKIP() << "this processor offers every path";
}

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
