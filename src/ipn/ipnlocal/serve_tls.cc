#include "ipn/ipnlocal/serve_tls.h"

#include <utility>

#include "platform/http2/http2.h"
#include "platform/strings/strings.h"

namespace vd::ipnlocal {

using platform::Error;
using platform::Result;
namespace tls = platform::tls;
namespace http = platform::http;

namespace {

constexpr std::string_view kACMETLSALPNProto = "acme-tls/1";

Result<tls::Certificate> certForName(const serveTLSDeps& deps, const std::string& name,
                                     platform::Duration min_validity) {
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), deps.cert_timeout);
  Result<TLSCertKeyPair> pair = deps.get_cert ? deps.get_cert(ctx, name, min_validity) : errCertSupportAbsent;
  cancel();
  if (!pair.ok()) return pair.error();
  if (deps.parsed) return deps.parsed->Parse(name, *pair);
  return tls::Certificate::FromPEM(pair->CertPEM, pair->KeyPEM);
}

std::optional<tls::Certificate> challengeCert(const serveTLSDeps& deps, const tls::ClientHelloInfo& hello) {
  if (!deps.challenge_cert) return std::nullopt;
  return deps.challenge_cert(hello);
}

}  // namespace

Result<tls::Certificate> serveCertCache::Parse(const std::string& name, const TLSCertKeyPair& pair) {
  {
    platform::MutexLock lock(mu_);
    auto it = m_.find(name);
    if (it != m_.end() && it->second.cert_pem == pair.CertPEM && it->second.key_pem == pair.KeyPEM) {
      return it->second.cert;
    }
  }
  // Parsed outside the lock; concurrent handshakes of a renewed name may
  // each parse it once.
  Result<tls::Certificate> cert = tls::Certificate::FromPEM(pair.CertPEM, pair.KeyPEM);
  if (!cert.ok()) return cert;
  platform::MutexLock lock(mu_);
  m_[name] = entry{.cert_pem = pair.CertPEM, .key_pem = pair.KeyPEM, .cert = *cert};
  return cert;
}

serveCertFunc getTLSServeCertForPort(uint16_t port, const veldcfg::ServiceName& svc, serveTLSDeps deps) {
  return [port, svc, deps = std::move(deps)](const tls::ClientHelloInfo& hello) -> Result<tls::Certificate> {
    if (hello.server_name.empty()) return platform::NewError("no SNI ServerName");
    if (auto c = challengeCert(deps, hello)) return *c;
    const std::string name = platform::strings::Lower(hello.server_name);
    if (!deps.has_web || !deps.has_web(name, svc, port)) {
      return platform::NewError("no webserver configured for name/port");
    }
    return certForName(deps, name, platform::Duration());
  };
}

serveCertFunc getTLSTerminateCert(const std::string& name, serveTLSDeps deps) {
  return [name, deps = std::move(deps)](const tls::ClientHelloInfo& hello) -> Result<tls::Certificate> {
    if (auto c = challengeCert(deps, hello)) return *c;
    return certForName(deps, name, platform::Duration());
  };
}

tls::Config serveTLSConfig(tls::Config cfg, const serveTLSDeps& deps) {
  // The protocol is agreed per hello; the certificate functions answer
  // such a hello with the challenge certificate.
  cfg.get_protocol = [deps](const tls::ClientHelloInfo& hello) -> std::string {
    if (!challengeCert(deps, hello)) return "";
    deps.logf("serve: accepting ACME tls-alpn-01 challenge for %q", hello.server_name);
    return std::string(kACMETLSALPNProto);
  };
  return cfg;
}

tls::Config serveHTTPSConfig(uint16_t port, const veldcfg::ServiceName& svc, const serveTLSDeps& deps) {
  tls::Config cfg;
  cfg.get_certificate = getTLSServeCertForPort(port, svc, deps);
  cfg.next_protos = {"h2", "http/1.1"};
  return serveTLSConfig(std::move(cfg), deps);
}

