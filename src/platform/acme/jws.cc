// Signed request bodies, the key's thumbprint and the challenge answers
// derived from it.
#include "platform/acme/acme.h"
#include "platform/crypto/sha.h"
#include "platform/encoding/base64.h"
#include "platform/json/json.h"

namespace vd::platform::acme {

namespace {

namespace enc = platform::encoding;

// The view borrows the string's bytes, so the string must outlive every use of it. Each caller
// here passes a named string or one that lives to the end of the call.
crypto::ByteView Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The result goes between JSON quotes without escaping, which works because the base64url alphabet
// has no quote or backslash.
std::string B64(crypto::ByteView b) { return enc::Base64Encode(enc::kRawURLEncoding, b); }
std::string B64(std::string_view s) { return B64(Bytes(s)); }

// The JWK of a P-256 key with its members in the thumbprint's order (RFC
// 7638: lexicographic, no white space), so that one text serves both.
Result<std::string> JWK(const crypto::SigningKey& key) {
  if (key.type() != crypto::KeyType::kECDSA) return NewError("acme: the account key must be a P-256 ECDSA key");
  // The 65 bytes are one prefix byte, then x at 1 to 32 and y at 33 to 64. Both coordinates keep
  // their full 32 bytes, leading zeros included, since a shortened one would change the
  // thumbprint.
  Result<std::array<uint8_t, 65>> point = key.P256PublicPoint();
  if (!point) return point.error();
  const crypto::ByteView p(point->data(), point->size());
  return R"({"crv":"P-256","kty":"EC","x":")" + B64(p.subspan(1, 32)) + R"(","y":")" + B64(p.subspan(33, 32)) +
         R"("})";
}

}  // namespace

Result<std::string> JWKThumbprint(const crypto::SigningKey& key) {
  Result<std::string> jwk = JWK(key);
  if (!jwk) return jwk.error();
  // The hash covers the exact text JWK builds, so a change to its member order or spacing gives
  // the same key another thumbprint.
  const crypto::Sha256::Digest d = crypto::Sha256::Sum(Bytes(*jwk));
  return B64(crypto::ByteView(d.data(), d.size()));
}

Result<std::string> SignJWS(const crypto::SigningKey& key, std::string_view kid, std::string_view nonce,
                            std::string_view url, const std::optional<std::string>& payload) {
  std::string prot = R"({"alg":"ES256",)";
  // The header names the key in one of two ways: an empty kid embeds the whole public key, any
  // other kid is sent in its place.
  if (kid.empty()) {
    Result<std::string> jwk = JWK(key);
    if (!jwk) return jwk.error();
    prot += R"("jwk":)" + *jwk;
  } else {
    prot += R"("kid":)" + json::Marshal(std::string(kid));
  }
  prot += R"(,"nonce":)" + json::Marshal(std::string(nonce)) + R"(,"url":)" + json::Marshal(std::string(url)) + "}";
  const std::string prot64 = B64(prot);
  // A missing payload and an empty one both give an empty middle part, so the signing input ends
  // in the dot. A payload of "{}" gives "e30".
  const std::string payload64 = payload ? B64(*payload) : std::string();
  const std::string signing_input = prot64 + "." + payload64;
  Result<std::array<uint8_t, 64>> sig = key.SignES256(crypto::Sha256::Sum(Bytes(signing_input)));
  if (!sig) return sig.error();
  // The body repeats the very strings that were signed; encoding the header anew could break the
  // signature.
  return R"({"protected":")" + prot64 + R"(","payload":")" + payload64 + R"(","signature":")" +
         B64(crypto::ByteView(sig->data(), sig->size())) + R"("})";
}

Result<std::string> Client::KeyAuthorization(std::string_view token) const {
  Result<std::string> th = JWKThumbprint(Key);
  if (!th) return th.error();
  return std::string(token) + "." + *th;
}

Result<std::string> Client::DNS01ChallengeRecord(std::string_view token) const {
  Result<std::string> ka = KeyAuthorization(token);
  if (!ka) return ka.error();
  const crypto::Sha256::Digest d = crypto::Sha256::Sum(Bytes(*ka));
  return B64(crypto::ByteView(d.data(), d.size()));
}

Result<tls::Certificate> Client::TLSALPN01ChallengeCert(std::string_view token, const std::string& domain) const {
  Result<std::string> ka = KeyAuthorization(token);
  if (!ka) return ka.error();
  const crypto::Sha256::Digest d = crypto::Sha256::Sum(Bytes(*ka));
  // The raw 32 digest bytes are passed here, unlike the DNS record, which carries them as base64
  // text.
  return tls::ACMEChallengeCertificate(domain, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> CertificateID(std::string_view leaf_der) {
  Result<tls::CertificateInfo> info = tls::ParseCertificateInfo(leaf_der);
  if (!info) return info.error();
  if (info->authority_key_id.empty()) return NewError("acme: certificate has no authority key identifier");
  if (info->serial_der.empty()) return NewError("acme: certificate has no serial number");
  // The parts are encoded separately and joined by a dot, which base64url never produces: key
  // identifier 01 02 03 and serial 05 give "AQID.BQ".
  return B64(info->authority_key_id) + "." + B64(info->serial_der);
}

}  // namespace vd::platform::acme
