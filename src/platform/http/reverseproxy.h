// A reverse proxy: forwards each request it serves to a backend and streams
// the backend's answer back.
//
//   ReverseProxy p;
//   p.rewrite = [&](ProxyRequest& pr) { pr.out.url.scheme = "http"; pr.out.url.host = "127.0.0.1:3000"; return Error(); };
//   p.round_trip = [&](const Context& ctx, Request& req) { return transport.RoundTrip(ctx, req); };
//   server.handler = [&](ResponseWriter& w, Request& r) { p.ServeHTTP(w, r); };
//
// Before rewrite runs, the outbound request is a copy of the inbound one
// without hop-by-hop headers (Connection and the headers it names,
// Keep-Alive, Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, Te,
// Trailer, Transfer-Encoding, Upgrade) and without any Forwarded,
// X-Forwarded-For, X-Forwarded-Host or X-Forwarded-Proto a client sent; its
// body reads the inbound body as it arrives. A protocol upgrade (Connection:
// Upgrade with Upgrade) is kept; when the backend answers 101 with the same
// protocol, the client's and the backend's connections are joined and bytes
// flow both ways until either side ends. The answer's body is flushed to
// the client as it comes. A backend that cannot be reached or fails is
// answered 502, logged as "http: proxy error: <error>".
//
// ServeHTTP is safe for concurrent use once the fields are set.
#pragma once

#include <functional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/request.h"
#include "platform/http/server.h"

namespace vd::platform::http {

// The inbound request and the outbound one being prepared from it.
struct ProxyRequest {
  const Request& in;
  Request& out;
};

class ReverseProxy {
 public:
  // Points out at the backend and sets what else it needs. An error is
  // answered 500 with its text, and the request is not forwarded.
  std::function<Error(ProxyRequest& pr)> rewrite;
  // The exchange with the backend; the response's body is closed by the
  // proxy.
  std::function<Result<Response>(const Context& ctx, Request& req)> round_trip;
  // Receives the proxy's error lines (default: standard error).
  std::function<void(const std::string&)> error_log;

  void ServeHTTP(ResponseWriter& w, Request& r) const;
};

// Removes the hop-by-hop headers from h (see above).
void RemoveHopByHopHeaders(Header& h);

}  // namespace vd::platform::http