tls::Config serveTerminateTLSConfig(const std::string& name, const serveTLSDeps& deps) {
  tls::Config cfg;
  cfg.get_certificate = getTLSTerminateCert(name, deps);
  return serveTLSConfig(std::move(cfg), deps);
}

namespace {

// One served connection: its handshake, then its HTTP/1.1 or h2 server.
// close (from shut-down) ends whichever is running; both servers refuse a
// connection handed to them after their Close.
class servedConn final : public serveConnServers::Entry {
 public:
  void close() override {
    {
      platform::MutexLock lock(mu_);
      closed_ = true;
      if (handshaking_) (void)handshaking_->Close();  // wakes the handshake; the task still owns the connection
    }
    (void)h1.Close();
    (void)h2.Close();
  }
  // Runs the handshake of c unless closed; close may interrupt it.
  Error Handshake(tls::Conn& c) EXCLUDES(mu_) {
    {
      platform::MutexLock lock(mu_);
      if (closed_) return platform::net::ErrClosed;
      handshaking_ = &c;
    }
    Error err = c.Handshake();
    platform::MutexLock lock(mu_);
    handshaking_ = nullptr;
    return err;
  }

  http::Server h1;
  platform::http2::Server h2;

 private:
  platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  tls::Conn* handshaking_ GUARDED_BY(mu_) = nullptr;
};

void serveOne(serveHTTPContext sctx, const serveHTTPConnDeps& deps, std::unique_ptr<platform::net::Conn> c) {
  // The task may run on a pool thread that outlives the TLS library's own
  // clean-up at exit.
  struct releaseTLS {
    bool used = false;
    ~releaseTLS() {
      if (used) tls::ReleaseThreadState();
    }
  } release{.used = deps.tls.has_value()};
  auto served = std::make_shared<servedConn>();
  if (!deps.servers->Add(served, deps.logf)) {
    (void)c->Close();  // shutting down, or at the limit
    return;
  }
  const auto error_log = [logf = deps.logf](const std::string& line) { logf("%s", line); };
  http::SetExposedBounds(served->h1);
  served->h1.error_log = error_log;
  served->h2.idle_timeout = http::kExposedIdleTimeout;
  served->h2.error_log = error_log;
  bool h2 = false;
  if (deps.tls) {
    std::unique_ptr<tls::Conn> tc = tls::Server(std::move(c), *deps.tls);
    // A client that never finishes its hello gives up its place in time;
    // the bound leaves room for the longest wait for a certificate.
    (void)tc->SetDeadline(platform::Time::Now().Add(deps.handshake_timeout));  // a failure shows in the handshake
    Error err = served->Handshake(*tc);
    (void)tc->SetDeadline(platform::Time());
    if (err) {
      deps.logf("http: TLS handshake error from %v: %v", sctx.SrcAddr, err);
      (void)tc->Close();
      deps.servers->Remove(served);
      return;
    }
    const tls::ConnectionState st = tc->ConnectionState();
    sctx.TLS = true;
    sctx.TLSServerName = st.server_name;
    h2 = st.negotiated_protocol == "h2";
    c = std::move(tc);
  }
  http::Handler handler = [sctx, inner = deps.handler](http::ResponseWriter& w, http::Request& r) {
    r.ctx = platform::WithValue(r.ctx, serveHTTPContextKey(), sctx);
    inner(w, r);
  };
  if (h2) {
    served->h2.handler = std::move(handler);
    served->h2.ServeConn(std::move(c));
  } else {
    served->h1.handler = std::move(handler);
    served->h1.ServeConn(std::move(c));
  }
  deps.servers->Remove(served);
}

}  // namespace

serveConnHandler serveHTTPConnHandler(const serveHTTPContext& sctx, serveHTTPConnDeps deps) {
  return [sctx, deps = std::make_shared<const serveHTTPConnDeps>(std::move(deps))](
             std::unique_ptr<platform::net::Conn> c) -> Error {
    auto conn = std::make_shared<std::unique_ptr<platform::net::Conn>>(std::move(c));
    deps->spawn([sctx, deps, conn] { serveOne(sctx, *deps, std::move(*conn)); });
    return {};
  };
}

}  // namespace vd::ipnlocal
