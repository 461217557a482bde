// TLS termination for served ports, and the server that serves one served
// connection over HTTP/1.1, or over TLS with HTTP/1.1 or h2 as the client's
// ALPN chose.
//
// Certificates come per handshake: an HTTPS port presents the certificate of
// the name the client asked for (SNI, lower-cased), only when the serve
// configuration has a web server for that name and port; a TLS-terminating
// forward presents its configured name's certificate whatever the client
// asked. While an ACME tls-alpn-01 challenge is pending, a hello offering
// "acme-tls/1" gets the challenge certificate and that protocol instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ipn/ipnlocal/cert.h"
#include "ipn/ipnlocal/serve_conns.h"
#include "ipn/ipnlocal/serve_http.h"
#include "ipn/ipnlocal/serve_tcp.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/time/time.h"
#include "platform/tls/tls.h"
#include "types/logger/logger.h"
#include "veldcfg/capmap.h"

namespace vd::ipnlocal {

// The certificates last parsed from the store's PEM, by name: a handshake
// whose name's PEM has not changed reuses the parsed chain and key.
// Thread-safe.
class serveCertCache {
 public:
  platform::Result<platform::tls::Certificate> Parse(const std::string& name, const TLSCertKeyPair& pair)
      EXCLUDES(mu_);

 private:
  struct entry {
    std::string cert_pem;
    std::string key_pem;
    platform::tls::Certificate cert;
  };
  platform::Mutex mu_;
  std::map<std::string, entry> m_ GUARDED_BY(mu_);
};

// What TLS termination needs from the backend. The functions are called
// inside handshakes, on the connections' tasks, never under the backend's
// lock.
struct serveTLSDeps {
  logger::Logf logf;
  // The certificate chain and key for a name, valid for at least
  // min_validity (zero: not expired).
  std::function<platform::Result<TLSCertKeyPair>(const platform::Context& ctx, const std::string& name,
                                                 platform::Duration min_validity)>
      get_cert;
  // The pending tls-alpn-01 challenge certificate for a hello, if any.
  std::function<std::optional<platform::tls::Certificate>(const platform::tls::ClientHelloInfo& hello)>
      challenge_cert;
  // Whether the serve configuration has a web server for the name (or the
  // VIP service) and port.
  std::function<bool(const std::string& name, const veldcfg::ServiceName& svc, uint16_t port)> has_web;
  platform::Duration cert_timeout = 60 * platform::Second;
  // Null: every handshake parses its PEM.
  std::shared_ptr<serveCertCache> parsed;
};

using serveCertFunc = std::function<platform::Result<platform::tls::Certificate>(const platform::tls::ClientHelloInfo&)>;

// The certificate of an HTTPS port: "no SNI ServerName" without a name, "no
// webserver configured for name/port" for a name the port does not serve.
serveCertFunc getTLSServeCertForPort(uint16_t port, const veldcfg::ServiceName& svc, serveTLSDeps deps);

// The certificate of a TLS-terminating forward for its configured name.
serveCertFunc getTLSTerminateCert(const std::string& name, serveTLSDeps deps);

// cfg with the answer to tls-alpn-01 challenges added: a hello of a pending
// challenge is logged and agrees on "acme-tls/1".
platform::tls::Config serveTLSConfig(platform::tls::Config cfg, const serveTLSDeps& deps);

// The TLS configuration of an HTTPS port: its certificates, then "h2" and
// "http/1.1".
platform::tls::Config serveHTTPSConfig(uint16_t port, const veldcfg::ServiceName& svc, const serveTLSDeps& deps);

// The TLS configuration of a forward that terminates TLS for name: no
// application protocols of its own.
platform::tls::Config serveTerminateTLSConfig(const std::string& name, const serveTLSDeps& deps);

// What a served HTTP or HTTPS connection needs.
struct serveHTTPConnDeps {
  logger::Logf logf;
  // Every request, with the connection's serve context in its context.
  platform::http::Handler handler;
  // Set: the connection is TLS with this configuration.
  std::optional<platform::tls::Config> tls;
  // The bound of a TLS handshake: the client's hello, and the certificate
  // callback's wait of up to a minute.
  platform::Duration handshake_timeout = 75 * platform::Second;
  // Runs the connection's server on a task of its own.
  std::function<void(platform::Task)> spawn;
  std::shared_ptr<serveConnServers> servers;
};

// The handler of an HTTP or HTTPS port: it hands the connection to a server
// of its own on a new task and returns at once. TLS connections fill the
// serve context's TLS fields from the handshake.
serveConnHandler serveHTTPConnHandler(const serveHTTPContext& sctx, serveHTTPConnDeps deps);

}  // namespace vd::ipnlocal
