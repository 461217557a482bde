// Server: the embeddable node. On its first use it builds every part of a
// node inside the process (registry, log identity, network monitor, dialer,
// packet engine, userspace TCP/IP stack, state store, backend), starts the
// backend with preferences made from its settings, and serves the node's
// local API over an in-memory listener, so its embedder talks to the node
// exactly as an outside front end would.
//
//   vdnet::Server s;
//   s.Dir = "/var/lib/node";
//   s.AuthKey = key;
//   auto st = s.Up(ctx);            // built, logged in and Running
//   s.LocalClient().Status(ctx);    // the local API
//   (void)s.Close();
//
// Set the settings before the first call; every method is then safe to call
// from any thread. A failed build is final: Start returns its error forever
// and a new node needs a new Server. Close tears everything down once.
//
// The node leaves the process's allocator settings alone. An embedder whose
// node has many peers keeps about 2 KB a peer less resident when it calls
// platform::memory::UseNodeAllocatorPolicy at its start, as the node's own
// program does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ipn/ipnstate/ipnstate.h"
#include "ipn/store.h"
#include "logtail/filch/filch.h"
#include "logtail/logtail.h"
#include "net/netx/netx.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "types/logid/logid.h"
#include "types/netmap/netmap.h"
#include "util/dnsname/dnsname.h"
#include "vdnet/lookup.h"
#include "wireguard/tun/tun.h"

namespace vd {
namespace ipnlocal { class LocalBackend; }
namespace local { class Client; }
namespace localapi { struct Handler; }
namespace memnet { class Listener; }
namespace netmon { class Monitor; }
namespace netstack { class DNSService; class Impl; }
namespace vddial { class Dialer; }
namespace wgengine { class Engine; }
namespace vdd { class System; }
namespace platform::http { class Server; }
}  // namespace vd

namespace vd::vdnet {

// The name of the local API's in-memory listener.
inline constexpr std::string_view kLocalAPIAddress = "local-veldrosind.sock:80";
// The files the server keeps in its state directory.
inline constexpr std::string_view kLogConfFile = "veldrosind.log.conf";
inline constexpr std::string_view kStateFile = "veldrosind.state";
// The log collection the node's log identity belongs to.
inline constexpr std::string_view kNodeLogCollection = logtail::kNodeLogCollection;
// The prefix of the log buffer files in the state directory.
inline constexpr std::string_view kLogBufferPrefix = "veldrosind";

class Server {
 public:
  Server();
  ~Server();  // Close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- Settings, filled before the first call.
  // The state directory; empty: "vdnet-<program>" in the user's
  // configuration directory.
  std::string Dir;
  // None: the file store "veldrosind.state" in the state directory. The
  // in-memory store is only for Ephemeral nodes.
  std::shared_ptr<ipn::StateStore> Store;
  // Empty: the program's name.
  std::string Hostname;
  // The server's own user-facing lines; unset: the process's log.
  logger::Logf UserLogf;
  // Every component's lines; unset: discarded.
  logger::Logf Logf;
  bool Ephemeral = false;
  // Empty: VD_AUTHKEY, then VD_AUTH_KEY.
  std::string AuthKey;
  // An OAuth client secret, exchanged for an auth key when no auth key is
  // set (the "oauthkey" feature; empty: VD_CLIENT_SECRET).
  std::string ClientSecret;
  // Empty: VD_CONTROL_URL, then the backend's default.
  std::string ControlURL;
  // The dialer's system dial; unset keeps the dialer's own.
  netx::DialFunc SystemDial;
  bool RunWebClient = false;
  // The peer transport's UDP port; 0 lets the system choose.
  uint16_t Port = 0;
  std::vector<std::string> AdvertiseTags;
  // A real TUN device; none makes the engine use a fake one and the TCP/IP
  // stack terminate all traffic itself.
  std::unique_ptr<tun::Device> Tun;
  // For tests: the log uploads' HTTP exchange instead of the log policy's
  // transport (which, in a test binary, pretends success).
  std::shared_ptr<logtail::UploadTransport> LogTransportForTest;

  // ---- Operations.
  // Builds and starts the node once; every call returns that build's result.
  platform::Error Start();
  // Starts, then waits until the node is Running and returns its status.
  // The first successful call also clears the serve state.
  platform::Result<ipnstate::Status> Up(const platform::Context& ctx);
  // The first call tears everything down and succeeds; later calls fail
  // with "vdnet: use of closed network connection".
  platform::Error Close();
  // The addresses of host for a network ("ip", "ip4", "tcp6", ...), resolved
  // through the node's DNS path once the node is Running.
  platform::Result<std::vector<platform::net::Addr>> LookupIP(const platform::Context& ctx, std::string_view network,
                                                              std::string_view host);

