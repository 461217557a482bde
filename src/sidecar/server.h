// What the node wrapper needs of the embedded node server and of that
// server's local-API client.
//
// The wrapper reaches its node only through these two interfaces: status,
// the exit-node preference edit, ping and logout through the local-API client
// (which talks HTTP over the in-process listener), name lookups through the
// server itself. The records here carry exactly the members of the local
// API's status, preference-edit and ping records that the wrapper reads or
// writes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One peer of the status record.
struct PeerRecord {
  std::string ID;  // stable node ID
  std::string HostName;
  std::string DNSName;  // fully qualified, usually with a trailing dot
  std::vector<Addr> VeldrosinIPs;
  bool Online = false;
  bool ExitNode = false;  // the node's current exit node
};

struct VeldnetRecord {
  std::string Name;
  std::string VeldDNSSuffix;
};

struct ExitNodeRecord {
  bool Online = false;
  std::vector<Prefix> VeldrosinIPs;
};

// The status record of the local API ("/localapi/v0/status").
struct StatusRecord {
  std::string BackendState;  // "NoState", "Running", ...
  std::string AuthURL;
  std::vector<Addr> VeldrosinIPs;  // the node's own addresses
  std::optional<std::string> SelfHostName;  // HostName of Self, when Self is present
  std::optional<VeldnetRecord> CurrentVeldnet;
  std::optional<ExitNodeRecord> ExitNodeStatus;
  // The peer map's entries, in the map's (unspecified) order.
  std::vector<PeerRecord> Peers;
};

// A masked preference edit of the exit-node members: a member is changed
// only when its *Set flag is true. An invalid ExitNodeIP means none.
struct ExitNodeEdit {
  std::string ExitNodeID;
  Addr ExitNodeIP;
  bool ExitNodeAllowLANAccess = false;
  bool ExitNodeIDSet = false;
  bool ExitNodeIPSet = false;
  bool ExitNodeAllowLANAccessSet = false;
};

struct PingResult {
  double LatencySeconds = 0;
  std::string Err;  // the ping's own failure, empty on success
};

// The local-API client of a started server. Thread-safe.
class LocalClient {
 public:
  virtual ~LocalClient() = default;
  virtual Result<StatusRecord> Status(const Context& ctx) = 0;
  virtual Error EditPrefs(const Context& ctx, const ExitNodeEdit& edit) = 0;
  // A ping of the given type ("disco") and payload size.
  virtual Result<PingResult> PingWithOpts(const Context& ctx, const Addr& ip, std::string_view type, int size) = 0;
  // A request without a response body that must answer want_status.
  virtual Error Send(const Context& ctx, std::string_view method, std::string_view path, int want_status) = 0;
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

// The factory of this build. The embedded node server is not built into the
// program yet, so it fails, naming what is missing.
Result<std::shared_ptr<NodeServer>> NewEmbeddedServer(const ServerOptions& opts);

}  // namespace vd::sidecar
