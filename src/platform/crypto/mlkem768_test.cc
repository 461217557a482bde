// ML-KEM-768: the sponges against OpenSSL's SHA-3, the arithmetic's exact
// rounding, the input checks and implicit rejection, and known answers from
// an independent implementation (an npm package run by node; the test skips
// with a message when node or the package is missing).
#include "platform/crypto/mlkem768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/crypto/keccak.h"
#include "platform/crypto/rand.h"
#include "platform/crypto/test_util.h"
#include "vdtest/tools/tools.h"

namespace vd::platform::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// Gives the reference digest for one algorithm name. For the fixed-length hashes out_len must
// equal the digest size, because the final call writes the whole digest whatever the vector holds.
std::vector<uint8_t> OpenSSLDigest(const char* name, ByteView in, size_t out_len) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> out(out_len);
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  // An extendable-output function has to be told how many bytes to produce, so it needs its own
  // final call.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return out;
}

// Lengths one short of a rate (71, 135, 167) put both padding marks into one byte, and exact
// multiples leave a last block of padding alone.
TEST(Keccak, MatchesOpenSSLAtEveryBlockBoundary) {
  // Must be longer than the largest tested length, 599.
  std::vector<uint8_t> data(600);
  RandomBytes(data);
  // Lengths around the rates (72, 136, 168) and their multiples.
  for (size_t len : {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 336, 599}) {
    ByteView in(data.data(), len);
    auto sha256 = Sha3_256(in);
    EXPECT_EQ(ToHex(sha256), ToHex(OpenSSLDigest("SHA3-256", in, 32))) << len;
    auto sha512 = Sha3_512(in);
    EXPECT_EQ(ToHex(sha512), ToHex(OpenSSLDigest("SHA3-512", in, 64))) << len;

    // Absorbed in two pieces and squeezed in odd pieces and whole blocks.
    Shake128 x;
    // For lengths 0 and 1 the first piece is empty, which also checks that absorbing nothing
    // changes nothing.
    x.Absorb(in.first(len / 3));
    x.Absorb(in.subspan(len / 3));
    std::vector<uint8_t> got(3 * Shake128::kRate + 100);
    x.SqueezeBlocks(got.data(), 3);
    // The three blocks leave the sponge with a used-up block, so this call must permute first. The
    // next one resumes at byte 7 of that block.
    x.Squeeze(MutableByteView(got).subspan(3 * Shake128::kRate, 7));
    x.Squeeze(MutableByteView(got).subspan(3 * Shake128::kRate + 7));
    EXPECT_EQ(ToHex(got), ToHex(OpenSSLDigest("SHAKE128", in, got.size()))) << len;

    Shake256 y;
    y.Absorb(in);
    // 300 bytes cross two block ends, at 136 and 272, and the one-byte first piece shifts the
    // second call off the block start.
    std::vector<uint8_t> got256(300);
    y.Squeeze(MutableByteView(got256).first(1));
    y.Squeeze(MutableByteView(got256).subspan(1));
    EXPECT_EQ(ToHex(got256), ToHex(OpenSSLDigest("SHAKE256", in, got256.size()))) << len;
  }
}

TEST(MLKEM768, CompressRoundsExactlyForEveryCoefficient) {
  for (int d : {1, 4, 10}) {
    // Compress only promises a result for x below q, so this range covers its whole domain. At d =
    // 1, x = 832 gives 6657 / 6658 = 0 and x = 833 gives 6661 / 6658 = 1.
    for (uint32_t x = 0; x < 3329; ++x) {
      // ⌈2^d·x/q⌋ mod 2^d, rounding halves up, by exact integer division.
      uint32_t want = (((x << d) * 2 + 3329) / (2 * 3329)) % (1u << d);
      // An assertion rather than an expectation, so a wrong constant stops at the first bad value
      // instead of printing thousands.
      ASSERT_EQ(mlkem_internal::Compress(static_cast<uint16_t>(x), d), want) << "d=" << d << " x=" << x;
    }
  }
}

