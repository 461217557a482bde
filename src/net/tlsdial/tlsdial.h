// The TLS client configuration of every connection to the node's own
// servers (control, relay servers, log service, bootstrap DNS). Its
// verifier accepts a chain that the machine's roots trust, else one that
// the caller's extra roots trust, else one that the built-in roots trust,
// and tells the health tracker about certificates that look like network
// equipment intercepting the connection.
#pragma once

#include <functional>
#include <optional>

#include "health/health.h"
#include "platform/tls/tls.h"
#include "types/logger/logger.h"

namespace vd::tlsdial {

// A new configuration from base (copied, never changed; none: an empty
// one). base's root pool becomes the verifier's extra roots. A base that
// already skips verification or has a connection check is a programming
// error and stops the process. Debug builds write the TLS key log to the
// file SSLKEYLOGFILE names when the configuration is made.
platform::tls::Config Config(health::Tracker ht, const platform::tls::Config* base);

// The root sets and log of a verifier. Config uses the machine's roots (a
// null system pool), the base's pool and the built-in roots.
struct VerifierOptions {
  const platform::tls::CertPool* system = nullptr;
  std::optional<platform::tls::CertPool> extra;
  const platform::tls::CertPool* baked = nullptr;
  logger::Logf logf;  // unset: the process's standard logger
};

// The connection check that Config installs.
std::function<platform::Error(const platform::tls::ConnectionState&)> NewVerifier(health::Tracker ht,
                                                                                 VerifierOptions opts);

// The health warning raised for an interception certificate.
const health::Warnable* MITMDetectedWarnable();

// Registers VD_DEBUG_TLS_DIAL and the warning; the program's start calls it.
void Register();

}  // namespace vd::tlsdial
