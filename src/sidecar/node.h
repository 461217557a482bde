// The node wrapper: the sidecar's handle on one embedded node.
//
// It checks a login's settings, refuses to start a node that could never log
// in, builds and starts one embedded node server, and turns the node's
// local-API answers into the short Chinese-labelled summaries and errors of
// the sidecar's HTTP API. The server's user-facing log lines are kept in
// memory with the auth key masked.
//
// A Node is new (no server), then starting (its server waits to run), then
// started, then closed; a closed node never starts again. All methods are
// thread-safe, and none holds mu across a call to the server: Start builds
// the server under mu and waits for it to run outside, so Status answers
// while the wait lasts (from the starting node's local API once its one-time
// initialisation is done), a second Start fails at once with ErrStarting,
// and Close cancels the wait. edit_mu serialises exit-node edits (the one a
// Start makes and SetExitNode). logf never takes either mutex. A call that
// uses the server after unlocking holds its own copy of the owning pointer,
// so a Close meanwhile never frees what the call still uses.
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
// "Veldrosin 正在登录：请等这次登录结束，或先登出" (a Start while one waits)
extern const Error ErrStarting;
// "Veldrosin 登录已取消" (a Start whose wait a Close ended)
extern const Error ErrStartCancelled;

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

  // Builds the server and waits until it runs or ctx ends. Fails at once
  // with ErrStarting while another Start waits, and with ErrStartCancelled
  // when a Close ends the wait.
  Error Start(const Context& ctx);
  // While a Start waits: "启动中" until the server's initialisation is done,
  // then the starting node's own summary (its login URL included; a backend
  // without a state yet is "启动中" too).
  NodeStatus Status(const Context& ctx);
  // An empty target clears the exit node.
  Error SetExitNode(const Context& ctx, std::string_view target, bool allow_lan);
  Result<double> Ping(const Context& ctx, std::string_view target);
  Result<std::vector<Addr>> LookupIP(const Context& ctx, std::string_view host);
  Error Logout(const Context& ctx);
  // Ends a Start's wait (and waits for that Start to leave the server),
  // then closes the server.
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
  Error SetExitNodeOn(NodeServer& srv, const Context& ctx, std::string_view target, bool allow_lan)
      REQUIRES(edit_mu_);

  const Config cfg_;
  const ServerFactory factory_;

  // Lock order: edit_mu_ before mu_.
  platform::Mutex edit_mu_;
  platform::Mutex mu_;
  std::shared_ptr<NodeServer> srv_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // A Start waits for srv_ to run; cancel_start_ ends that wait, and
  // start_done_ is signalled when the Start no longer uses the server.
  bool starting_ GUARDED_BY(mu_) = false;
  // The starting server's one-time initialisation is done: its local API
  // answers without waiting for the build.
  bool initialised_ GUARDED_BY(mu_) = false;
  platform::CancelFunc cancel_start_ GUARDED_BY(mu_);
  platform::CondVar start_done_;

  mutable platform::Mutex log_mu_;
  std::string logs_ GUARDED_BY(log_mu_);
};

// New of the wrapper: a new node, neither started nor closed.
std::shared_ptr<Node> New(Config cfg, ServerFactory factory = NewEmbeddedServer);

}  // namespace vd::sidecar
