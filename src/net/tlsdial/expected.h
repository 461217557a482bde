// Certificate checks for servers whose certificate does not carry their
// host name: a relay node whose certificate is issued for another name, and
// one pinned by the SHA-256 hash of its certificate.
//
// The Set functions change a TLS configuration (normally one that Config
// made) so that its handshakes run the check; the checks themselves are
// also callable on their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "platform/tls/tls.h"
#include "types/logger/logger.h"

namespace vd::tlsdial {

// Verifies the server's chain for cert_name instead of the server name:
// nothing when they are the same; the server name becomes cert_name when it
// is empty; otherwise the standard verification and any connection check are
// switched off, and a peer-certificate check verifies the chain for
// cert_name against the machine's roots, then the configuration's own root
// pool (taken out of it), then the built-in roots.
void SetConfigExpectedCert(platform::tls::Config& cfg, const std::string& cert_name);

// Trusts exactly the certificate whose SHA-256 digest (64 lower-case hex
// digits) is want_hash, in place of chain verification. A configuration that
// already has a peer-certificate check stops the process ("refusing to
// override tls.Config.VerifyPeerCertificate").
void SetConfigExpectedCertHash(platform::tls::Config& cfg, const std::string& want_hash);

struct ExpectedNameOptions {
  std::string cert_name;    // the name the leaf must be valid for
  std::string server_name;  // for the debug lines
  std::optional<platform::tls::CertPool> extra_roots;
  const platform::tls::CertPool* system_roots = nullptr;  // null: the machine's
  const platform::tls::CertPool* baked_roots = nullptr;   // null: the built-in ones
  bool debug = false;  // log every attempt ("tlsdial(sys %q/%q): %v", ...)
  logger::Logf logf;
};

// The check SetConfigExpectedCert installs, over the chain as presented
// (DER, leaf first). Fails with "no certs presented", the first parse error,
// or, when no root set accepts the chain, the error of the machine's roots.
platform::Error ExpectedNameCheck(const ExpectedNameOptions& o, const std::vector<std::string>& raw_certs);

// The check SetConfigExpectedCertHash installs, at time now. The leaf must
// be the pinned certificate; after it the chain may hold only "derpkey"
// certificates (a relay's key carrier).
platform::Error ExpectedHashCheck(const std::string& want_hash, const platform::tls::ConnectionState& cs,
                                  platform::Time now);

}  // namespace vd::tlsdial
