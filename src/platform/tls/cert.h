// X.509 certificates, pools of trusted roots and chain verification.
//
// Certificates travel as DER bytes in std::string. Certificate is a chain with
// its private key (for a TLS server); CertPool is a set of trusted roots,
// optionally including the machine's own store. Both are cheap to copy
// (shared, immutable state; a pool copies itself on the first change after a
// copy) and safe to use from several threads once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"

namespace vd::platform::tls {

// A certificate chain (leaf first) and the leaf's private key.
class Certificate {
 public:
  Certificate() = default;
  // From PEM text: one or more CERTIFICATE blocks and a private key block.
  static Result<Certificate> FromPEM(std::string_view cert_pem, std::string_view key_pem);
  static Result<Certificate> LoadFiles(const std::string& cert_file, const std::string& key_file);

  bool empty() const { return impl_ == nullptr; }
  // The chain as DER, leaf first.
  const std::vector<std::string>& Chain() const;

  struct Impl;
  const Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<const Impl> impl_;
};

// A set of trusted root certificates.
class CertPool {
 public:
  // An empty pool.
  CertPool();
  // The machine's trusted roots (the system store); more may be added. Every
  // pool made here shares one copy of them, read once per process at the
  // first verification that needs them; adding to a pool copies it first.
  static CertPool System();

  // Adds every CERTIFICATE block of the PEM text; fails when there is none or
  // one does not parse.
  Error AppendPEM(std::string_view pem);
  Error AddDER(std::string_view der);
  // Certificates added explicitly (the system store is not counted).
  size_t Size() const;
  bool IncludesSystem() const;

  struct Impl;
  const Impl* impl() const { return impl_.get(); }

 private:
  Impl& Mutable();
  std::shared_ptr<Impl> impl_;
};

struct VerifyOptions {
  // The name the leaf must be valid for (a DNS name or an IP address); empty
  // skips the name check.
  std::string dns_name;
  // Certificates that may complete the chain (DER).
  std::vector<std::string> intermediates;
  // The roots to trust; when null, the machine's.
  const CertPool* roots = nullptr;
  // The time to check validity at; the zero time means now.
  Time current_time;
};

// Verifies the leaf (DER) up to a trusted root. The error text starts with
// "x509: " and says why (expired, unknown authority, wrong name, ...).
Error VerifyChain(std::string_view leaf_der, const VerifyOptions& opts);

// What VerifyChain returns when no trusted root issued the chain (compare
// with Is).
extern const Error ErrUnknownAuthority;

// VerifyChain for a parsed chain: its leaf, with the rest of it as the
// intermediates (opts.intermediates is not used), without decoding any
// certificate again.
Error VerifyCertificate(const Certificate& c, const VerifyOptions& opts);
// VerifyHostname for a parsed chain's leaf.
Error VerifyCertificateHostname(const Certificate& c, const std::string& host);

// Text forms for messages: the subject and issuer in one-line form
// ("CN=example"), and whether subject and issuer are the same bytes.
struct CertificateInfo {
  std::string subject;
  std::string issuer;
  // The subject's (first) common name; empty when it has none.
  std::string common_name;
  // The serial number: its magnitude as big-endian bytes without leading
  // zeros (empty for 0), and its sign.
  std::string serial;
  bool serial_negative = false;
  bool self_issued = false;
  Time not_before;
  Time not_after;
  // The subject alternative names: DNS names and IP addresses in text form.
  std::vector<std::string> names;
  // The subject alternative names that are e-mail addresses.
  std::vector<std::string> email_addresses;
  // The subject key's algorithm: "RSA" (rsaEncryption keys only), "ECDSA",
  // "Ed25519", or empty for any other.
  std::string public_key_algorithm;
  // The key identifier of the authority key identifier extension; empty
  // without one.
  std::string authority_key_id;
  // The serial number as the certificate encodes it (the DER INTEGER's
  // content octets, a leading zero kept).
  std::string serial_der;
};
Result<CertificateInfo> ParseCertificateInfo(std::string_view der);
// The same for certificate i of a parsed chain (0: the leaf).
Result<CertificateInfo> CertificateInfoOf(const Certificate& c, size_t i);

// One X.509 extension: its object identifier in dotted form and its value
// (the DER that the extension's OCTET STRING holds).
struct X509Extension {
  std::string oid{};
  bool critical = false;
  std::string value{};
};

// A PKCS#10 certificate request (DER) with subject common_name, the DNS
// names as subject alternative names and the extra extensions, signed with
// the private key in key_pem (SHA-256).
Result<std::string> CreateCertificateRequest(std::string_view key_pem, const std::string& common_name,
                                             const std::vector<std::string>& dns_names,
                                             const std::vector<X509Extension>& extra = {});

// The certificate that answers an ACME tls-alpn-01 challenge for domain
// (RFC 8737): self-signed with a fresh P-256 key, domain as its only
// subject alternative name, and the critical acmeIdentifier extension
// holding key_authorization_digest (the SHA-256 of the key authorization).
Result<Certificate> ACMEChallengeCertificate(const std::string& domain,
                                             std::string_view key_authorization_digest);

// Whether the certificate (DER) is valid for host, a DNS name or an IP
// address, by its names alone: no chain, no validity period. The error is
// the one VerifyChain gives for a wrong name.
Error VerifyHostname(std::string_view der, const std::string& host);

}  // namespace vd::platform::tls
