// The sidecar's HTTP JSON API: seven routes on 127.0.0.1 over at most one
// embedded node.
//
// Every answer is HTTP 200 with one JSON object (keys sorted, one trailing
// newline) whose member "ok" tells success; failures are {"ok": false,
// "error": text}. Requests whose Host is not the loopback address or
// "localhost", or that come from a web page of another host (an http or https
// Origin that is not loopback, or the opaque Origin "null"), are refused with
// 403 before anything else (Guarded), their path included.
//
// The node pointer is guarded by one mutex: /login and /logout hold it for
// their whole run, every other route only copies the pointer.
#pragma once

#include <memory>
#include <string>

#include "platform/http/mux.h"
#include "platform/sync/mutex.h"
#include "sidecar/node.h"

namespace vd::sidecar_api {

inline constexpr std::string_view kVersion = "v2.3.7";

class API {
 public:
  // dir: the state directory of every node; factory builds their servers.
  explicit API(std::string dir, sidecar::ServerFactory factory = sidecar::NewEmbeddedServer);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Registers the seven routes. Serve them through Guarded.
  void Register(platform::http::ServeMux& mux);

  // Takes the node out of the pointer (waiting for a /login or /logout in
  // progress) and closes it; for the signal task. The close's failure, if
  // any.
  platform::Error CloseNode();

  void Health(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Status(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Login(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Logout(platform::http::ResponseWriter& w, platform::http::Request& r);
  void ExitNode(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Ping(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Lookup(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  std::shared_ptr<sidecar::Node> CurrentNode();

  const std::string dir_;
  const sidecar::ServerFactory factory_;
  platform::Mutex mu_;
  std::shared_ptr<sidecar::Node> node_ GUARDED_BY(mu_);
};

// Whether a request may be served: its Host (when present) is 127.0.0.1 or
// localhost, without a port or with a number for one, and its Origin (when
// present) is neither "null" nor an http or https origin of a host other than
// loopback. Otherwise the reason.
std::string RefusalReason(const platform::http::Request& r);

// The handler of the server: a request RefusalReason refuses is answered 403
// before next (the mux of the routes) sees it, so before its path is looked
// at or cleaned.
platform::http::Handler Guarded(platform::http::Handler next);

// The extent of the first JSON value of text (leading white space skipped),
// for decoding a body that may carry more after it; empty when text holds no
// complete value start.
std::string_view FirstJSONValue(std::string_view text);

}  // namespace vd::sidecar_api
