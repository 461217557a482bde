// The node wrapper: the sidecar's handle on one embedded node.
//
// It checks a login's settings, refuses to start a node that could never log
// in, builds and starts one embedded node server, and turns the node's
// local-API answers into the short Chinese-labelled summaries and errors of
// the sidecar's HTTP API. The server's user-facing log lines are kept in
// memory with the auth key masked.
//
// A Node is new (no server), then started, then closed; a closed node never
// starts again. All methods are thread-safe. mu serialises Start,
// SetExitNode and Close (Start holds it across the whole Up); Status, Ping,
// Logout and LookupIP hold it only to fetch the server, so they run in
// parallel. logf never takes mu. A call that uses the server after
// unlocking holds its own copy of the owning pointer, so a Close meanwhile
// never frees what the call still uses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/sync/mutex.h"
#include "sidecar/server.h"

namespace vd::sidecar {

// "Veldrosin 节点还没启动"
extern const Error ErrNotStarted;
// "Veldrosin 还没连上：请先登录并等状态变成已连接"
extern const Error ErrNotConnected;

inline constexpr std::string_view kDefaultHostname = "plov-windows";
inline constexpr std::string_view kStateFileName = "veldrosind.state";

// A node's settings, copied into the node by New.
struct Config {
  std::string Dir;       // empty: EffectiveDir's default
  std::string Hostname;  // empty: "plov-windows"
  std::string AuthKey;   // may be empty when the directory holds a login
  std::string ControlURL;
  bool Ephemeral = false;
  bool AcceptRoutes = false;       // carried only
  bool AdvertiseExitNode = false;  // carried only
  std::string ExitNode;            // chosen right after the start
  bool ExitNodeAllowLAN = false;

  Error Validate() const;
  // Dir, or the user's configuration directory joined with "Plov" and
  // "veldrosin" ("." in place of a directory the system does not report).
  std::string EffectiveDir() const;
};

// One peer of a status summary.
struct Peer {
  std::string ID;
  std::string Name;
  std::string DNSName;
  std::string IP;
  bool Online = false;
  bool IsExitNode = false;
  VD_JSON_RECORD(Peer, (ID), (Name), (DNSName), (IP), (Online), (IsExitNode))
};

// The status summary. Peers is nil when the node has no peers.
struct NodeStatus {
  bool Connected = false;
  std::string State;
  std::string BackendState;
  std::string IP;
  std::string Hostname;
  std::string Veldnet;
  std::string DNSSuffix;
  std::string ExitNode;
  bool ExitNodeOnline = false;
  platform::json::List<Peer> Peers;
  std::string AuthURL;
  std::string Error;
};

// The summary of a status record (pure; Status uses it).
NodeStatus FromIPNStatus(const ipnstate::Status& st);

// Whether dir holds a stored login: a state file whose current profile's
// preferences carry a node key.
bool HasStoredLogin(const std::string& dir);

class Node {
 public:
  // factory builds the embedded server at Start (NewEmbeddedServer unless a
  // caller supplies another).
  explicit Node(Config cfg, ServerFactory factory = NewEmbeddedServer);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Error Start(const Context& ctx);
  NodeStatus Status(const Context& ctx);
  // An empty target clears the exit node.
  Error SetExitNode(const Context& ctx, std::string_view target, bool allow_lan);
  Result<double> Ping(const Context& ctx, std::string_view target);
  Result<std::vector<Addr>> LookupIP(const Context& ctx, std::string_view host);
  Error Logout(const Context& ctx);
  Error Close();

  // The user-facing log function handed to the server.
  logger::Logf UserLogf();
  // The user-facing log buffer (auth key masked).
  std::string Logs() const;

  const Config& config() const { return cfg_; }

 private:
  void Logf(std::string_view line);
  // The started server, copied under mu_.
  Result<std::shared_ptr<NodeServer>> StartedServer();
  // The same, once its one-time initialisation has succeeded: for the calls
  // that go through its local-API client.
  Result<std::shared_ptr<NodeServer>> ClientServer();
  Error SetExitNodeLocked(const Context& ctx, std::string_view target, bool allow_lan) REQUIRES(mu_);

  const Config cfg_;
  const ServerFactory factory_;

  platform::Mutex mu_;
  std::shared_ptr<NodeServer> srv_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;

  mutable platform::Mutex log_mu_;
  std::string logs_ GUARDED_BY(log_mu_);
};

// New of the wrapper: a new node, neither started nor closed.
std::shared_ptr<Node> New(Config cfg, ServerFactory factory = NewEmbeddedServer);

}  // namespace vd::sidecar