// Builds a repeatable seed from a small number: SeedOf(1) starts 31, 38, 45. Different numbers
// below 256 differ in every byte, as 31 is odd.
MLKEMSeed SeedOf(int i) {
  MLKEMSeed s;
  for (size_t j = 0; j < s.size(); ++j) s[j] = static_cast<uint8_t>(i * 31 + j * 7);
  return s;
}

TEST(MLKEM768, EachSideOpensTheOther) {
  for (int round = 0; round < 4; ++round) {
    MLKEM768DecapsulationKey dk = MLKEM768DecapsulationKey::Generate();
    // Going through bytes makes this key come from Expand, while the one inside dk was filled by
    // FromSeed, so the test also shows that the two agree.
    Result<MLKEM768EncapsulationKey> ek = MLKEM768EncapsulationKey::FromBytes(dk.EncapsulationKey().Bytes());
    ASSERT_TRUE(ek.ok()) << ek.error().Message();
    auto [shared, ct] = ek->Encapsulate();
    Result<MLKEM768SharedKey> got = dk.Decapsulate(ct);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, shared);

    // The 2,400-byte form parses back to a key that decapsulates the same.
    Result<MLKEM768DecapsulationKey> again = MLKEM768DecapsulationKey::FromBytes(dk.Bytes());
    ASSERT_TRUE(again.ok()) << again.error().Message();
    // Equal bytes show that parsing keeps all four parts, including z, which a successful
    // decapsulation would not reveal.
    EXPECT_EQ(again->Bytes(), dk.Bytes());
    EXPECT_EQ(*again->Decapsulate(ct), shared);
  }
  // A seed gives one key, always.
  EXPECT_EQ(MLKEM768DecapsulationKey::FromSeed(SeedOf(1)).Bytes(), MLKEM768DecapsulationKey::FromSeed(SeedOf(1)).Bytes());
  // Guards against a derivation that ignores its seed, which the equality check would let through.
  EXPECT_NE(MLKEM768DecapsulationKey::FromSeed(SeedOf(1)).Bytes(), MLKEM768DecapsulationKey::FromSeed(SeedOf(2)).Bytes());
}

TEST(MLKEM768, TamperedCiphertextGivesTheImplicitRejectionKey) {
  MLKEM768DecapsulationKey dk = MLKEM768DecapsulationKey::FromSeed(SeedOf(3));
  auto [shared, ct] = dk.EncapsulationKey().Encapsulate();
  std::array<uint8_t, kMLKEM768DecapsulationKeySize> dk_bytes = dk.Bytes();
  // Offsets 0 and 500 fall in the first and second polynomials of u, and the last byte falls in v,
  // which starts at 960.
  for (size_t pos : {size_t{0}, size_t{500}, kMLKEM768CiphertextSize - 1}) {
    MLKEM768Ciphertext bad = ct;
    bad[pos] ^= 0x01;
    // J(z ‖ c), z being the last 32 bytes of the decapsulation key.
    Shake256 j;
    // Takes z from the serialized key, so the expected value is built without reading private
    // members.
    j.Absorb(ByteView(dk_bytes).last(32));
    j.Absorb(bad);
    MLKEM768SharedKey want;
    j.Squeeze(want);
    Result<MLKEM768SharedKey> got = dk.Decapsulate(bad);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want) << pos;
    // Makes sure the changed ciphertext did not simply open to the original key.
    EXPECT_NE(*got, shared);
  }
}

