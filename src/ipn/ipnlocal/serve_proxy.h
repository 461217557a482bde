// The serve configuration's reverse proxies: a backend text expanded to a
// target, the proxy that forwards to it through the node's dialer, and the
// headers that tell the backend who asked (never taken from the client).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipn/ipnlocal/serve_http.h"
#include "platform/http/client.h"
#include "platform/http/reverseproxy.h"
#include "platform/http/url.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "veldcfg/capmap.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/node.h"

namespace vd::platform::http2 {
class ClientConn;
}
namespace vd::vddial {
class Dialer;
}

namespace vd::ipnlocal {

// What a proxy needs from the backend; filled by
// LocalBackend::setServeProxyHandlersLocked.
struct serveProxyDeps {
  logger::Logf logf;
  // The node's system dialer (network, "host:port").
  platform::http::DialFunc system_dial;
  // The local API's socket path in the registry; empty when the local API
  // has no file-system socket (then nothing is refused as that socket).
  std::string socket_path;
  // The peer at an address: its node and user, found or not.
  std::function<std::tuple<veldcfg::NodeView, veldcfg::UserProfile, bool>(const platform::net::AddrPort&)> who_is;
  std::function<veldcfg::PeerCapMap(const platform::net::Addr&)> peer_caps;
};

// The dialing part of the deps: logf, dials through dialer's system dial
// (the host's network, never the veldnet) and the local API's socket path.
// The proxies and the TCP forwards dial alike.
serveProxyDeps serveDialDeps(logger::Logf logf, std::shared_ptr<vddial::Dialer> dialer, std::string socket_path);

// The target and whether TLS is unchecked ("https+insecure://").
std::pair<std::string, bool> expandProxyArg(std::string_view backend);

// RFC 2047 "Q" encoded words in utf-8 for text that needs them, the text
// itself when it is printable ASCII, and "" for text that is not UTF-8.
std::string encVeldrosinHeaderValue(std::string_view v);

// Removes every header whose name, with '_' read as '-', is one of names
// (ignoring case).
void delHeaderVariants(platform::http::Header& h, const std::vector<std::string>& names);

// X-Forwarded-Host, X-Forwarded-Proto (TLS only) and X-Forwarded-For from
// the serve context's client address.
void addProxyForwardedHeaders(platform::http::ProxyRequest& pr);
// The identity headers of the requesting peer's user (none for a tagged
// node, "Veldrosin-Devivi-Request: ?1" alone through public ingress).
void addVeldrosinIdentityHeaders(platform::http::ProxyRequest& pr, const serveProxyDeps& deps);
// The accepted capabilities the peer holds, as JSON; an error when they
// cannot be encoded.
platform::Error addAppCapabilitiesHeader(platform::http::ProxyRequest& pr, const serveProxyDeps& deps);

// Whether path names the local API's socket.
bool isVeldrosindSocket(const std::string& socket_path, const std::string& path);

extern const platform::Error errVeldrosindSocket;  // "cannot proxy to veldrosind socket"

class reverseProxy final : public serveProxy {
 public:
  reverseProxy(serveProxyDeps deps, std::string backend, platform::http::URL url, bool insecure,
               std::string socket_path);
  ~reverseProxy() override;
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override;
  void close() override;

  const std::string& backend() const { return backend_; }
  // Whether a request would go over plaintext HTTP/2 (gRPC to an "http://"
  // backend or a socket).
  bool shouldProxyViaH2C(const platform::http::Request& r) const;

 private:
  std::shared_ptr<platform::http::Transport> getTransport() EXCLUDES(transport_mu_);
  // One exchange over plaintext HTTP/2: the shared connection while it takes
  // new requests, else a new one.
  platform::Result<platform::http::Response> h2cRoundTrip(const platform::Context& ctx, platform::http::Request& req)
      EXCLUDES(transport_mu_);
  platform::Error rewrite(platform::http::ProxyRequest& pr);
  platform::Result<std::unique_ptr<platform::net::Conn>> dial(const platform::Context& ctx, const std::string& network,
                                                              const std::string& addr);

  const serveProxyDeps deps_;
  const std::string backend_;
  const platform::http::URL url_;
  const bool insecure_;
  const std::string socket_path_;
  std::atomic<bool> closed_{false};
  platform::Mutex transport_mu_;
  // Made by the first request that needs it, so that a configuration with
  // many proxies costs nothing until traffic flows.
  std::shared_ptr<platform::http::Transport> transport_ GUARDED_BY(transport_mu_);
  std::shared_ptr<platform::http2::ClientConn> h2c_ GUARDED_BY(transport_mu_);
  platform::http::ReverseProxy proxy_;
  platform::http::ReverseProxy h2c_proxy_;
};

// Builds the proxy for a backend text, or fails: "empty unix socket path",
// "cannot proxy to veldrosind socket", "invalid url <target>: <why>".
platform::Result<std::shared_ptr<reverseProxy>> proxyHandlerForBackend(const std::string& backend,
                                                                       const serveProxyDeps& deps);

// Dials the Unix socket at path, refusing the local API's own socket before
// and after the dial.
platform::Result<std::unique_ptr<platform::net::Conn>> dialServeUnixSocket(const platform::Context& ctx,
                                                                           const std::string& path,
                                                                           const serveProxyDeps& deps);

}  // namespace vd::ipnlocal
