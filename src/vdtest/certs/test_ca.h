// TestCA: a throw-away certificate authority that issues server
// certificates for tests (made with OpenSSL at test time, P-256 keys).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/time/time.h"
#include "platform/tls/cert.h"

namespace vd::vdtest {

struct Issued {
  std::string cert_pem;  // the leaf, then the issuer unless it is self-signed
  std::string key_pem;
  std::string leaf_der;
  platform::tls::Certificate cert;
};

class TestCA {
 public:
  explicit TestCA(std::string common_name = "vd test root");
  // A root valid from not_before to not_after (for tests whose clock runs
  // far from now).
  TestCA(std::string common_name, platform::Time not_before, platform::Time not_after);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // A server certificate for names (DNS names, IP addresses, or e-mail
  // addresses: those with an "@"), valid from
  // not_before to not_after (zero times: an hour ago to a day from now).
  Issued Issue(const std::vector<std::string>& names, platform::Time not_before = platform::Time(),
               platform::Time not_after = platform::Time());
  // A server certificate with a key and subject of the caller's choice.
  enum class KeyKind { kP256, kRSA2048 };
  struct IssueOptions {
    // The subject's common name; empty: the first name (or "leaf").
    std::string common_name{};
    KeyKind key = KeyKind::kP256;
    platform::Time not_before{};  // zero: an hour ago
    platform::Time not_after{};   // zero: a day from now
  };
  Issued Issue(const std::vector<std::string>& names, const IssueOptions& opts);
  // A chain (PEM: the leaf, then this root) for the public key of a
  // certificate request (DER) and the given names, as an authority answers
  // a request; empty when the request does not parse.
  std::string IssueForRequest(const std::string& csr_der, const std::vector<std::string>& names,
                              platform::Time not_before = platform::Time(), platform::Time not_after = platform::Time());
  const std::string& CertPEM() const { return cert_pem_; }
  platform::tls::CertPool Pool() const;

  // A self-signed server certificate for names.
  static Issued SelfSigned(const std::vector<std::string>& names);
  // A self-signed certificate with this common name (any length) and serial
  // number, and no names: a chain member that is not the server's own, such
  // as the certificate in which a relay carries its key.
  static Issued Named(const std::string& common_name, int64_t serial);

 private:
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
  std::string cert_pem_;
};

}  // namespace vd::vdtest
