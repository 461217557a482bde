// The local API: the HTTP API through which front ends drive the node
// backend. Handler is the one request handler of a node; the embedded node
// server builds it once and serves it over its in-memory listener.
//
// Every request passes the caller checks (backend present, no browser
// headers, host, password) and then the route table, which maps the path
// after "/localapi/v0/" to a route function. Each route tests its own
// permission flag and method and writes its whole reply.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipn/ipnauth/ipnauth.h"
#include "platform/error/error.h"
#include "platform/http/server.h"
#include "types/logger/logger.h"
#include "types/logid/logid.h"
#include "platform/json/value.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/types.h"
#include "vdtime/clock.h"

namespace vd::ipnlocal {
class LocalBackend;
}

namespace vd::localapi {

namespace http = platform::http;

// The host name the local API client sends (its base address without the port).
inline constexpr std::string_view kLocalAPIHost = "local-veldrosind.sock";

struct Handler;

// Published on the node's bus when a caller asks the process to shut down
// and the policy allows it.
struct Shutdown {};

// One route: writes its whole reply.
using LocalAPIHandler = std::function<void(Handler& h, http::ResponseWriter& w, http::Request& r)>;

// One node's local API. A plain record that the embedder fills; nothing
// changes it afterwards, so requests read it without a lock.
struct Handler {
  // When non-empty, every request must carry it as its basic-auth password.
  std::string RequiredPassword;
  // The caller may read state.
  bool PermitRead = false;
  // The caller may change state or see internals.
  bool PermitWrite = false;
  // The caller may fetch certificates without write permission.
  bool PermitCert = false;
  // Who the caller is, for the backend operations that act for a user.
  const ipnauth::Actor* Actor = &ipnauth::Unrestricted();

  std::shared_ptr<ipnlocal::LocalBackend> b;
  logger::Logf logf;
  logid::PublicID backendLogID;
  std::shared_ptr<const vdtime::Clock> clock;
  std::shared_ptr<eventbus::Bus> eventBus;

  ipnlocal::LocalBackend* LocalBackend() const { return b.get(); }

  // The HTTP entry point.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // Whether a request's Host is one this API answers.
  bool validHost(std::string_view host) const;
  // An http::Handler calling ServeHTTP; the Handler must outlive it.
  http::Handler AsHTTPHandler() {
    return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
  }
};

// A route found by path: its function and the label it is logged under.
struct Route {
  const LocalAPIHandler* fn = nullptr;
  std::string label;
};

// The route for a decoded path, or nullopt.
std::optional<Route> handlerForPath(std::string_view path);

// Adds a route to the process-wide table; for start-up only, before any
// request is served. A name registered twice stops the process.
void Register(std::string name, LocalAPIHandler fn);

// Whether a name is in the table (for tests of the table).
bool Registered(std::string_view name);

// How "debug-bus-events" writes the events of a type: their JSON. Events
// of a type without an encoder are written as an error record naming the
// type. For start-up; a later registration of a type replaces the earlier.
void registerDebugEventEncoder(eventbus::TypeId t,
                               std::function<platform::json::Value(const eventbus::AnyEvent&)> enc);
// Events of T are written as T's JSON.
template <class T>
void RegisterDebugEventJSON();

// ---- Reply formats shared by all routes.

// Plain text: the code, then text and a newline.
void Error(http::ResponseWriter& w, std::string_view text, int code);
// 500 with {"error": text}.
void WriteErrorJSON(http::ResponseWriter& w, const platform::Error& err);
// 200 (unless a status was written) with the JSON of v and a newline;
// indented with one tab per level when asked.
template <class T>
void WriteJSON(http::ResponseWriter& w, const T& v, bool indent = false);

// ---- Request values.

// A boolean request value: 1, t, T, TRUE, true, True and their false
// counterparts; anything else is nullopt.
std::optional<bool> ParseBool(std::string_view s);
// The request's form values: those of a URL-encoded POST, PUT or PATCH body
// first, then the URL query's, so Get gives the form value of a name. Reads
// the body; call once per request.
http::Values Form(http::Request& r);

}  // namespace vd::localapi

#include "ipn/localapi/localapi_inl.h"
