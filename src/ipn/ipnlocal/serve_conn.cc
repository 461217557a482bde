// The backend's side of a served TCP port: which handler a connection gets,
// and what TLS termination and forwards use of the backend (certificates,
// the web configurations, the system dialer, the proxy mapper).
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/serve_tcp.h"
#include "ipn/ipnlocal/serve_tls.h"
#include "types/netmap/netmap.h"

namespace vd::ipnlocal {

using platform::net::AddrPort;

std::shared_ptr<serveConnServers> newServeConnServers() { return std::make_shared<serveConnServers>(); }
std::shared_ptr<serveCertCache> newServeCertCache() { return std::make_shared<serveCertCache>(); }

// Each callback locks the backend again at every call, so a handshake sees the certificates and
// web configuration of its own moment, not those of when these deps were built.
serveTLSDeps LocalBackend::serveTLSDepsForConn() {
  // A connection does not keep the backend alive; once it is gone, every
  // handshake fails.
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  serveTLSDeps deps;
  deps.logf = logf;
  deps.get_cert = [weak](const platform::Context& ctx, const std::string& name,
                         platform::Duration min_validity) -> platform::Result<TLSCertKeyPair> {
    auto b = weak.lock();
    if (!b) return platform::NewError("serve: node is shutting down");
    return b->GetCertPEMWithValidity(ctx, name, min_validity);
  };
  deps.challenge_cert = [weak](const platform::tls::ClientHelloInfo& hello) -> std::optional<platform::tls::Certificate> {
    auto b = weak.lock();
    if (!b) return std::nullopt;
    return b->getACMETLSALPNCert(&hello);
  };
  // Only whether a web configuration exists leaves this callback; the pointer itself would lose
  // its protection once the temporary lookup, with its keep view, is destroyed.
  deps.has_web = [weak](const std::string& name, const veldcfg::ServiceName& svc, uint16_t port) {
    auto b = weak.lock();
    return b && b->webServerConfig(name, svc, port).web != nullptr;
  };
  deps.parsed = serveCerts;
  return deps;
}

serveTCPForwardDeps LocalBackend::serveTCPForwardDepsForConn() {
  serveTCPForwardDeps deps;
  deps.dial = serveDialDeps(logf, dialer, sys.SocketPath);
  // Without a network map or a valid self node the address list stays empty. The prefixes are
  // copied, so the deps do not depend on nm afterwards.
  if (auto nm = currentNode()->NetMap(); nm && nm->SelfNode.valid()) {
    for (const platform::net::Prefix& p : nm->SelfNode.get()->Addresses) deps.self_addresses.push_back(p);
  }
  // A plain pointer, so the mapper must outlive these deps.
  deps.mapper = &sys.ProxyMapper();
  deps.forwards = serveForwards;
  return deps;
}

LocalBackend::ConnHandler LocalBackend::tcpHandlerForServe(uint16_t dest_port, const AddrPort& src, bool devivi) {
  ipn::ServeConfigView sc;
  {
    // Only the view is copied under mu. It keeps the configuration that h points into alive for
    // the rest of this function, even if serveConfig is replaced meanwhile.
    backendLock lock(mu);
    sc = serveConfig;
  }
  if (!sc.valid()) return {};
  const ipn::TCPPortHandler* h = sc.get()->FindTCP(dest_port);
  if (!h) return {};
  serveHTTPContext sctx;
  sctx.SrcAddr = src;
  sctx.DestPort = dest_port;
  sctx.Devivi = devivi;
  return tcpHandlerForServeTCP(*h, dest_port, src, sctx, veldcfg::ServiceName());
}

LocalBackend::ConnHandler LocalBackend::tcpHandlerForServeTCP(const ipn::TCPPortHandler& h, uint16_t dest_port,
                                                              const AddrPort& src, const serveHTTPContext& sctx,
                                                              const veldcfg::ServiceName& svc) {
  // HTTP and HTTPS come before TCPForward, so a forward set on the same port handler is ignored. A
  // handler with none of the three gives the empty ConnHandler, the same answer as for a port that
  // is not configured.
  if (h.HTTPS || h.HTTP) {
    std::weak_ptr<LocalBackend> weak = weak_from_this();
    serveHTTPConnDeps deps;
    deps.logf = logf;
    // The web handler is looked up per request, so a connection that stays open follows later
    // changes of the serve configuration.
    deps.handler = [weak](platform::http::ResponseWriter& w, platform::http::Request& r) {
      if (auto b = weak.lock()) return b->serveWebHandler(w, r);
      platform::http::ErrorReply(w, "node is shutting down", platform::http::StatusServiceUnavailable);
    };
    // HTTPS wins when both are set.
    if (h.HTTPS) deps.tls = serveHTTPSConfig(dest_port, svc, serveTLSDepsForConn());
    // Once the backend is gone, f is dropped without being run.
    deps.spawn = [weak](platform::Task f) {
      if (auto b = weak.lock()) b->taskTracker.Spawn(std::move(f));
    };
    deps.servers = serveConns;
    return serveHTTPConnHandler(sctx, std::move(deps));
  }
  if (h.TCPForward.empty()) return {};
  serveTCPForwardDeps deps = serveTCPForwardDepsForConn();
  if (!h.TerminateTLS.empty()) deps.terminate_tls = serveTerminateTLSConfig(h.TerminateTLS, serveTLSDepsForConn());
  return serveTCPForwardHandler(h, dest_port, src, sctx, std::move(deps));
}

}  // namespace vd::ipnlocal
