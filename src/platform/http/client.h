// HTTP/1.1 client: a Transport that keeps connections per host, and a Client
// that adds a time-out.
//
//   Client c;
//   auto req = NewRequest("GET", "http://127.0.0.1:8080/status");
//   Result<Response> resp = c.Do(ctx, *req);
//   ReadAll(*resp->body); resp->body->Close();   // the connection goes back to the pool
//
// Any Conn can carry the requests: set dial to reach a host through another
// transport. https URLs run TLS over the dialled connection. Proxies come
// from the proxy function (ProxyFromEnvironment reads HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY); https goes through a proxy with CONNECT.
// Every request takes a Context: cancelling it (or its deadline) aborts the
// dial, the exchange and the body read, closing the connection.
//
// Transport and Client are safe for concurrent use once configured.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/request.h"
#include "platform/net/conn.h"
#include "platform/net/proxy.h"
#include "platform/sync/mutex.h"
#include "platform/tls/tls.h"

namespace vd::platform::http {

namespace wire {
struct BodyFraming;
}

// Dials network ("tcp") and address ("host:port").
using DialFunc = std::function<Result<std::unique_ptr<net::Conn>>(const Context& ctx, const std::string& network,
                                                                  const std::string& addr)>;
// The proxy for a request, or nullopt for a direct connection.
using ProxyFunc = std::function<Result<std::optional<URL>>(const Request& req)>;

// Proxy settings as the environment gives them.
struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  // HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy (the
  // upper-case form first); HTTP_PROXY is ignored when REQUEST_METHOD is set.
  static ProxyConfig FromEnvironment();
  // The same rules over another source of variables (empty: unset).
  static ProxyConfig FromLookup(const std::function<std::string(std::string_view name)>& getenv);
  // The proxy for a URL: none for loopback hosts or ones NO_PROXY matches
  // ("*", a domain and its subdomains, ".domain", an IP, a CIDR, each with
  // an optional ":port"). A proxy given without a scheme is "http://".
  Result<std::optional<URL>> ProxyFor(const URL& u) const;
};

// A ProxyConfig parsed once, so that a lookup parses no URL and no list.
// Immutable; safe to share.
class ParsedProxyConfig {
 public:
  ParsedProxyConfig() = default;
  explicit ParsedProxyConfig(const ProxyConfig& c);
  // As ProxyConfig::ProxyFor; null for a direct connection. The proxy lives
  // as long as this.
  Result<const URL*> ProxyFor(const URL& u) const;

 private:
  struct Proxy {
    bool set = false;     // configured
    std::optional<URL> url;  // parsed
    Error err;            // or why it does not parse
  };
  Proxy http_, https_;
  net::NoProxyList no_proxy_;
};

// The proxy function reading the environment on each call.
Result<std::optional<URL>> ProxyFromEnvironment(const Request& req);

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Set before use.
  DialFunc dial;    // default: TCP, bounded by the context's deadline
  // When set, https without a proxy asks it for a connection whose TLS
  // handshake has run and whose peer the caller has checked; dial and
  // tls_config are not used for it.
  DialFunc dial_tls;
  ProxyFunc proxy;  // default: none (direct)
  // Asked before each CONNECT to a proxy for extra header lines of the
  // CONNECT request (an error fails the dial). A Proxy-Authorization from
  // the proxy URL's user information replaces one given here.
  std::function<Result<Header>(const Context& ctx, const URL& proxy, const std::string& target)>
      get_proxy_connect_header;
  // Told of each CONNECT answer before its status is checked (an error fails
  // the dial): the CONNECT request as sent, and the answer's head.
  std::function<Error(const Context& ctx, const URL& proxy, const Request& connect, const Response& answer)>
      on_proxy_connect_response;
  // The TLS settings for https (server_name is set per request when empty).
  tls::Config tls_config;
  Duration tls_handshake_timeout = 10 * Second;
  // Time allowed for the response head after the request was written; zero: none.
  Duration response_header_timeout;
  // How long an idle connection stays in the pool.
  Duration idle_conn_timeout = 90 * Second;
  int max_idle_conns_per_host = 2;
  // Idle connections kept across all hosts; zero: no limit beyond the
  // per-host one. A connection that would go past it is closed.
  int max_idle_conns = 0;
  bool disable_keep_alives = false;

  // One exchange. The response's body must be closed.
  Result<Response> RoundTrip(const Context& ctx, Request& req);
  void CloseIdleConnections();
  // Connections now idle in the pool (for tests and metrics).
  size_t IdleCount();

  struct PersistConn;

 private:
  Result<std::shared_ptr<PersistConn>> GetConn(const Context& ctx, const Request& req, const std::string& key,
                                               const std::optional<URL>& proxy, bool* reused);
  Result<std::shared_ptr<PersistConn>> DialConn(const Context& ctx, const Request& req,
                                                const std::optional<URL>& proxy);
  // Writes head and req's body on pc, the body on a thread of its own while
  // the answer is read (the exchange takes the body over).
  Result<Response> Exchange(const Context& ctx, Request& req, const std::string& head,
                            const wire::BodyFraming& framing, bool want_close, std::shared_ptr<PersistConn> pc,
                            bool* retryable);
  void PutIdle(std::shared_ptr<PersistConn> pc);

  Mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<PersistConn>>> idle_ GUARDED_BY(mu_);
};

// The process's shared transport.
Transport& DefaultTransport();

class Client {
 public:
  // Uses transport (DefaultTransport() when null); the transport must outlive
  // the client.
  explicit Client(Transport* transport = nullptr) : transport_(transport) {}
  // Limit on a whole exchange, body included; zero: none.
  Duration timeout;

  Result<Response> Do(const Context& ctx, Request& req);
  Result<Response> Get(const Context& ctx, std::string_view url);
  Result<Response> Post(const Context& ctx, std::string_view url, std::string_view content_type, std::string body);

 private:
  Transport* transport_;
};

// One exchange as a client performs it: a Client's Do, or any other
// transport's (such as the control channel's) that callers are handed.
using DoFunc = std::function<Result<Response>(const Context& ctx, Request& req)>;

}  // namespace vd::platform::http
