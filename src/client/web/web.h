// The web management server: an HTTP handler inside the node that serves the
// browser interface and a small JSON API under "/api/". Everything it reads
// or changes goes through the node's local API client; it never touches the
// backend.
//
//   auto srv = web::NewServer({.Mode = web::kManageServerMode, .LocalClient = lc,
//                              .NewAuthURL = ..., .WaitAuthURL = ...});
//   if (!srv) return srv.error();
//   http_server.handler = [s = *srv](auto& w, auto& r) { s->ServeHTTP(w, r); };
//   ...
//   (*srv)->Shutdown();
//
// Modes: "manage" (the backend's: host check, security headers, browser
// sessions confirmed at the control plane), "login" and "readonly" (a node
// not yet logged in; no sessions, authorization by a NAS platform's own
// login when the host is one).
//
// ServeHTTP is called from many threads at once. The configuration is fixed
// at construction; the only mutable state is the browser-session table,
// which has its own lock. Shutdown is called once, by the owner, after which
// it stops routing requests here.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/local/local.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/time/time.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "veldcfg/aux.h"
#include "veldcfg/ids.h"

namespace vd::web {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Time;
namespace http = platform::http;

using ServerMode = std::string;
inline constexpr std::string_view kManageServerMode = "manage";
inline constexpr std::string_view kLoginServerMode = "login";
inline constexpr std::string_view kReadOnlyServerMode = "readonly";

// The port browsers reach the server on at a node's own addresses.
inline constexpr uint16_t kListenPort = 5252;

using NewAuthURLFunc = std::function<Result<veldcfg::WebClientAuthResponse>(const Context&, veldcfg::NodeID src)>;
using WaitAuthURLFunc = std::function<Result<veldcfg::WebClientAuthResponse>(const Context&, const std::string& auth_id,
                                                                             veldcfg::NodeID src)>;

struct ServerOpts {
  ServerMode Mode{};
  // Runs as a CGI program behind another web server; with PathPrefix, every
  // request must lie under the prefix.
  bool CGIMode = false;
  std::string PathPrefix{};
  // The only way to the node; null: a client of the daemon's socket.
  std::shared_ptr<local::Client> LocalClient{};
  // Null: the system clock.
  std::function<Time()> TimeNow{};
  // Null: the process's logger.
  std::function<void(const std::string&)> Logf{};
  // Null: the process's policy client.
  const syspolicy::policyclient::Client* PolicyClient = nullptr;
  // Start and wait for the control plane's check of a new browser session;
  // both required in mode "manage".
  NewAuthURLFunc NewAuthURL{};
  WaitAuthURLFunc WaitAuthURL{};
  // The host the request-forgery check expects in Origin instead of Host.
  std::string OriginOverride{};

  // Host facts, in place of the platform's own (for hosts this program does
  // not otherwise run on, and for tests).
  // The host distribution ("qnap", "synology", ...); empty: the platform's.
  std::string Distro{};
  // The NAS platform's authentication program; empty: its usual path.
  std::string SynologyAuthProgram{};
  // Whether the user is in the group; null: the system's group database.
  std::function<Result<bool>(std::string_view group, std::string_view user)> IsMemberOfGroup{};
  // Where the QNAP login check is sent; null: the process's HTTP transport
  // (its TLS side accepts the NAS service's own certificate).
  std::function<Result<http::Response>(const Context&, http::Request&)> QNAPRoundTrip{};
  // Fills a new session ID's random bytes; null: the system's source.
  std::function<void(std::span<uint8_t>)> RandRead{};
};

class Server;

// The server, or "must specify a Mode", "invalid Mode provided", "must
// provide a NewAuthURL implementation", "must provide WaitAuthURL
// implementation".
Result<std::shared_ptr<Server>> NewServer(ServerOpts opts);

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // Logs, and stops the development server when one runs.
  void Shutdown();

  const ServerMode& mode() const { return mode_; }
  const std::string& pathPrefix() const { return pathPrefix_; }

  struct Impl;

 private:
  friend Result<std::shared_ptr<Server>> NewServer(ServerOpts opts);
  explicit Server(std::unique_ptr<Impl> impl);

  const ServerMode mode_;
  const std::string pathPrefix_;
  std::unique_ptr<Impl> impl_;
};

// The path prefix as the server stores it: "/" and the cleaned prefix with
// its leading slashes and backslashes removed ("web/" and "/web//" give
// "/web", "/" stays "/"); empty stays empty.
std::string NormalizePathPrefix(std::string_view prefix);

}  // namespace vd::web
