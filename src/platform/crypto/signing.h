// Signing keys for ECDSA P-256 and RSA-PSS, read from and written to DER and
// PEM, for JWS (ES256) and RSA-PSS request signatures.
//
// A SigningKey is an immutable shared handle: copies are cheap and it may sign
// from several threads at once. Both signers take a SHA-256 digest that the
// caller computed over its message.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/sha.h"
#include "platform/crypto/types.h"
#include "platform/error/error.h"

namespace vd::platform::crypto {

enum class KeyType { kECDSA, kRSA };

class SigningKey {
 public:
  // A new P-256 key from the system's random source.
  static Result<SigningKey> GenerateP256();

  KeyType type() const { return type_; }

  // ECDSA over P-256 of digest, in the fixed-size JWS form r || s (32 bytes
  // each, big-endian). Fails for a key that is not a P-256 ECDSA key.
  Result<std::array<uint8_t, 64>> SignES256(const Sha256::Digest& digest) const;

  // RSASSA-PSS (RFC 8017) of digest with SHA-256, MGF1-SHA-256 and a salt as
  // long as the hash (32 bytes). Fails for a key that is not RSA.
  Result<std::vector<uint8_t>> SignPSS(const Sha256::Digest& digest) const;

  // The public key as DER SubjectPublicKeyInfo.
  std::vector<uint8_t> PublicKeyDER() const;
  // The public point of a P-256 key, uncompressed (0x04 || X || Y), as JWK
  // coordinates need it. Fails for other keys.
  Result<std::array<uint8_t, 65>> P256PublicPoint() const;

  // SEC 1 (RFC 5915) ECPrivateKey DER of an ECDSA key, and the same as one
  // PEM block of type "EC PRIVATE KEY".
  Result<std::vector<uint8_t>> MarshalECPrivateKey() const;
  Result<std::string> ECPrivateKeyPEM() const;

 private:
  friend struct SigningKeyAccess;
  SigningKey(std::shared_ptr<void> key, KeyType type) : key_(std::move(key)), type_(type) {}
  std::shared_ptr<void> key_;  // EVP_PKEY
  KeyType type_;
};

// The DER forms of a private key, each parsed strictly as its own structure:
// PKCS#1 RSAPrivateKey, unencrypted PKCS#8 PrivateKeyInfo holding an ECDSA or
// RSA key (ErrUnsupportedKeyType for any other key), SEC 1 ECPrivateKey.
Result<SigningKey> ParsePKCS1PrivateKey(ByteView der);
Result<SigningKey> ParsePKCS8PrivateKey(ByteView der);
Result<SigningKey> ParseECPrivateKey(ByteView der);

inline const Error ErrUnsupportedKeyType = NewError("crypto: unsupported private key type");

// One PEM block: its type (the text after "BEGIN ") and its decoded bytes.
struct PemBlock {
  std::string type;
  std::vector<uint8_t> bytes;
};
// The first PEM block in text; fails when there is none or it is malformed.
Result<PemBlock> DecodePEM(std::string_view text);
// Encodes bytes as one PEM block of the given type (64-column base64).
std::string EncodePEM(std::string_view type, ByteView bytes);

// Reads the first PEM block of text and parses its bytes as PKCS#1, PKCS#8
// or SEC 1, in that order.
Result<SigningKey> ParsePrivateKeyPEM(std::string_view text);

}  // namespace vd::platform::crypto