  // The local API client over the in-memory listener; it reaches the node
  // once Start succeeded.
  local::Client& LocalClient() { return *localClient_; }

  // ---- After a successful Start.
  std::shared_ptr<ipnlocal::LocalBackend> Backend() const { return lb_; }
  // The node's public log ID.
  logid::PublicID LogID() const { return logid_; }
  // The state directory in use.
  const std::string& RootPath() const { return rootPath_; }
  // The self node's last IPv4 and last IPv6 address; invalid when missing.
  std::pair<platform::net::Addr, platform::net::Addr> VeldrosinIPs();

 private:
  // The one-time build: start runs the steps in order; each puts what
  // undoes its work on cleanup, which a failed build runs last first.
  struct cleanup;
  platform::Error doInit();
  platform::Error start(cleanup& cl);
  platform::Error startStateDir(cleanup& cl);
  platform::Error startRegistry(cleanup& cl);
  platform::Error startLogger(cleanup& cl);
  platform::Error startNetMon(cleanup& cl);
  platform::Error startDialer(cleanup& cl);
  platform::Error startEngine(cleanup& cl);
  platform::Error startNetstack(cleanup& cl);
  platform::Error startDialerHooks(cleanup& cl);
  platform::Error startStore(cleanup& cl);
  platform::Error startBackend(cleanup& cl);
  platform::Error startStackOnBackend(cleanup& cl);
  platform::Error startLogin(cleanup& cl);
  platform::Error startAuthLoop(cleanup& cl);
  platform::Error startLocalAPI(cleanup& cl);
  platform::Result<std::string> resolveAuthKey();
  std::string getAuthKey() const;
  void close();
  platform::Error awaitRunning(const platform::Context& ctx);
  void printAuthURLLoop();
  // The node's own address of dst's family, for dials through the stack.
  platform::Result<platform::net::Addr> ownAddrFor(const platform::net::Addr& dst);
  // The dialer's resolver of user dials: LookupIP with the port added.
  platform::Result<std::vector<platform::net::AddrPort>> userDialResolve(const platform::Context& ctx,
                                                                         const std::string& network,
                                                                         const std::string& host, uint16_t port);
  bool hasConfiguredDNSRoute(const dnsname::FQDN& name);
  std::vector<dnsname::FQDN> searchDomains() EXCLUDES(searchMu_);
  dnsResolver& resolver();

  std::once_flag initOnce_;
  platform::Error initErr_;
  std::once_flag closeOnce_;
  std::once_flag resetServeStateOnce_;
  std::once_flag resolverOnce_;

  std::string rootPath_;
  std::string hostname_;
  logid::PublicID logid_;
  // The log buffer files and the uploader that reads them (none until the
  // logger step has run). The log functions find the uploader through
  // uploaderSlot_, which they share, so a copy kept by a component stays
  // valid whatever happens to the server.
  std::shared_ptr<filch::Filch> logbuffer_;
  std::shared_ptr<logtail::Logger> logtail_;
  std::shared_ptr<syncs::AtomicValue<std::shared_ptr<logtail::Logger>>> uploaderSlot_ =
      std::make_shared<syncs::AtomicValue<std::shared_ptr<logtail::Logger>>>();
  // The server's own user-facing lines, and every component's.
  logger::Logf logf_;
  logger::Logf componentLogf_;
  // The engine made its own fake TUN device (no Tun was given).
  bool fakeTun_ = false;
  platform::Context shutdownCtx_;
  platform::CancelFunc shutdownCancel_;

  std::unique_ptr<vdd::System> sys_;
  std::shared_ptr<netmon::Monitor> netMon_;
  std::shared_ptr<vddial::Dialer> dialer_;
  // The stack's DNS service (the engine's DNS manager); the stack holds it
  // by pointer, so it is made before the stack and outlives it.
  std::shared_ptr<netstack::DNSService> dnsService_;
  std::shared_ptr<netstack::Impl> netstack_;
  std::shared_ptr<wgengine::Engine> engine_;
  std::shared_ptr<ipnlocal::LocalBackend> lb_;
  std::unique_ptr<localapi::Handler> localAPIHandler_;
  std::unique_ptr<memnet::Listener> localAPIListener_;
  std::shared_ptr<local::Client> localClient_;
  std::unique_ptr<platform::http::Server> localAPIServer_;
  std::thread localAPIServe_;
  std::thread authLoop_;

  dnsResolver dnsRes_;
  platform::Mutex searchMu_;
  std::shared_ptr<const netmap::NetworkMap> searchMap_ GUARDED_BY(searchMu_);
  bool searchSeen_ GUARDED_BY(searchMu_) = false;
  std::vector<dnsname::FQDN> searchList_ GUARDED_BY(searchMu_);
};

}  // namespace vd::vdnet
