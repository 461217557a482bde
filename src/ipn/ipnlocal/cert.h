// The node's TLS certificates as the backend hands them out: a domain's chain
// and key in PEM, whether they came from the store or were just issued.
#pragma once

#include <string>

namespace vd::ipnlocal {

struct TLSCertKeyPair {
  // The chain, leaf first, one "CERTIFICATE" block per certificate.
  std::string CertPEM{};
  // The leaf's private key.
  std::string KeyPEM{};
  // Read from the store (true) or just issued (false).
  bool Cached = false;
};

}  // namespace vd::ipnlocal
