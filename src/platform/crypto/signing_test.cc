#include "platform/crypto/signing.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/crypto/p256.h"
#include "platform/crypto/test_util.h"

namespace vd::platform::crypto {
namespace {

using testing::Bytes;
using testing::Hex;

// Independent checks through libcrypto directly, from the public key DER.
EVP_PKEY* PublicFromDER(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

bool VerifyES256(const SigningKey& key, const Sha256::Digest& digest, const std::array<uint8_t, 64>& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY* pub = PublicFromDER(key.PublicKeyDER());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der, der_len, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  OPENSSL_free(der);
  return ok;
}

bool VerifyPSS(const SigningKey& key, const Sha256::Digest& digest, const std::vector<uint8_t>& sig, int salt_len) {
  EVP_PKEY* pub = PublicFromDER(key.PublicKeyDER());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt_len) == 1 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  return ok;
}

std::vector<uint8_t> EncodeWithOpenssl(EVP_PKEY* key, const char* structure) {
  OSSL_ENCODER_CTX* e = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(e, &data, &len), 1);
  OSSL_ENCODER_CTX_free(e);
  std::vector<uint8_t> out(data, data + len);
  OPENSSL_free(data);
  return out;
}

TEST(P256, IsOnCurve) {
  // The base point G of P-256.
  std::string g =
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315"
      "ececbb6406837bf51f5";
  EXPECT_TRUE(P256IsOnCurve(Hex(g)));
  std::vector<uint8_t> off = Hex(g);
  off[64] ^= 1;
  EXPECT_FALSE(P256IsOnCurve(off));
  std::vector<uint8_t> compressed = Hex(g);
  compressed[0] = 0x03;
  EXPECT_FALSE(P256IsOnCurve(compressed));
  std::vector<uint8_t> g_bytes = Hex(g);
  EXPECT_FALSE(P256IsOnCurve(std::span(g_bytes).first(64)));
  EXPECT_FALSE(P256IsOnCurve(Hex("00")));
  EXPECT_FALSE(P256IsOnCurve(std::vector<uint8_t>(65, 0)));
  // x = p (not reduced) with G's y.
  std::string p_hex = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
  EXPECT_FALSE(P256IsOnCurve(Hex("04" + p_hex + g.substr(66))));
}

TEST(SigningKey, ES256SignAndReloadFromPem) {
  Result<SigningKey> key = SigningKey::GenerateP256();
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->type(), KeyType::kECDSA);
  Sha256::Digest digest = Sha256::Sum(Bytes("protected.payload"));
  Result<std::array<uint8_t, 64>> sig = key->SignES256(digest);
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_TRUE(VerifyES256(*key, digest, *sig));
  Sha256::Digest other = digest;
  other[0] ^= 1;
  EXPECT_FALSE(VerifyES256(*key, other, *sig));
  EXPECT_FALSE(key->SignPSS(digest).ok());

  Result<std::array<uint8_t, 65>> point = key->P256PublicPoint();
  ASSERT_TRUE(point.ok());
  EXPECT_TRUE(P256IsOnCurve(*point));

  Result<std::string> pem = key->ECPrivateKeyPEM();
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(pem->rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << *pem;
  Result<SigningKey> back = ParsePrivateKeyPEM(*pem);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->PublicKeyDER(), key->PublicKeyDER());
  EXPECT_EQ(*back->P256PublicPoint(), *point);
  Result<std::array<uint8_t, 64>> sig2 = back->SignES256(digest);
  ASSERT_TRUE(sig2.ok());
  EXPECT_TRUE(VerifyES256(*key, digest, *sig2));
}

