// The sidecar's HTTP JSON API: seven routes on 127.0.0.1 over at most one
// embedded node.
//
// Every answer is HTTP 200 with one JSON object (keys sorted, one trailing
// newline) whose member "ok" tells success; failures are {"ok": false,
// "error": text}. Requests whose Host is not the loopback address or
// "localhost", or that come from a web page of another host (an http or https
// Origin that is not loopback, the opaque Origin "null", or a browser's
// Sec-Fetch-Site "cross-site", which an image or a link sends without an
// Origin), are refused with 403 before anything else (Guarded), their path
// included.
//
// The node pointers are guarded by one mutex that no route holds across a
// call to a node, so /status always answers at once. A /login builds its
// node under the mutex and waits for it to run outside; meanwhile /status
// reports that node, a second /login fails at once, and /logout cancels the
// wait. /logout takes the node out of the pointer and logs it out and closes
// it outside the mutex; a /login arriving meanwhile waits until that node is
// closed, so two nodes never share the state directory.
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

  // Takes the node out of the pointer (cancelling a /login that waits) and
  // closes it, and waits for a /logout's close in progress; for the signal
  // task. The close's failure, if any.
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
  // Ends the closing of nodes taken out of the pointers (counted in
  // closing_).
  void DoneClosing() EXCLUDES(mu_);

  const std::string dir_;
  const sidecar::ServerFactory factory_;
  platform::Mutex mu_;
  // The node the routes use: set by a /login whose start succeeded.
  std::shared_ptr<sidecar::Node> node_ GUARDED_BY(mu_);
  // The node of a /login that waits for it to run.
  std::shared_ptr<sidecar::Node> starting_ GUARDED_BY(mu_);
  // Nodes taken out of the pointers that are still being closed; closed_
  // is signalled when the count drops.
  int closing_ GUARDED_BY(mu_) = 0;
  platform::CondVar closed_;
};

// Whether a request may be served: its Host (when present) is 127.0.0.1 or
// localhost, without a port or with a number for one, its Origin (when
// present) is neither "null" nor an http or https origin of a host other than
// loopback, and no Sec-Fetch-Site says "cross-site". Otherwise the reason.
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
