// The peer API server: the small HTTP service every node offers on each of
// its own addresses to the other nodes of the veldnet.
//
// peerAPIServer opens one listener per address at a port derived from the
// address, runs the accept loops, and serves each connection (from a
// listener, or handed over by the TCP/IP stack) with one peerAPIHandler:
// the caller is identified once per connection through the backend's WhoIs,
// and every request is validated against that caller (no Referer or Origin,
// a Host naming this node) before it is routed. Routes check the caller's
// rights themselves: debug pages need the debug rule, DNS the DNS rule.
//
// Routes of other components are registered once at start-up
// (RegisterPeerAPIHandler); the tables are read without locks afterwards.
// A handler holds views of the self and caller nodes as they were when the
// connection was accepted; capabilities are looked up afresh on every check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipn/ipnlocal/peerapi_listeners.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/net/conn.h"
#include "platform/chan/event.h"
#include "types/logger/logger.h"
#include "util/tasks/tasks.h"
#include "veldcfg/capmap.h"
#include "veldcfg/control.h"
#include "veldcfg/node.h"

namespace vd::ipnlocal {

class LocalBackend;
class peerAPIHandler;

// What a registered route receives: the caller as the connection found it.
class PeerAPIHandler {
 public:
  virtual ~PeerAPIHandler() = default;
  // The debug rule (see peerAPIHandler::canDebug).
  virtual bool CanDebug() const = 0;
  // The caller is of this node's user and neither node is tagged.
  virtual bool IsSelfUntagged() const = 0;
  virtual std::shared_ptr<ipnlocal::LocalBackend> LocalBackend() const = 0;
  virtual logger::Logf Logf() const = 0;
  virtual veldcfg::NodeView Peer() const = 0;
  // The capabilities the packet filter grants the caller, looked up now.
  virtual veldcfg::PeerCapMap PeerCaps() const = 0;
  virtual platform::net::AddrPort RemoteAddr() const = 0;
  virtual veldcfg::NodeView Self() const = 0;
};

using PeerAPIRouteHandler =
    std::function<void(PeerAPIHandler& h, platform::http::ResponseWriter& w, platform::http::Request& r)>;

// Adds a route at start-up. A path registered twice stops the process; a
// path ending in "/" also matches every path it begins.
void RegisterPeerAPIHandler(std::string path, PeerAPIRouteHandler f);
// Adds a route at start-up that every path beginning with prefix reaches,
// whatever follows it ("/v0/drive" takes "/v0/drivex" too). A prefix added
// twice stops the process.
void registerPeerAPIPrefixRoute(std::string prefix, PeerAPIRouteHandler f);

// Whether a DNS name may be resolved for the caller.
using DNSNameFilter = std::function<bool(std::string_view name)>;

// The resolver that answers peers' DNS queries. Thread-safe.
class peerDNSQueryHandler {
 public:
  virtual ~peerDNSQueryHandler() = default;
  // Resolves one DNS message (unparsed) for from, refusing names allow
  // refuses; returns the reply message.
  virtual platform::Result<std::vector<uint8_t>> HandlePeerDNSQuery(const platform::Context& ctx,
                                                                    std::span<const uint8_t> query,
                                                                    const platform::net::AddrPort& from,
                                                                    const DNSNameFilter& allow) = 0;
};

// The handler that hands peers' queries to the DNS manager's resolver
// (looked up per query: "DNS manager not available" without one).
std::shared_ptr<peerDNSQueryHandler> newPeerDNSQueryHandler(std::weak_ptr<LocalBackend> b);

// Opens a listening socket: network "tcp4" or "tcp6", address "host:port".
using peerAPIListenFunc = std::function<platform::Result<std::unique_ptr<platform::net::Listener>>(
    std::string_view network, std::string_view address)>;

// The port listen tries for ip at attempt n (0..4): 0x8000 OR the low 16
// bits of the CRC-32 of ip's last three bytes, the first of them plus n.
uint16_t peerAPIPortForTry(const platform::net::Addr& ip, int n);

// The listener of an address no socket could be opened for: Accept waits
// for Close and then fails with ErrClosed.
class fakePeerAPIListener final : public platform::net::Listener {
 public:
  explicit fakePeerAPIListener(platform::net::AddrPort addr) : addr_(std::move(addr)) {}
  platform::Result<std::unique_ptr<platform::net::Conn>> Accept() override;
  platform::Error Close() override;
  platform::net::NetAddr Addr() const override { return platform::net::NetAddr("tcp", addr_); }

 private:
  const platform::net::AddrPort addr_;
  std::once_flag closeOnce_;
  platform::Event closed_;
};

class peerAPIServer final : public PeerAPIServer, public std::enable_shared_from_this<peerAPIServer> {
 public:
  // resolver may be null (no DNS endpoint).
  peerAPIServer(std::weak_ptr<ipnlocal::LocalBackend> b, std::shared_ptr<peerDNSQueryHandler> resolver);
  ~peerAPIServer() override;