TEST(MLKEM768, InputChecks) {
  MLKEM768DecapsulationKey dk = MLKEM768DecapsulationKey::FromSeed(SeedOf(4));
  auto ek = dk.EncapsulationKey().Bytes();

  // name labels a failure, and error is the exact message expected.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  std::vector<uint8_t> high(ek.begin(), ek.end());
  // Coefficient 1 of polynomial 2 (bits 12..23 of its first three bytes) set
  // to 3329 = q: a 12-bit value the modulus check must refuse.
  high[2 * 384 + 1] = static_cast<uint8_t>((high[2 * 384 + 1] & 0x0f) | ((3329 & 0x0f) << 4));
  // 3329 is 0xD01: its low nibble 1 goes into the top half of the second byte, and 0xD0 fills the
  // third.
  high[2 * 384 + 2] = static_cast<uint8_t>(3329 >> 4);
  std::vector<uint8_t> max(ek.begin(), ek.end());
  max[0] = 0xff;
  max[1] |= 0x0f;  // coefficient 0 = 4095
  std::vector<Case> eks = {
      {"short", std::vector<uint8_t>(ek.begin(), ek.end() - 1), "mlkem: invalid encapsulation key length"},
      {"coefficient q", high, "mlkem: invalid encapsulation key"},
      {"coefficient 4095", max, "mlkem: invalid encapsulation key"},
  };
  for (const Case& c : eks) {
    Result<MLKEM768EncapsulationKey> r = MLKEM768EncapsulationKey::FromBytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  // Coefficient q − 1 is fine.
  std::vector<uint8_t> top(ek.begin(), ek.end());
  // 3328 is 0xD00, one below the refused value, which pins the limit from the other side. The key
  // no longer fits dk, but parsing checks just the length and the range.
  top[2 * 384 + 1] = static_cast<uint8_t>((top[2 * 384 + 1] & 0x0f) | ((3328 & 0x0f) << 4));
  top[2 * 384 + 2] = static_cast<uint8_t>(3328 >> 4);
  EXPECT_TRUE(MLKEM768EncapsulationKey::FromBytes(top).ok());

  auto dkb = dk.Bytes();
  std::vector<uint8_t> bad_hash(dkb.begin(), dkb.end());
  // The hash follows 1152 bytes of secret vector and the 1184-byte key, so it starts at 2336.
  bad_hash[1152 + 1184] ^= 0x80;  // first byte of H(ek)
  std::vector<uint8_t> bad_ek(dkb.begin(), dkb.end());
  // The hash is compared before the embedded key is parsed, so this is refused whether or not the
  // changed coefficient is still below q.
  bad_ek[1152 + 5] ^= 0x01;  // the embedded key no longer matches its hash
  std::vector<Case> dks = {
      {"long", [&] { std::vector<uint8_t> v(dkb.begin(), dkb.end()); v.push_back(0); return v; }(),
       "mlkem: invalid decapsulation key length"},
      {"wrong hash", bad_hash, "mlkem: invalid decapsulation key"},
      {"changed key", bad_ek, "mlkem: invalid decapsulation key"},
  };
  for (const Case& c : dks) {
    Result<MLKEM768DecapsulationKey> r = MLKEM768DecapsulationKey::FromBytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }

  // The zero contents do not matter, since the length is checked before anything is decoded.
  std::vector<uint8_t> short_ct(kMLKEM768CiphertextSize - 1);
  Result<MLKEM768SharedKey> r = dk.Decapsulate(short_ct);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "mlkem: invalid ciphertext length");
}

// ---- the oracle ----

struct Oracle {
  // When not empty, the reference program was not run and answers is empty too.
  std::string skip;
  std::vector<std::pair<std::string, std::string>> answers;  // name, hex
};

// Hands all requests to the script in one run and reads its output as pairs of a name and a hex
// string, kept in the order printed.
Oracle RunOracle(const std::string& requests) {
  Oracle o;
  const char* src = getenv("VD_SOURCE_DIR");
  // Without the variable, paths are taken from the current directory.
  std::string root = src ? src : ".";
  std::string dir = root + "/build/oracles/mlkem";
  std::string script = root + "/src/platform/crypto/mlkem_oracle/oracle.mjs";
  // A missing tool or package is reported through skip, while a script that runs and fails counts
  // as a test failure below.
  if (vdtest::FindTool("node").empty()) {
    o.skip = "node is not installed (scripts/deps installs nodejs)";
    return o;
  }
  if (access((dir + "/node_modules/@noble/post-quantum").c_str(), F_OK) != 0) {
    o.skip = "the ML-KEM oracle is not installed in " + dir + " (run scripts/oracles)";
    return o;
  }
  const vdtest::ToolResult r = vdtest::RunTool({"env", "VD_ORACLE_DIR=" + dir, "node", script}, requests);
  // Has to be an expectation: a fatal assertion returns without a value, which this function's
  // return type does not allow.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  std::string name, hex;
  while (lines >> name >> hex) o.answers.emplace_back(name, hex);
  return o;
}

