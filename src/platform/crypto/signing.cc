#include "platform/crypto/signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace vd::platform::crypto {

namespace {

// The text of the library's most recent error (clearing its queue), prefixed.
Error OpensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string msg = "crypto: " + std::string(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  return NewError(msg);
}

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

void FreeOpensslString(char* p) { OPENSSL_free(p); }
void FreeOpensslBytes(unsigned char* p) { OPENSSL_free(p); }
using OsslString = std::unique_ptr<char, Deleter<char, FreeOpensslString>>;
using OsslBytes = std::unique_ptr<unsigned char, Deleter<unsigned char, FreeOpensslBytes>>;

bool IsP256(EVP_PKEY* key) {
  char group[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

// The tag of the second element inside the outer SEQUENCE of der, which tells
// the private key structures apart: INTEGER (0x02) in PKCS#1, SEQUENCE (0x30,
// the algorithm) in PKCS#8, OCTET STRING (0x04) in SEC 1. -1 when der does not
// start that way. The library's decoders fall back to other structures, so
// each parser checks this first.
int SecondElementTag(ByteView der) {
  size_t pos = 0;
  auto header = [&](uint8_t want_tag, size_t* len) {
    if (pos + 2 > der.size() || der[pos] != want_tag) return false;
    size_t l = der[pos + 1];
    pos += 2;
    if (l & 0x80) {
      size_t n = l & 0x7f;
      if (n == 0 || n > 4 || pos + n > der.size()) return false;
      l = 0;
      for (size_t i = 0; i < n; i++) l = l << 8 | der[pos++];
    }
    *len = l;
    return true;
  };
  size_t len = 0;
  if (!header(0x30, &len)) return -1;
  if (!header(0x02, &len) || len > der.size() - pos) return -1;
  pos += len;
  return pos < der.size() ? der[pos] : -1;
}

// Decodes der as exactly one structure ("type-specific" or "PrivateKeyInfo")
// of the given key type (nullptr: any type).
PkeyPtr DecodeDer(ByteView der, const char* structure, const char* key_type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type,
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const unsigned char* data = der.data();
  size_t len = der.size();
  bool ok = OSSL_DECODER_from_data(dctx, &data, &len) == 1 && len == 0;
  OSSL_DECODER_CTX_free(dctx);
  if (!ok) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return nullptr;
  }
  return PkeyPtr(pkey);
}

}  // namespace

struct SigningKeyAccess {
  static Result<SigningKey> Wrap(PkeyPtr key) {
    KeyType type;
    if (EVP_PKEY_is_a(key.get(), "RSA")) {
      type = KeyType::kRSA;
    } else if (EVP_PKEY_is_a(key.get(), "EC")) {
      type = KeyType::kECDSA;
    } else {
      return ErrUnsupportedKeyType;
    }
    return SigningKey(std::shared_ptr<void>(key.release(), [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); }),
                      type);
  }
  static EVP_PKEY* Get(const SigningKey& k) { return static_cast<EVP_PKEY*>(k.key_.get()); }
};

Result<SigningKey> SigningKey::GenerateP256() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return OpensslError("generating P-256 key");
  return SigningKeyAccess::Wrap(std::move(key));
}

Result<std::array<uint8_t, 64>> SigningKey::SignES256(const Sha256::Digest& digest) const {
  EVP_PKEY* key = SigningKeyAccess::Get(*this);
  if (type_ != KeyType::kECDSA || !IsP256(key)) return NewError("crypto: ES256 needs a P-256 key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return OpensslError("ECDSA sign");
  unsigned char der[80];
  size_t der_len = sizeof der;
  if (EVP_PKEY_sign(ctx.get(), der, &der_len, digest.data(), digest.size()) != 1) return OpensslError("ECDSA sign");
  const unsigned char* p = der;
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return OpensslError("ECDSA signature decode");
  std::array<uint8_t, 64> out;
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    return OpensslError("ECDSA signature encode");
  }
  return out;
}

Result<std::vector<uint8_t>> SigningKey::SignPSS(const Sha256::Digest& digest) const {
  EVP_PKEY* key = SigningKeyAccess::Get(*this);
  if (type_ != KeyType::kRSA) return NewError("crypto: RSA-PSS needs an RSA key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1) {
    return OpensslError("RSA-PSS setup");
  }
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) return OpensslError("RSA-PSS sign");
  std::vector<uint8_t> out(len);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &len, digest.data(), digest.size()) != 1) return OpensslError("RSA-PSS sign");
  out.resize(len);
  return out;
}