  // Never fails: after five derived ports and then any port, a
  // fakePeerAPIListener at port 1.
  platform::Result<std::unique_ptr<platform::net::Listener>> listen(const platform::net::Addr& ip,
                                                                    int if_index) override;
  void serve(std::shared_ptr<peerAPIListener> ln) override;
  // Identifies the caller and serves the connection on this task until it
  // ends; HTTP/2 when it begins with the HTTP/2 preface, else HTTP/1.1.
  // The preface and every request head come within the server's bounds
  // (platform::http::SetExposedBounds), and a caller holds at most a few
  // connections: a newer one closes the caller's connection idle longest.
  void ServeConn(const platform::net::AddrPort& src, std::unique_ptr<platform::net::Conn> c) override;

  const std::weak_ptr<ipnlocal::LocalBackend> b;
  const std::shared_ptr<peerDNSQueryHandler> resolver;
  // The server of every connection, with its bounds; tests shorten its
  // times.
  platform::http::Server& server() { return http_; }
  // Set before use; tests replace them.
  peerAPIListenFunc listenFunc;
  // Whether listen binds every local address (the node has no adapter).
  bool netstackOnly = true;
  logger::Logf logf;

 private:
  // The accept loops' connections, each on a task of its own.
  tasks::Tracker conns_;
  // Serves every connection, under one set of limits.
  platform::http::Server http_;
};

// The factory the backend asks for a server whenever its addresses change.
PeerAPIServerFactory NewPeerAPIServerFactory(std::weak_ptr<LocalBackend> b);

// One connection's caller and the routing of its requests.
class peerAPIHandler final : public PeerAPIHandler {
 public:
  std::shared_ptr<peerAPIServer> ps;
  platform::net::AddrPort remoteAddr;
  bool isSelf = false;
  veldcfg::NodeView selfNode;
  veldcfg::NodeView peerNode;
  veldcfg::UserProfile peerUser;

  // Validation, security headers, routing.
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);
  platform::Error validatePeerAPIRequest(const platform::http::Request& r) const;
  platform::Error validateHost(const platform::http::Request& r) const;
  bool isAddressValid(const platform::net::Addr& a) const;

  bool canDebug() const;
  bool canIngress() const;
  bool peerHasCap(std::string_view cap) const;
  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    backendLogf()(std::string("peerapi: ").append(format), args...);
  }
  template <class... Args>
  void logfv1(std::string_view format, const Args&... args) const {
    backendLogf()(std::string("[v1] peerapi: ").append(format), args...);
  }

  // The routes of this file and of peerapi_dns.cc.
  void handleServeEnv(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleServeMetrics(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleServeGoroutines(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleServeSockStats(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleServeInterfaces(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleServeDNSFwd(platform::http::ResponseWriter& w, platform::http::Request& r);
  // serve_ingress.cc: a connection relayed by public ingress.
  void handleServeIngress(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleServeRozivodod(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleDNSQuery(platform::http::ResponseWriter& w, platform::http::Request& r);
  void serveHello(platform::http::ResponseWriter& w, platform::http::Request& r);
  std::pair<bool, DNSNameFilter> isPeerAPIDNSAllowed(const platform::http::Request& r) const;
  bool allowExitNodeDNSProxyToServeName(std::string_view name) const;

  // PeerAPIHandler.
  bool CanDebug() const override { return canDebug(); }
  bool IsSelfUntagged() const override;
  std::shared_ptr<ipnlocal::LocalBackend> LocalBackend() const override { return ps->b.lock(); }
  logger::Logf Logf() const override;
  veldcfg::NodeView Peer() const override { return peerNode; }
  veldcfg::PeerCapMap PeerCaps() const override;
  platform::net::AddrPort RemoteAddr() const override { return remoteAddr; }
  veldcfg::NodeView Self() const override { return selfNode; }

 private:
  const logger::Logf& backendLogf() const;
};

// Whether an answer gets the security headers: a request that looks like a
// browser's (an Accept-Encoding with "deflate", a User-Agent beginning
// "Mozilla/" or with more than two spaces, an Accept-Language).
bool peerAPIRequestShouldGetSecurityHeaders(const platform::http::Request& r);

// The task dump of /v0/goroutines: dump writes into the buffer and returns
// the bytes the dump needs (which may exceed the buffer). The buffer starts
// at 4096 bytes and doubles while the dump fills it, up to 2 MiB; a larger
// dump is cut there.
std::string takeTaskDump(const std::function<size_t(std::span<char> buf)>& dump);
inline constexpr size_t kMaxPeerAPITaskDump = 2 << 20;

// The DNS endpoint's parts. dohQuery takes the query from a GET ("dns",
// base64url without padding) or POST (an application/dns-message body) of
// at most 256 KiB: the query, or the error text the caller is shown.
std::pair<std::vector<uint8_t>, std::string> dohQuery(platform::http::Request& r);
// A query (ID 1, recursion desired) for name with type "a" (and anything
// else), "aaaa" or "txt", any case.
platform::Result<std::vector<uint8_t>> dnsQueryForName(std::string_view name, std::string_view type);
// Appends the JSON of a reply's answers (A and AAAA as addresses, TXT
// strings, each answer of class IN) and a newline: an array, null for none,
// or {"Error": ...} for a reply that failed or does not parse, whose error
// is returned too.
platform::Error writePrettyDNSReply(std::string& out, std::span<const uint8_t> reply);

// The process's command-line arguments (the peer API's env page).
std::vector<std::string> processArgs();

}  // namespace vd::ipnlocal
