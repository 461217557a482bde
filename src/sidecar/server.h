// What the node wrapper needs of the embedded node server and of that
// server's local-API client.
//
// The wrapper reaches its node only through these two interfaces: status,
// the exit-node preference edit, ping and logout through the local-API client
// (which talks HTTP over the in-process listener), name lookups through the
// server itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/health.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/prefs.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"
#include "types/logger/logger.h"

namespace vd::sidecar {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::net::Addr;
using platform::net::Prefix;

// The local-API client of a started server. Thread-safe.
class LocalClient {
 public:
  virtual ~LocalClient() = default;
  // GET "/localapi/v0/status".
  virtual Result<ipnstate::Status> Status(const Context& ctx) = 0;
  // A masked preference edit.
  virtual Error EditPrefs(const Context& ctx, const ipn::MaskedPrefs& edit) = 0;
  // A ping of the given type ("disco") and payload size.
  virtual Result<ipnstate::PingResult> PingWithOpts(const Context& ctx, const Addr& ip, std::string_view type, int size) = 0;
  // A request without a response body that must answer want_status.
  virtual Error Send(const Context& ctx, std::string_view method, std::string_view path, int want_status) = 0;
};

// What the backend knows now of why its node does not run, or has lost
// touch with its control server.
struct BackendHealth {
  std::string BackendState;  // the backend state's name; empty without a backend
  // The health tracker's warnings as soon as they are raised, before a front
  // end would show them (health::Tracker::RaisedState).
  health::State Raised;
  // The node has a network map, and it names no relay region: such a node
  // runs only once a peer has answered it on a direct path.
  bool NoRelayRegions = false;
};

// The embedded node server. Thread-safe.
class NodeServer {
 public:
  virtual ~NodeServer() = default;
  // The result of the server's one-time initialisation.
  virtual Error Start() = 0;
  // Builds and starts the node and waits until it runs (or ctx ends).
  virtual Error Up(const Context& ctx) = 0;
  // A second Close returns the server's already-closed error.
  virtual Error Close() = 0;
  // Valid as long as the server lives.
  virtual LocalClient& LocalAPIClient() = 0;
  virtual Result<std::vector<Addr>> LookupIP(const Context& ctx, std::string_view network, std::string_view host) = 0;
  // Reads the backend directly, never waiting on the network; all empty
  // when the one-time initialisation failed. Only after Start has been
  // called: it asks Start for that initialisation's result.
  virtual BackendHealth Health() = 0;
};

// The fields the wrapper sets on a new server; nothing else is set.
struct ServerOptions {
  std::string Dir;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  bool Ephemeral = false;
  logger::Logf UserLogf;
  logger::Logf Logf;
};

using ServerFactory = std::function<Result<std::shared_ptr<NodeServer>>(const ServerOptions&)>;

// The factory of this build: the embedded node server, unstarted.
Result<std::shared_ptr<NodeServer>> NewEmbeddedServer(const ServerOptions& opts);

}  // namespace vd::sidecar