TEST(MLKEM768, AgreesWithAnIndependentImplementation) {
  // Keeps the random inputs of one round, so that the keys and outputs can be derived again once
  // the answers are in.
  struct Run {
    MLKEMSeed seed;
    std::array<uint8_t, 32> m;
    MLKEM768Ciphertext tampered;
  };
  std::vector<Run> runs;
  std::string requests;
  for (int i = 0; i < 6; ++i) {
    Run r;
    r.seed = RandomArray<kMLKEMSeedSize>();
    r.m = RandomArray<32>();
    MLKEM768DecapsulationKey dk = MLKEM768DecapsulationKey::FromSeed(r.seed);
    r.tampered = dk.EncapsulationKey().EncapsulateWithMessage(r.m).second;
    // Flips one bit at offsets 0, 97 and so on up to 485, all within the encoded u.
    r.tampered[static_cast<size_t>(i) * 97] ^= 0x40;
    // Three requests bring five answers: keygen gives ek and dk, encaps gives ct and ss, and
    // decaps gives one ss.
    requests += "keygen " + ToHex(r.seed) + "\n";
    requests += "encaps " + ToHex(dk.EncapsulationKey().Bytes()) + " " + ToHex(r.m) + "\n";
    requests += "decaps " + ToHex(r.tampered) + " " + ToHex(dk.Bytes()) + "\n";
    runs.push_back(r);
  }
  Oracle o = RunOracle(requests);
  if (!o.skip.empty()) GTEST_SKIP() << o.skip;
  // Checked before any indexing, because the loop below reads five entries per run.
  ASSERT_EQ(o.answers.size(), runs.size() * 5);
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto* a = &o.answers[i * 5];
    ASSERT_EQ(a[0].first, "ek");
    ASSERT_EQ(a[1].first, "dk");
    ASSERT_EQ(a[2].first, "ct");
    ASSERT_EQ(a[3].first, "ss");
    ASSERT_EQ(a[4].first, "ss");
    MLKEM768DecapsulationKey dk = MLKEM768DecapsulationKey::FromSeed(runs[i].seed);
    EXPECT_EQ(ToHex(dk.EncapsulationKey().Bytes()), a[0].second) << "seeded encapsulation key " << i;
    EXPECT_EQ(ToHex(dk.Bytes()), a[1].second) << "seeded decapsulation key " << i;
    auto [shared, ct] = dk.EncapsulationKey().EncapsulateWithMessage(runs[i].m);
    EXPECT_EQ(ToHex(ct), a[2].second) << "ciphertext " << i;
    EXPECT_EQ(ToHex(shared), a[3].second) << "shared key " << i;
    // The ciphertext was altered, so both sides must arrive at the same rejection key rather than
    // the shared key.
    EXPECT_EQ(ToHex(*dk.Decapsulate(runs[i].tampered)), a[4].second) << "implicit rejection " << i;

    // Ours opens the oracle's ciphertext with the oracle's decapsulation key.
    Result<MLKEM768DecapsulationKey> theirs = MLKEM768DecapsulationKey::FromBytes(Hex(a[1].second));
    ASSERT_TRUE(theirs.ok());
    EXPECT_EQ(ToHex(*theirs->Decapsulate(Hex(a[2].second))), a[3].second);
  }

  // The oracle opens ours: a random encapsulation to each key.
  std::string second;
  // Holds our shared keys in request order; in this batch each request brings a single answer, so
  // index i matches run i.
  std::vector<MLKEM768SharedKey> want;
  for (const Run& r : runs) {
    MLKEM768DecapsulationKey dk = MLKEM768DecapsulationKey::FromSeed(r.seed);
    auto [shared, ct] = dk.EncapsulationKey().Encapsulate();
    want.push_back(shared);
    second += "decaps " + ToHex(ct) + " " + ToHex(dk.Bytes()) + "\n";
  }
  Oracle o2 = RunOracle(second);
  // Reached only if the first batch ran. A skip at this point would leave no answers and fail
  // here.
  ASSERT_EQ(o2.answers.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(o2.answers[i].second, ToHex(want[i])) << i;
}

}  // namespace
}  // namespace vd::platform::crypto