TEST(SigningKey, ParsersAreStrictAboutTheirStructure) {
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_TRUE(ec && rsa && ed);
  std::vector<uint8_t> ec_sec1 = EncodeWithOpenssl(ec, "type-specific");
  std::vector<uint8_t> ec_pkcs8 = EncodeWithOpenssl(ec, "PrivateKeyInfo");
  std::vector<uint8_t> rsa_pkcs1 = EncodeWithOpenssl(rsa, "type-specific");
  std::vector<uint8_t> rsa_pkcs8 = EncodeWithOpenssl(rsa, "PrivateKeyInfo");
  std::vector<uint8_t> ed_pkcs8 = EncodeWithOpenssl(ed, "PrivateKeyInfo");

  EXPECT_TRUE(ParseECPrivateKey(ec_sec1).ok());
  EXPECT_FALSE(ParseECPrivateKey(ec_pkcs8).ok());
  EXPECT_FALSE(ParseECPrivateKey(rsa_pkcs1).ok());
  EXPECT_TRUE(ParsePKCS1PrivateKey(rsa_pkcs1).ok());
  EXPECT_FALSE(ParsePKCS1PrivateKey(rsa_pkcs8).ok());
  EXPECT_FALSE(ParsePKCS1PrivateKey(ec_sec1).ok());
  EXPECT_EQ(ParsePKCS8PrivateKey(ec_pkcs8)->type(), KeyType::kECDSA);
  EXPECT_EQ(ParsePKCS8PrivateKey(rsa_pkcs8)->type(), KeyType::kRSA);
  EXPECT_FALSE(ParsePKCS8PrivateKey(ec_sec1).ok());
  Result<SigningKey> ed_key = ParsePKCS8PrivateKey(ed_pkcs8);
  ASSERT_FALSE(ed_key.ok());
  EXPECT_TRUE(Is(ed_key.error(), ErrUnsupportedKeyType));

  // Trailing bytes and truncation are refused.
  std::vector<uint8_t> trailing = ec_sec1;
  trailing.push_back(0);
  EXPECT_FALSE(ParseECPrivateKey(trailing).ok());
  EXPECT_FALSE(ParseECPrivateKey(std::span(ec_sec1).first(ec_sec1.size() - 1)).ok());

  // RSA-PSS with a salt as long as the hash: verifies with salt length 32,
  // not with 20.
  Result<SigningKey> rkey = ParsePKCS1PrivateKey(rsa_pkcs1);
  ASSERT_TRUE(rkey.ok());
  EXPECT_EQ(rkey->type(), KeyType::kRSA);
  Sha256::Digest digest = Sha256::Sum(Bytes("register request"));
  Result<std::vector<uint8_t>> sig = rkey->SignPSS(digest);
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(VerifyPSS(*rkey, digest, *sig, 32));
  EXPECT_FALSE(VerifyPSS(*rkey, digest, *sig, 20));
  EXPECT_FALSE(rkey->SignES256(digest).ok());
  EXPECT_FALSE(rkey->P256PublicPoint().ok());

  // PEM: every form through the one reader; a public key block is refused.
  EXPECT_EQ(ParsePrivateKeyPEM(EncodePEM("RSA PRIVATE KEY", rsa_pkcs1))->type(), KeyType::kRSA);
  EXPECT_EQ(ParsePrivateKeyPEM("junk before\n" + EncodePEM("PRIVATE KEY", ec_pkcs8))->type(), KeyType::kECDSA);
  EXPECT_TRUE(Is(ParsePrivateKeyPEM(EncodePEM("PRIVATE KEY", ed_pkcs8)).error(), ErrUnsupportedKeyType));
  EXPECT_FALSE(ParsePrivateKeyPEM(EncodePEM("PUBLIC KEY", ec_pkcs8)).ok());
  EXPECT_FALSE(ParsePrivateKeyPEM(EncodePEM("PRIVATE KEY", Bytes("garbage"))).ok());
  EXPECT_FALSE(ParsePrivateKeyPEM("no pem here").ok());

  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(ed);
}

TEST(Pem, RoundTrip) {
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7);
  std::string pem = EncodePEM("TEST BLOCK", bytes);
  Result<PemBlock> block = DecodePEM(pem);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block->type, "TEST BLOCK");
  EXPECT_EQ(block->bytes, bytes);
  EXPECT_FALSE(DecodePEM("-----BEGIN X-----\n!!!!\n-----END X-----\n").ok());
}

}  // namespace
}  // namespace vd::platform::crypto