std::vector<uint8_t> SigningKey::PublicKeyDER() const {
  EVP_PKEY* key = SigningKeyAccess::Get(*this);
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(key, &buf);
  if (len <= 0) {
    ERR_clear_error();
    Fatal("crypto: encoding a public key failed");
  }
  OsslBytes owned(buf);
  return std::vector<uint8_t>(buf, buf + len);
}

Result<std::array<uint8_t, 65>> SigningKey::P256PublicPoint() const {
  EVP_PKEY* key = SigningKeyAccess::Get(*this);
  if (type_ != KeyType::kECDSA || !IsP256(key)) return NewError("crypto: not a P-256 key");
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  std::array<uint8_t, 65> out;
  out[0] = 0x04;
  bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
            EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 && BN_bn2binpad(x, out.data() + 1, 32) == 32 &&
            BN_bn2binpad(y, out.data() + 33, 32) == 32;
  BN_free(x);
  BN_free(y);
  if (!ok) return OpensslError("reading P-256 public point");
  return out;
}

Result<std::vector<uint8_t>> SigningKey::MarshalECPrivateKey() const {
  EVP_PKEY* key = SigningKeyAccess::Get(*this);
  if (type_ != KeyType::kECDSA) return NewError("crypto: not an ECDSA key");
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  if (ectx == nullptr) return OpensslError("encoding EC private key");
  unsigned char* data = nullptr;
  size_t len = 0;
  bool ok = OSSL_ENCODER_to_data(ectx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok) return OpensslError("encoding EC private key");
  OsslBytes owned(data);
  return std::vector<uint8_t>(data, data + len);
}

Result<std::string> SigningKey::ECPrivateKeyPEM() const {
  Result<std::vector<uint8_t>> der = MarshalECPrivateKey();
  if (!der) return der.error();
  return EncodePEM("EC PRIVATE KEY", *der);
}

Result<SigningKey> ParsePKCS1PrivateKey(ByteView der) {
  PkeyPtr key = SecondElementTag(der) == 0x02 ? DecodeDer(der, "type-specific", "RSA") : nullptr;
  if (!key) return NewError("crypto: not a PKCS#1 RSA private key");
  return SigningKeyAccess::Wrap(std::move(key));
}

Result<SigningKey> ParsePKCS8PrivateKey(ByteView der) {
  PkeyPtr key = SecondElementTag(der) == 0x30 ? DecodeDer(der, "PrivateKeyInfo", nullptr) : nullptr;
  if (!key) return NewError("crypto: not a PKCS#8 private key");
  return SigningKeyAccess::Wrap(std::move(key));
}

Result<SigningKey> ParseECPrivateKey(ByteView der) {
  PkeyPtr key = SecondElementTag(der) == 0x04 ? DecodeDer(der, "type-specific", "EC") : nullptr;
  if (!key) return NewError("crypto: not a SEC 1 EC private key");
  return SigningKeyAccess::Wrap(std::move(key));
}

Result<PemBlock> DecodePEM(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return OpensslError("PEM");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return OpensslError("no PEM block found");
  OsslString n(name), h(header);
  OsslBytes d(data);
  return PemBlock{std::string(name), std::vector<uint8_t>(data, data + len)};
}

std::string EncodePEM(std::string_view type, ByteView bytes) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string name(type);
  if (!bio || PEM_write_bio(bio.get(), name.c_str(), "", bytes.data(), static_cast<long>(bytes.size())) <= 0) {
    ERR_clear_error();
    Fatal("crypto: PEM encoding failed");
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

Result<SigningKey> ParsePrivateKeyPEM(std::string_view text) {
  Result<PemBlock> block = DecodePEM(text);
  if (!block) return block.error();
  if (block->type.find("PRIVATE") == std::string::npos) return NewError("crypto: PEM block is not a private key");
  if (Result<SigningKey> k = ParsePKCS1PrivateKey(block->bytes)) return k;
  if (Result<SigningKey> k = ParsePKCS8PrivateKey(block->bytes); k || Is(k.error(), ErrUnsupportedKeyType)) return k;
  if (Result<SigningKey> k = ParseECPrivateKey(block->bytes)) return k;
  return NewError("crypto: failed to parse private key");
}

}  // namespace vd::platform::crypto
