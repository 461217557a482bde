// HTTP requests and responses, as the client sends and the server receives
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/body.h"
#include "platform/http/header.h"
#include "platform/http/url.h"
#include "platform/net/conn.h"

namespace vd::platform::http {

struct Request {
  std::string method = "GET";
  URL url;
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  // Client: may be null (no body). Server: never null; the server closes it.
  std::unique_ptr<Body> body;
  // The body's length; -1 when unknown (sent chunked). Client: 0 with a body
  // means unknown too.
  int64_t content_length = 0;
  // Client: close the connection after this exchange. Server: the client asked to.
  bool close = false;
  // The host to send or that was sent (Host header or URL).
  std::string host;
  // Server: the peer's address and the target as received.
  std::string remote_addr;
  std::string request_uri;

  // Server: the request's context, cancelled once the handler has returned.
  // The client ignores it (Do takes the Context).
  Context ctx;

  // Convenience for the common case.
  std::string FormValue(std::string_view key) const { return url.Query().Get(key); }
};

// A request for method and URL; the body may be null. A body whose length is
// known (Body::Len) is sent with Content-Length, any other chunked.
Result<Request> NewRequest(std::string method, std::string_view url, std::unique_ptr<Body> body = nullptr);

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  // Never null; empty for a HEAD request or a status without a body. Closing
  // it before its end closes the connection (it cannot be reused).
  std::unique_ptr<Body> body;
  int64_t content_length = -1;  // -1 unknown
  bool chunked = false;
  bool close = false;
  // For status 101: the connection, taken out of the client. Reading it
  // first yields the bytes that arrived after the response head.
  std::unique_ptr<net::Conn> upgraded;
};

}  // namespace vd::platform::http
