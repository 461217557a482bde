// LocalBackend: the node's central object. It owns the preferences and
// login profiles, the control client, the current node view and the backend
// state, and it reconfigures the packet engine.
//
// A backend lives in three phases: construction over the node's registry
// (NewLocalBackend), Start (settled preferences, host record, machine key, a
// new control client, login), and Shutdown, after which nothing restarts it.
// A repeated Start replaces the control client.
//
// Locking: mu guards nearly all state; a method whose name ends in Locked
// expects its caller to hold it. Lock order: mu, then the current node
// view's lock, then the engine's and the peer transport's locks inside their
// operations, never the reverse. Nothing that waits for other tasks or the
// network runs under mu (shutting down or logging out a control client,
// closing the engine): code that holds mu and needs such work starts it as a
// task counted by the task tracker, and every such task holds a reference
// that keeps the backend alive.
//
// The methods are grouped by the file that implements them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "control/controlclient/client.h"
#include "control/controlclient/options.h"
#include "control/controlclient/status.h"
#include "drive/drive.h"
#include "drive/fs.h"
#include "health/health.h"
#include "ipn/backend.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnlocal/backend_mutex.h"
#include "client/web/web.h"
#include "ipn/ipnlocal/cert.h"
#include "ipn/ipnlocal/ext_host.h"
#include "ipn/ipnlocal/intercept.h"
#include "ipn/ipnlocal/intake_step.h"
#include "ipn/ipnlocal/logauth.h"
#include "ipn/ipnlocal/logtap.h"
#include "ipn/ipnlocal/notify.h"
#include "ipn/ipnlocal/peerapi_listeners.h"
#include "ipn/ipnlocal/routerconfig.h"
#include "ipn/ipnlocal/suggest.h"
#include "ipn/ipnlocal/watchdog.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "ipn/serve.h"
#include "ipn/store.h"
#include "net/ipset/ipset.h"
#include "net/netmon/monitor.h"
#include "net/netmon/state.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "syncs/atomic_value.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/logid/logid.h"
#include "types/netmap/nodemut.h"
#include "util/eventbus/bus.h"
#include "util/execqueue/execqueue.h"
#include "util/tasks/tasks.h"
#include "util/usermetric/usermetric.h"
#include "vdd/vdd.h"
#include "veldcfg/aux.h"
#include "vka/hash.h"
#include "vdtime/clock.h"
#include "veldcfg/hostinfo.h"
#include "wgengine/engine.h"
#include "wgengine/filter/filter.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/config.h"

namespace vd::appc {
class AppConnector;
}
namespace vd::appctype {
struct RouteInfo;
struct RouteUpdate;
}  // namespace vd::appctype
namespace vd::conffile {
struct Config;
}
namespace vd::controlclient {
class Auto;
}
namespace vd::netmapcache {
class Cache;
}
namespace vd::vddial {
class Dialer;
}
namespace vd::platform::http {
class ResponseWriter;
struct Request;
}  // namespace vd::platform::http
namespace vd::vka {
struct AUM;
struct DeeplinkValidationResult;
struct Key;
struct SyncOffer;
}  // namespace vd::vka
namespace vd::rozivodod {
class Conn;
struct EndpointChange;
struct HomeDERPChanged;
}  // namespace vd::rozivodod

namespace vd::ipnlocal {

namespace json = platform::json;

class expiryManager;
struct filterInputs;
class nodeBackend;
class profileManager;
struct vkaState;

// Login flag: profiles are handled the same way on every operating system
// (the profile manager gets an empty OS name).
inline constexpr controlclient::LoginFlags LoginLocalBackendOSNeutral = 8;

// Makes a control client; the default calls the control client's
// constructor.
using ControlClientGen =
    std::function<platform::Result<std::shared_ptr<controlclient::Client>>(const controlclient::Options& opts)>;

// The control client's own constructor.
ControlClientGen defaultControlClientGen();

// What an identity lookup found: the node, a copy of its user's profile,
// and whether it was found.
using WhoIsAnswer = std::tuple<veldcfg::NodeView, veldcfg::UserProfile, bool>;

// The store key of a profile's app-connector routes: the profile's key,
// "||_routeInfo".
ipn::StateKey routeInfoStateKey(std::string_view profile_key);

// Where the control plane's dial plan is kept for the control client.
class dialPlanHolder final : public controlclient::ControlDialPlanner {
 public:
  std::shared_ptr<const veldcfg::ControlDialPlan> Load() override { return plan_.Load(); }
  void Store(std::shared_ptr<const veldcfg::ControlDialPlan> plan) override { plan_.Store(std::move(plan)); }

 private:
  syncs::AtomicValue<std::shared_ptr<const veldcfg::ControlDialPlan>> plan_;
};

class peerAPIHandler;
class peerAPIServer;
class serveProxyCache;
class localListener;
class vipInterceptCell;
std::shared_ptr<vipInterceptCell> newVIPInterceptCell();
struct serveHTTPContext;
struct serveMetrics;
struct serveWebLookup;
struct serveHandlerLookup;
std::shared_ptr<serveProxyCache> newServeProxyCache();
struct serveHTTPContext;
struct serveTLSDeps;
struct serveTCPForwardDeps;
class serveConnServers;
std::shared_ptr<serveConnServers> newServeConnServers();
class serveCertCache;
std::shared_ptr<serveCertCache> newServeCertCache();
struct c2nBuiltin;

class LocalBackend final : public Backend,
                           public controlclient::Observer,
                           public controlclient::NetmapDeltaUpdater,
                           public controlclient::PacketFilterUpdater,
                           public controlclient::UserProfileUpdater,
                           public std::enable_shared_from_this<LocalBackend> {
  struct PassKey {};
  // The peer API server and its handlers read the backend's log, registry
  // and node view as the backend's own code does.
  friend class peerAPIHandler;
  friend class peerAPIServer;
  friend struct c2nBuiltin;

 public:
  // The registry must hold the engine, the state store and a dialer with a
  // network monitor; the peer transport, health tracker and bus are taken
  // from it when present.
  static platform::Result<std::shared_ptr<LocalBackend>> NewLocalBackend(logger::Logf logf, logid::PublicID log_id,
                                                                          vdd::System& sys,
                                                                          controlclient::LoginFlags login_flags);
  LocalBackend(PassKey, logger::Logf logf, logid::PublicID log_id, vdd::System& sys,
               controlclient::LoginFlags login_flags);
  ~LocalBackend() override;
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  // Set by the embedded server right after construction.
  void SetVarRoot(std::string dir) { varRoot = std::move(dir); }
  void SetLogFlushFunc(std::function<void()> f) { logFlushFunc = std::move(f); }
  // The log uploader that takes the upload tokens of the maps (none: the
  // tokens are still taken out of every map, and nothing is stored). Set
  // right after construction.
  void SetLogUploader(std::shared_ptr<LogUploadAuthTarget> u) { logUploader = std::move(u); }
  // The log uploader's taps and wake-up (none: taps see nothing, and
  // without a flush function flushes do nothing). Set right after
  // construction.
  void SetLogTapTarget(std::shared_ptr<LogTapTarget> t) { logTapTarget = std::move(t); }
  // For tests, before the first Start: how control clients are made, and
  // the clock of every timer and time stamp.
  void SetControlClientGenForTest(ControlClientGen gen) EXCLUDES(mu);
  void SetClockForTest(std::shared_ptr<const vdtime::Clock> c);

  // ---- local.cc: construction and accessors.
  const vdtime::Clock& Clock() const override { return clock; }
  vdd::System& Sys() const override { return sys; }
  std::string VeldrosinVarRoot() const override { return varRoot; }
  ipnext::NodeBackend* NodeBackend() override;
  // The current node view; always present.
  std::shared_ptr<nodeBackend> currentNode() const;
  ExtensionHost& extensionHost() { return *extHost; }
  ipn::State State() EXCLUDES(mu);
  // The current preferences.
  ipn::PrefsView Prefs() EXCLUDES(mu);
  // The node's health tracker (the registry's when it holds one).
  const health::Tracker& HealthTracker() const { return health; }

  // ---- start.cc: (re)starts the backend; replaces the control client.
  platform::Error Start(const ipn::Options& opts) EXCLUDES(mu);

  // ---- state.cc: detaches the control client and shuts it down.
  void DisconnectControl() EXCLUDES(mu);

  // ---- logout.cc: logs the node out at the control plane and deletes the
  // current profile; nothing without a node key.
  platform::Error Logout(const platform::Context& ctx, const ipnauth::Actor& actor) EXCLUDES(mu);

  // ---- shutdown.cc: ends the backend for good. A call made while the
  // first one runs waits for it; later calls return at once.
  void Shutdown() EXCLUDES(mu);

  // ---- prefs_check.cc / prefs_edit.cc.
  platform::Error CheckPrefs(const ipn::Prefs& p) EXCLUDES(mu);
  // Applies a partial edit for actor; the result carries no private keys.
  platform::Result<ipn::PrefsView> EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) EXCLUDES(mu);

  // ---- hostinfo.cc.
  // The host's listening services, kept for the host record.
  void setPortlistServices(std::vector<veldcfg::Service> services) EXCLUDES(mu);
  // Sends the host record with its services to the control client.
  void doSetHostinfoFilterServices() EXCLUDES(mu);

  // ---- notify.cc: the watchers of every change the backend reports.
  void SendNotify(ipn::Notify n) override { send(std::move(n)); }
  // What a watcher is handed; false ends its watch. The record may go to
  // several watchers and must not be changed.
  using WatchFunc = std::function<bool(const ipn::Notify& n)>;
  // Runs one watch in the caller's task; returns when ctx ends, fn returns
  // false or the backend closes the watch. actor (null: anonymous) must
  // outlive the call; on_watch_added (may be empty) runs once the watch is
  // registered, before its initial notification.
  void WatchNotificationsAs(const platform::Context& ctx, const ipnauth::Actor* actor, ipn::NotifyWatchOpt mask,
                            const std::function<void()>& on_watch_added, const WatchFunc& fn) EXCLUDES(mu);
  void WatchNotifications(const platform::Context& ctx, ipn::NotifyWatchOpt mask,
                          const std::function<void()>& on_watch_added, const WatchFunc& fn) EXCLUDES(mu) {
    WatchNotificationsAs(ctx, nullptr, mask, on_watch_added, fn);
  }
  // Ends a suspension (or reseeds an active session): the queue is emptied
  // and a fresh initial notification queued under the same session ID.
  platform::Error ResumeWatchNotifications(const platform::Context& ctx, const std::string& session_id)
      EXCLUDES(mu);

  // ---- status.cc: the node's status as front ends see it.
  // The engine's part first (without mu), then the backend's.
  void UpdateStatus(ipnstate::StatusBuilder& sb) EXCLUDES(mu);
  ipnstate::Status Status() EXCLUDES(mu);
  ipnstate::Status StatusWithoutPeers() EXCLUDES(mu);
  ipn::ServeConfigView ServeConfig() EXCLUDES(mu);
  // The current login state with its keys; only for the control server's
  // debug request for the network map.
  std::shared_ptr<const persist::Persist> unsanitizedPersist() EXCLUDES(mu);

  // ---- intake.cc: the control client's statuses.
  void SetControlClientStatus(controlclient::Client* c, const controlclient::Status& st) override EXCLUDES(mu);

  // ---- loginurl.cc: shows a stored login URL again (less than 167 h old)
  // or asks the control client for an interactive login, whose URL then
  // goes to actor alone.
  platform::Error StartLoginInteractiveAs(const platform::Context& ctx, std::shared_ptr<const ipnauth::Actor> actor)
      EXCLUDES(mu);

  // ---- diskcache.cc: deletes the cached maps of every profile of the
  // current user.
  platform::Error ClearNetmapCache(const platform::Context& ctx) EXCLUDES(mu);

  // ---- exitnode.cc: the exit node's suggestion, refresh and toggle.
  platform::Result<ExitNodeSuggestionResponse> SuggestExitNode() EXCLUDES(mu);
  // Re-resolves the exit node; watchers get the preferences on a change.
  void RefreshExitNode() EXCLUDES(mu);
  // Switches exit-node use off (remembering the choice) or back on.
  platform::Result<ipn::PrefsView> SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool enabled) EXCLUDES(mu);

  // ---- profile_switch.cc: profile operations. Every change of the
  // current profile resets the backend to NoState and starts it again.
  std::vector<ipn::LoginProfileView> ListProfiles() EXCLUDES(mu);
  ipn::LoginProfileView CurrentProfile() EXCLUDES(mu);
  // Switching to the current profile does nothing.
  platform::Error SwitchProfile(const ipn::ProfileID& id) EXCLUDES(mu);
  platform::Error NewProfile() EXCLUDES(mu);
  // Deleting an unknown profile succeeds and does nothing.
  platform::Error DeleteProfile(const ipn::ProfileID& id) EXCLUDES(mu);
  // Forgets the machine key and every profile of the current user.
  platform::Error ResetAuth() EXCLUDES(mu);

  // ---- peerapi_listeners.cc. Until a peer API server is set, listeners
  // are only closed, never opened.
  void SetPeerAPIServerFactory(PeerAPIServerFactory f) EXCLUDES(mu);
  // The peer API port of one of the node's own addresses; read without mu.
  std::pair<uint16_t, bool> GetPeerAPIPort(const platform::net::Addr& ip) const;

  // ---- local_intercept.cc: connections the TCP/IP stack hands to the backend.
  // A null handler: the backend does not take the connection.
  using ConnHandler = std::function<platform::Error(std::unique_ptr<platform::net::Conn> c)>;
  struct SocketOption {
    platform::Duration keepAliveIdle;  // TCP keep-alive idle time
  };
  std::pair<ConnHandler, std::vector<SocketOption>> TCPHandlerForDst(const platform::net::AddrPort& src,
                                                                     const platform::net::AddrPort& dst);
  // Serves the page of the service address's port 80 on c until it ends.
  platform::Error HandleQuad100Port80Conn(std::unique_ptr<platform::net::Conn> c) EXCLUDES(mu);

  // ---- c2n.cc: serves a control-to-node request (the control client's
  // c2n handler).
  void handleC2N(platform::http::ResponseWriter& w, platform::http::Request& r);

  // ---- reconfig.cc: rebuilds and applies the data plane's configuration.
  void authReconfig() override EXCLUDES(mu);

  // ---- whois.cc: who stands behind an address or key. A failed lookup
  // gives an absent node, an empty profile and false; VD_DEBUG_WHOIS logs
  // why. WhoIs holds mu throughout; the others take only the node view's
  // lock.
  WhoIsAnswer WhoIs(std::string_view proto, const platform::net::AddrPort& ipp) EXCLUDES(mu);
  WhoIsAnswer WhoIsNodeKey(const key::NodePublic& k);
  veldcfg::PeerCapMap PeerCaps(const platform::net::Addr& src);
  // What the filter grants src towards dst, or towards the named service's
  // address of src's family; empty when it grants nothing.
  veldcfg::PeerCapMap PeerCapsForIP(const platform::net::Addr& src, const platform::net::Addr& dst);
  veldcfg::PeerCapMap PeerCapsForService(const platform::net::Addr& src, const veldcfg::ServiceName& service);
  // The self node or a peer.
  std::pair<veldcfg::NodeView, bool> PeerByID(veldcfg::NodeID id);
  std::pair<veldcfg::UserProfileView, bool> UserProfile(veldcfg::UserID id);

  // ---- ping.cc: a "peerapi" ping asks the peer's peer API (a failure is
  // a result with Err set); other kinds go to the engine. Only the end of
  // ctx is an error. Never waits under mu.
  platform::Result<ipnstate::PingResult> Ping(const platform::Context& ctx, const platform::net::Addr& ip,
                                              std::string_view type, int size) EXCLUDES(mu);

  // ---- dataplane.cc: what the packet path and the peer API ask without
  // mu, exit-node offers, and the control client's incremental updates.
  bool ShouldInterceptTCPPort(uint16_t port) const { return shouldInterceptTCPPortAtomic.Contains(port); }
  bool ShouldHandleViaIP(const platform::net::Addr& ip) const;
  // via.cc: whether the IPv4 target that a via address embeds may be
  // reached (an address outside the via range is taken as it is).
  bool ShouldForwardToVia(const platform::net::Addr& ip) const;
  // The SSH preference, unless the SSH server is disabled in this process.
  bool ShouldRunSSH() const;
  // Sends the host record again when the token changes.
  void SetPushDeviceToken(std::string token) EXCLUDES(mu);
  // Both default routes are advertised.
  bool OfferingExitNode() EXCLUDES(mu);
  // An app connector runs.
  bool OfferingAppConnector() EXCLUDES(mu);
  bool allowExitNodeDNSProxyToServeName(std::string_view name) EXCLUDES(mu);
  // The control client's incremental updates; false without a network map.
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& muts) override EXCLUDES(mu);
  bool UpdatePacketFilter(std::shared_ptr<const platform::json::List<veldcfg::FilterRule>> rules,
                          std::shared_ptr<const std::vector<filtertype::Match>> parsed) override EXCLUDES(mu);
  bool UpdateUserProfiles(const std::map<veldcfg::UserID, veldcfg::UserProfileView>& profiles) override
      EXCLUDES(mu);

  // ---- appconnector.cc: the app connector (none unless the preferences
  // ask for one) and the routes it advertises.
  std::shared_ptr<appc::AppConnector> AppConnector() EXCLUDES(mu);
  // Whether the self node may offer folder shares, and use peers' shares.
  bool DriveSharingEnabled();
  bool DriveAccessEnabled();

  // ---- drive.cc: the folder shares kept in the preferences. Without a
  // share server (none exists in this system) every change fails with
  // errDriveNotEnabled and leaves the list alone.
  platform::Error DriveSetServerAddr(const std::string& addr) EXCLUDES(mu);
  // Adds the share, or replaces the one of the same (normalised) name.
  platform::Error DriveSetShare(const drive::Share& share) EXCLUDES(mu);
  // The old name is taken as given; the new one is normalised.
  platform::Error DriveRenameShare(const std::string& old_name, const std::string& new_name) EXCLUDES(mu);
  platform::Error DriveRemoveShare(const std::string& name) EXCLUDES(mu);
  // The current list, sorted by name.
  std::vector<drive::ShareView> DriveGetShares() EXCLUDES(mu);
  // The component that serves the shares to peers; null when none.
  std::shared_ptr<drive::FileSystemForRemote> driveForRemote() const;
  // Add routes to, and remove them from, AdvertiseRoutes, as the backend's
  // own edit; called without mu. A route with bits beyond its length fails
  // the whole call; routes that may not be advertised automatically, and
  // those already covered, are left out.
  platform::Error AdvertiseRoute(const std::vector<platform::net::Prefix>& routes) EXCLUDES(mu);
  platform::Error UnadvertiseRoute(const std::vector<platform::net::Prefix>& routes) EXCLUDES(mu);
  // Before a front end's edit of AdvertiseRoutes: clears the connector's
  // learned routes, unless actor's edit will be refused.
  platform::Error MaybeClearAppConnector(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) EXCLUDES(mu);
  // The current profile's stored route info; ErrNoSuchState when none was
  // stored, an empty record for a profile never saved.
  platform::Result<appctype::RouteInfo> ReadRouteInfo() EXCLUDES(mu);
  // Hands a DNS answer the node gave to the app connector, when one runs.
  platform::Error ObserveDNSResponse(std::span<const uint8_t> res) EXCLUDES(mu);

  // ---- config.cc: the node configuration file in use. Reads it again and
  // applies it: (true, none) once applied, (false, none) when the node runs
  // without one, (false, why) when it cannot be read or applied (nothing
  // changes then).
  std::pair<bool, platform::Error> ReloadConfig() EXCLUDES(mu);

  // ---- debuglog.cc: a component's verbose logging ("rozivodod",
  // "syspolicy"; "sockstats" needs a socket-statistics logger) until a
  // time; a time not after now switches it off. Unknown components fail
  // with "unknown component %q". Get answers the zero time when it is off.
  platform::Error SetComponentDebugLogging(std::string_view component, platform::Time until) EXCLUDES(mu);
  platform::Time GetComponentDebugLogging(std::string_view component) EXCLUDES(mu);

  // ---- controlops.cc: requests to the control server through the
  // attached control client, which is called without mu. Each fails at once
  // when there is no client: "not connected" (SetDNS), "not running"
  // (SetExpirySooner, SetDeviceAttrs), "no client" (DoNoiseRequest); the
  // control plane's own errors come back unchanged.
  // Publishes a TXT record name=value under the node's key: "no nodekey"
  // before a login, then "missing 'name'", "missing 'value'".
  platform::Error SetDNS(const platform::Context& ctx, const std::string& name, const std::string& value)
      EXCLUDES(mu);

  // ---- cert.cc: the node's certificates, answered by the certificate
  // feature (errCertSupportAbsent without it).
  platform::Result<TLSCertKeyPair> GetCertPEMWithValidity(const platform::Context& ctx, const std::string& domain,
                                                          platform::Duration min_validity) EXCLUDES(mu);
  platform::Result<TLSCertKeyPair> GetCertPEM(const platform::Context& ctx, const std::string& domain) EXCLUDES(mu);
  platform::Result<veldcfg::C2NTLSCertInfo> CertStatus(const std::string& domain) EXCLUDES(mu);
  // The tls-alpn-01 certificate for a hello offering "acme-tls/1", and that
  // protocol, while an issuance of the hello's name waits for it.
  std::optional<platform::tls::Certificate> getACMETLSALPNCert(const platform::tls::ClientHelloInfo* hello);
  std::pair<std::string, bool> getACMETLSALPNProto(const platform::tls::ClientHelloInfo* hello);
  // Whether public ingress is on for host at port (host in brackets when it
  // holds a colon).
  bool HasDeviviForHostPort(const std::string& host, uint16_t port) EXCLUDES(mu);
  // The backend's log function, for its extensions (HealthTracker above).
  const logger::Logf& Logf() const { return logf; }
  // Asks control to expire the node key at expiry.
  platform::Error SetExpirySooner(const platform::Context& ctx, platform::Time expiry) EXCLUDES(mu);
  platform::Error SetDeviceAttrs(const platform::Context& ctx, const veldcfg::AttrUpdate& attrs) EXCLUDES(mu);
  // Sends req over the control client's Noise channel; the caller reads and
  // closes the answer's body. The registry's NoiseRoundTripper does the same.
  platform::Result<platform::http::Response> DoNoiseRequest(const platform::Context& ctx,
                                                            platform::http::Request& req) EXCLUDES(mu);

  // ---- web_client.cc: the web management server ("manage" mode), made on
  // the first connection that needs it and dropped by WebClientShutdown.
  // The local API client the server reaches the node through; the embedded
  // node server sets it once at start.
  void ConfigureWebClient(std::shared_ptr<local::Client> lc) EXCLUDES(mu);
  // The server, made when absent; "web client not enabled for this device"
  // while the node's capabilities (or the lack of a network map) forbid it.
  // Concurrent first callers share one server.
  platform::Result<std::shared_ptr<web::Server>> WebClientGetOrInit() EXCLUDES(mu);
  // Closes the web client's listeners and shuts its server down; the next
  // connection makes a new one. Takes mu: a caller holding it runs this on
  // a task.
  void WebClientShutdown() EXCLUDES(mu);
  // Serves one connection with the web server.
  platform::Error HandleWebClientConn(std::unique_ptr<platform::net::Conn> c) EXCLUDES(mu);
  // The control plane's check of a browser session over the Noise channel:
  // started with an empty auth_id, else waited for.
  platform::Result<veldcfg::WebClientAuthResponse> DoWebClientNoiseRequest(const platform::Context& ctx,
                                                                          const std::string& auth_id,
                                                                          veldcfg::NodeID src) EXCLUDES(mu);
  // Host listeners on port 5252 of each of the self node's addresses (only
  // when the node has a real TUN device); existing ones stay, and all stay
  // until WebClientShutdown.
  void updateWebClientListenersLocked() REQUIRES(mu);
  std::shared_ptr<localListener> newWebClientListener(const platform::Context& parent,
                                                      const platform::net::AddrPort& ap, logger::Logf lf);

  // ---- vka_ops.cc: the key authority's operations (none runs a request
  // under mu).
  // The lock's state for this node: Enabled only with an active authority
  // and a network-lock key.
  ipnstate::VeldnetLockStatus VeldnetLockStatus() EXCLUDES(mu);
  // Sends a genesis trusting keys to the control plane and signs the nodes
  // it names; nothing changes locally.
  platform::Error VeldnetLockInit(const std::vector<vka::Key>& keys, const std::vector<json::Bytes>& disablement_values,
                                  const json::Bytes& support_disablement) EXCLUDES(mu);
  // Refuses the current authority from now on (its state IDs go to the
  // preferences), deletes its store and drops it.
  platform::Error VeldnetLockForceLocalDisable() EXCLUDES(mu);
  // Signs node_key with this node's network-lock key and submits it.
  platform::Error VeldnetLockSign(const key::NodePublic& node_key, const json::Bytes& rotation_public) EXCLUDES(mu);
  // Adds and removes trusted keys with signed updates sent to the control
  // plane.
  platform::Error VeldnetLockModify(const std::vector<vka::Key>& add, const std::vector<vka::Key>& remove)
      EXCLUDES(mu);

  // vka_recovery.cc
  // Asks the control plane to disable the lock for the whole network; a
  // wrong secret ("incorrect disablement secret") is refused locally.
  platform::Error VeldnetLockDisable(const json::Bytes& secret) EXCLUDES(mu);
  // Up to max_entries updates from the head back, newest first; absent when
  // none was read.
  platform::Result<json::List<ipnstate::VeldnetLockUpdate>> VeldnetLockLog(int64_t max_entries) EXCLUDES(mu);
  // The control plane's signatures by key_id, each checked against the
  // authority.
  platform::Result<std::vector<json::Bytes>> VeldnetLockAffectedSigs(const json::Bytes& key_id) EXCLUDES(mu);
  // A checkpoint revoking remove (from fork_point; zero: found), signed by
  // this node; neither stored nor sent.
  platform::Result<vka::AUM> VeldnetLockGenerateRecoveryAUM(const std::vector<json::Bytes>& remove,
                                                            const vka::AUMHash& fork_point) EXCLUDES(mu);
  // The update with this node's signature appended.
  platform::Result<vka::AUM> VeldnetLockCosignRecoveryAUM(vka::AUM update) EXCLUDES(mu);
  platform::Error VeldnetLockSubmitRecoveryAUM(const vka::AUM& update) EXCLUDES(mu);
  // "<preauth>--VL<credential>-<fresh private key>": a pre-auth key whose
  // holder signs its own node key with the fresh key.
  platform::Result<std::string> VeldnetLockWrapPreauthKey(const std::string& preauth, const key::VLPrivate& signer)
      EXCLUDES(mu);
  // The link's check; "veldnet-lock is not active" inside the result.
  vka::DeeplinkValidationResult VeldnetLockVerifySigningDeeplink(const std::string& link) EXCLUDES(mu);

  // ---- debug.cc
  // Applies the current network map again, with a new endpoint discovery.
  void DebugForceNetmapUpdate() EXCLUDES(mu);
  // Hand the request to the peer transport.
  platform::Error DebugPickNewDERP();
  void DebugForcePreferDERP(int64_t region);
  // The peer transport rebinds its sockets, or discovers its endpoints
  // again ("explicit-debug"), or drops its relay connections.
  platform::Error DebugRebind();
  platform::Error DebugReSTUN();
  platform::Error DebugBreakDERPConns();
  // The relay servers of the peer relays in use.
  std::set<platform::net::AddrPort> DebugPeerRelayServers();
  // The peer transport's debug page (empty without one).
  std::string DebugTransportPage();
  // Each peer's disco key from the current node view.
  std::map<key::NodePublic, key::DiscoPublic> DebugPeerDiscoKeys();
  // A new disco key: the TUN wrapper and the control client are told, and a
  // node that wants to run restarts its connection by two edits of
  // WantRunning (false, then true). The first failing edit's error.
  platform::Error DebugRotateDiscoKey() EXCLUDES(mu);
  // The peer transport's endpoint changes of the peer owning ip: "no
  // matching peer" without one, "%v is local Veldrosin IP" for an own one.
  platform::Result<std::vector<rozivodod::EndpointChange>> GetPeerEndpointChanges(const platform::Context& ctx,
                                                                                   const platform::net::Addr& ip);
  // Writes a value into the state store (nothing when it holds the same
  // bytes) and computes the intercepted ports again; "no state store"
  // without one. The log names the key and the value's length only.
  platform::Error SetDevStateStore(const std::string& key, const std::string& value) EXCLUDES(mu);
  // Flushes the log uploader's buffer: the flush function when one is
  // set, else the log tap target's wake-up; false with neither.
  bool TryFlushLogs();
  // Offers every entry the log uploader encodes to lines from now on
  // (LogTapTarget::RegisterLogTap); returns the function that removes the
  // tap. Without a target nothing could ever be offered: the answer is an
  // empty function.
  std::function<void()> RegisterLogTap(platform::Chan<std::string> lines);
  // The preferences' operator user, and its numeric user ID ("" without
  // one, or when the user is unknown).
  std::string OperatorUserName() EXCLUDES(mu);
  std::string OperatorUserID() EXCLUDES(mu);
  // This platform has nothing to check or to change about forwarding; in
  // userspace mode UDP GRO forwarding cannot be set, and without a TUN
  // device, a monitor or its interface state setting it fails with why.
  platform::Error CheckIPForwarding();
  platform::Error CheckUDPGROForwarding();
  platform::Error SetUDPGROForwarding();

  // ---- dnsquery.cc: one question through the node's DNS manager, as a
  // local TCP query; no backend lock. The answer bytes and the upstream
  // resolvers the name would be forwarded to.
  platform::Result<std::pair<std::vector<uint8_t>, dns::resolver::ResolverList>> QueryDNS(
      const platform::Context& ctx, std::string_view name, uint16_t qtype);
  // The system's base DNS configuration as the manager's configurator sees it.
  platform::Result<dns::OSConfig> GetDNSOSConfig();

  // ---- watchdog.cc: the lock watchdog. Every entry point that may wait on
  // locks (start, shut-down, the control client's status and network-map
  // expiry, network-map deltas, packet-filter and user-profile updates,
  // policy changes, a watcher's registration, every local API request)
  // calls it before it takes mu and its result after it released mu.
  [[nodiscard]] std::function<void()> CheckDeadlocks() { return watchdog->CheckDeadlocks(); }

  // ---- serve.cc: the serve configuration of the current profile.
  // Validates, stores and applies config (null: none); a non-empty etag
  // must equal the tag of the active configuration.
  platform::Error SetServeConfig(const ipn::ServeConfig* config, const std::string& etag) EXCLUDES(mu);
  // The active configuration (not valid: none) and its entity tag.
  platform::Result<std::pair<ipn::ServeConfigView, std::string>> ServeConfigETag() EXCLUDES(mu);
  // Drops the foreground configuration of a watch session that ended.
  platform::Error DeleteForegroundSession(const std::string& session_id) EXCLUDES(mu);
  // The serve hook of the intercepted-port computation; b's mutex is held.
  static std::vector<uint16_t> serveHookLocked(LocalBackend& b, const ipn::PrefsView& prefs);

  // ---- serve_vip.cc: VIP services this node hosts.
  // Whether the TCP/IP stack takes a TCP packet to a service address and
  // port; read without locks on the packet path.
  bool ShouldInterceptVIPServiceTCPPort(const platform::net::Addr& ip, uint16_t port) const;
  // The services of the serve configuration and the advertised ones, by
  // name, for the current preferences.
  std::vector<veldcfg::VIPService> VIPServices() EXCLUDES(mu);
  // The handler for a connection to a service address, or null (not a
  // service address, or no TCP handler of the service for the port).
  ConnHandler tcpHandlerForVIPService(const platform::net::AddrPort& dst, const platform::net::AddrPort& src)
      EXCLUDES(mu);
  // The control-to-node request "GET /vip-services".
  static void handleC2NVIPServicesGet(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r);

  // ---- serve_ingress.cc: public ingress relayed by an ingress node.
  // Yields the relayed connection, or null after answering the failure.
  using IngressConnGetter = std::function<std::unique_ptr<platform::net::Conn>()>;
  // Hands a relayed connection for target (host:port) from the public
  // client src to the port's serve handler, or rejects it.
  void HandleIngressTCPConn(const veldcfg::NodeView& ingress_peer, const ipn::HostPort& target,
                            const platform::net::AddrPort& src, const IngressConnGetter& get_conn,
                            const std::function<void()>& reject) EXCLUDES(mu);
  // The embedder's handler for a public-ingress flow (source, destination
  // port); set once right after construction, may be absent.
  using DeviviFlowHook = std::function<ConnHandler(const platform::net::AddrPort& src, uint16_t port)>;
  void SetDeviviFlowHook(DeviviFlowHook h) EXCLUDES(mu);

  // ---- serve_http.cc: the HTTP handler of every serve server. Requests
  // carry a serveHTTPContext; the configuration is read under mu, handlers
  // run without it.
  void serveWebHandler(platform::http::ResponseWriter& w, platform::http::Request& r) EXCLUDES(mu);
  // The handler and mount point for r (handler null: none).
  serveHandlerLookup getServeHandler(const platform::http::Request& r) EXCLUDES(mu);
  // The web configuration for host (or the VIP service) and port.
  serveWebLookup webServerConfig(std::string_view host, const veldcfg::ServiceName& svc, uint16_t port) EXCLUDES(mu);

  // ---- serve_conn.cc: what serves a connection to a served port. The
  // configuration is read once, so a connection keeps the handler that was
  // active when it arrived. The handler of the port for a connection from
  // src (none: the port is not served); devivi: it came through public
  // ingress.
  ConnHandler tcpHandlerForServe(uint16_t dest_port, const platform::net::AddrPort& src, bool devivi) EXCLUDES(mu);
  // The handler for the port handler h: an HTTP or HTTPS server of its own,
  // or a forward (none: h does neither). svc names the VIP service the
  // connection was addressed to (empty for the node's own addresses).
  ConnHandler tcpHandlerForServeTCP(const ipn::TCPPortHandler& h, uint16_t dest_port,
                                    const platform::net::AddrPort& src, const serveHTTPContext& sctx,
                                    const veldcfg::ServiceName& svc) EXCLUDES(mu);

 private:
  friend class LocalBackendPeer;  // tests

  platform::Error init() EXCLUDES(mu);
  // Files the backend's Noise transport in the registry (by init).
  void registerNoiseRoundTripper();

  // watchdog.cc: the probe takes and releases mu, then each registered
  // component's locks.
  void probeLocks() EXCLUDES(mu);
  void probeLocalBackendLock() EXCLUDES(mu);

  // local.cc
  void setFilter(std::shared_ptr<const filter::Filter> f);
  void onHomeDERPUpdate(const rozivodod::HomeDERPChanged& ev) EXCLUDES(mu);
  void setNetInfo(std::shared_ptr<const veldcfg::NetInfo> ni) EXCLUDES(mu);
  void installEngineCallbacks();

  // state.cc
  ipn::State nextStateLocked() REQUIRES(mu);
  void enterStateLocked(ipn::State new_state) REQUIRES(mu);
  // Starts or stops the certificate refresh loop for the state and serve
  // configuration; nothing once shut down.
  void updateCertRefreshLoopLocked() REQUIRES(mu);
  void stateMachineLocked() REQUIRES(mu);
  void stopEngineAndWaitLocked() REQUIRES(mu);
  bool hasNodeKeyLocked() REQUIRES(mu);
  void setControlClientLocked(std::shared_ptr<controlclient::Client> cc) REQUIRES(mu);
  std::shared_ptr<controlclient::Client> resetControlClientLocked() REQUIRES(mu);
  void setStateLocked(ipn::State s) REQUIRES(mu);
  bool shouldPauseControlClientLocked(const ipn::PrefsView& prefs) REQUIRES(mu);
  void pauseOrResumeControlClientLocked() REQUIRES(mu);
  // Shuts cc down on a tracked task (never under mu).
  void shutdownControlClientAsync(std::shared_ptr<controlclient::Client> cc);
  void closePeerAPIListenersLocked() REQUIRES(mu);

  // machinekey.cc
  platform::Error initMachineKeyLocked() REQUIRES(mu);
  platform::Error clearMachineKeyLocked() REQUIRES(mu);
  std::function<platform::Result<key::MachinePrivate>()> createGetMachinePrivateKeyFunc();

  // start.cc
  platform::Error startLocked(const ipn::Options& opts) REQUIRES(mu);
  controlclient::Options controlClientOptionsLocked(const ipn::PrefsView& prefs, const std::string& auth_key)
      REQUIRES(mu);

  // shutdown.cc
  void shutdown() EXCLUDES(mu);

  // prefs_check.cc
  platform::Error checkPrefsLocked(const ipn::Prefs& p) REQUIRES(mu);
  platform::Error checkSSHPrefsLocked(const ipn::Prefs& p) REQUIRES(mu);
  platform::Error checkExitNodePrefsLocked(const ipn::Prefs& p) REQUIRES(mu);
  platform::Error checkAutoUpdatePrefsLocked(const ipn::Prefs& p) REQUIRES(mu);
  platform::Error checkProfileNameLocked(const ipn::Prefs& p) REQUIRES(mu);

  // prefs_edit.cc
  platform::Result<ipn::PrefsView> editPrefsLocked(const ipnauth::Actor& actor, const ipn::MaskedPrefs& mp)
      REQUIRES(mu);
  platform::Error checkEditPrefsAccessLocked(const ipnauth::Actor& actor, const ipn::PrefsView& prefs,
                                             const ipn::MaskedPrefs& mp) REQUIRES(mu);
  bool changeDisablesExitNodeLocked(const ipn::PrefsView& prefs, const ipn::MaskedPrefs& mp) REQUIRES(mu);
  // What overrideExitNodePolicy becomes with an edit from old to new
  // preferences.
  bool exitNodePolicyOverrideLocked(const ipn::MaskedPrefs& mp, const ipn::PrefsView& old_prefs,
                                    const ipn::PrefsView& new_prefs) REQUIRES(mu);
  // The effects of an edit that the store took.
  void onEditPrefsLocked(const ipnauth::Actor& actor, const ipn::MaskedPrefs& mp, const ipn::PrefsView& old_prefs,
                         const ipn::PrefsView& new_prefs) REQUIRES(mu);
  // Commits a complete set; nothing changes, and the store's error is the
  // result, when the store does not take it.
  platform::Result<ipn::PrefsView> setPrefsLocked(std::shared_ptr<ipn::Prefs> new_prefs) REQUIRES(mu);
  void startReconnectTimerLocked(platform::Duration d) REQUIRES(mu);
  void resetAlwaysOnOverrideLocked() REQUIRES(mu);

  // hostinfo.cc
  void applyPrefsToHostinfoLocked(veldcfg::Hostinfo& hi, const ipn::PrefsView& prefs) REQUIRES(mu);
  std::shared_ptr<veldcfg::Hostinfo> hostInfoWithServicesLocked() REQUIRES(mu);
  void doSetHostinfoFilterServicesLocked() REQUIRES(mu);
  void updateWarnSync(const ipn::PrefsView& prefs);
  void updateNoSNATExitNodeWarning(const ipn::PrefsView& prefs);

  // notify.cc
  // Broadcasts.
  void send(ipn::Notify n) EXCLUDES(mu);
  void sendLocked(ipn::Notify n) REQUIRES(mu);
  void sendTo(ipn::Notify n, const notificationTarget& target) EXCLUDES(mu);
  void sendToLocked(ipn::Notify n, const notificationTarget& target) REQUIRES(mu);
  // A builder filled by the engine when the mask asks for the status; null
  // otherwise.
  std::unique_ptr<ipnstate::StatusBuilder> initialStatusBuilder(ipn::NotifyWatchOpt mask);
  // Waits until the tunnel-state queue ran what was queued so far.
  void waitPeerWGStateQueue(const platform::Context& ctx, ipn::NotifyWatchOpt mask);
  NotifyPtr buildInitialNotifyLocked(watchSession& s, ipnstate::StatusBuilder* sb) REQUIRES(mu);
  NotifyPtr notifyForSessionLocked(watchSession& s, const NotifyPtr& n) REQUIRES(mu);
  void mutateNotifyForSessionLocked(watchSession& s, ipn::Notify& n) REQUIRES(mu);
  void sendToWatchSessionLocked(watchSession& s, NotifyPtr n) REQUIRES(mu);
  void suspendLaggingWatchSessionLocked(watchSession& s) REQUIRES(mu);
  void closeLaggingWatchSessionLocked(watchSession& s) REQUIRES(mu);
  void pollRequestEngineStatus(const platform::Context& ctx);
  // Asks the engine for a status report, unless shut-down has closed it:
  // the tasks that ask may still run then.
  void requestEngineStatus() EXCLUDES(mu, engineCloseMu);
  void sysPolicyChangedForSession(const std::shared_ptr<watchSession>& s) EXCLUDES(mu);

  // status.cc
  void updateStatusLocked(ipnstate::StatusBuilder& sb) REQUIRES(mu);
  void populatePeerStatusLocked(ipnstate::StatusBuilder& sb) REQUIRES(mu);

  // intake.cc: the driver of the intake's pure steps (intake_step.h).
  // One status, from a client or the expiry timer: the intake's first half
  // under mu, the key-authority sync with mu released, the second half
  // under mu again.
  void runIntake(controlclient::Client* c, controlclient::Status st, std::optional<intakeExpiry> expiry)
      EXCLUDES(mu);
  // The intake of a status that comes with no client (the cached map at
  // start), with mu held throughout.
  void setControlClientStatusLocked(const controlclient::Status& st) REQUIRES(mu);
  // Nothing when the status is done with (an old client, an error).
  std::optional<intakeRest> beginIntakeLocked(controlclient::Client* c, const controlclient::Status& st) REQUIRES(mu);
  void finishIntakeLocked(const controlclient::Status& st, intakeRest& rest) REQUIRES(mu);
  void setNodeRemovedLocked(bool removed) REQUIRES(mu);
  // Saves the intake's preferences in the current profile; a failure is
  // logged.
  void saveIntakePrefsLocked(ipn::Prefs prefs, const ipn::NetworkProfile& np) REQUIRES(mu);
  void refuseMapWithoutLogsLocked(const netmap::NetworkMap& nm) REQUIRES(mu);
  // The timer that re-runs the intake when a key in the map expires: it
  // does nothing once a newer status came (call is no longer the latest).
  void handleNetmapExpiry(controlclient::Client* c, uint32_t call, platform::Duration delay,
                          controlclient::Status st) EXCLUDES(mu);
  void setNetMapLocked(std::shared_ptr<const netmap::NetworkMap> nm) REQUIRES(mu);
  // logauth.cc: the uploader's auth ID and token from the map's self node;
  // without a self node the auth ID is cleared. Run before the map is
  // stripped of its tokens.
  void updateLogUploadAuthLocked(const netmap::NetworkMap* nm) REQUIRES(mu);
  // debug.cc: whether the map's capabilities allow the web client.
  void setWebClientAtomicBoolLocked(const netmap::NetworkMap& nm) REQUIRES(mu);
  // Whether the node runs on its TCP/IP stack alone or routes through it.
  bool userspaceMode() const;
  void onPeerWireGuardState(const key::NodePublic& k, const wgengine::PeerSessionInfo& info);
  void handlePeerWireGuardState(const key::NodePublic& k, ipn::PeerWireGuardState st, platform::Time at,
                                const std::string& protocol) EXCLUDES(mu);
  bool anyWatcherWantsPeersLocked() REQUIRES(mu);

  // engine_status.cc: the engine's status reports.
  void setWgengineStatus(std::shared_ptr<const wgengine::Status> st, const platform::Error& err) EXCLUDES(mu);
  void setWgengineStatusLocked(const std::shared_ptr<const wgengine::Status>& st) REQUIRES(mu);
  ipn::EngineStatus parseWgStatusLocked(const wgengine::Status& st) REQUIRES(mu);

  // link.cc
  void linkChange(const netmon::ChangeDelta& delta) EXCLUDES(mu);
  void onHealthChange(const health::Change& change) EXCLUDES(mu);

  // loginurl.cc
  void setAuthURLLocked(const std::string& url) REQUIRES(mu);
  void popBrowserAuthNowLocked(const std::string& url, bool key_expired,
                               const std::shared_ptr<const ipnauth::Actor>& actor) REQUIRES(mu);
  bool validPopBrowserURLLocked(const std::string& url) REQUIRES(mu);
  // The control client's own request to show a login URL, to every watcher.
  void tellClientToBrowseToURL(const std::string& url) EXCLUDES(mu);
  // The bus's client-update notices.
  void onClientVersion(const veldcfg::ClientVersion& v) EXCLUDES(mu);
  void onVeldnetDefaultAutoUpdate(bool value) EXCLUDES(mu);

  // reconfig.cc
  void authReconfigLocked() REQUIRES(mu);
  void setDataPlanePeerRoutes() REQUIRES(mu);
  router::Config routerConfigLocked(const wgcfg::Config& wg, const ipn::Prefs& prefs,
                                    const netmap::NetworkMap* nm) REQUIRES(mu);
  void updateFilterLocked(const ipn::PrefsView& prefs) REQUIRES(mu);
  // Whether the node owning src holds cap; the filter's capability test.
  bool srcIPHasCapForFilter(const platform::net::Addr& src, std::string_view cap) const;
  void setAtomicValuesFromPrefsLocked(const ipn::PrefsView& prefs) REQUIRES(mu);
  void setTCPPortsIntercepted(std::vector<uint16_t> ports);
  void setTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& prefs) REQUIRES(mu);

  // exitnode.cc
  // System policy, then exit-node resolution; whether prefs changed.
  bool reconcilePrefsLocked(ipn::Prefs& prefs) REQUIRES(mu);
  bool applySysPolicyLocked(ipn::Prefs& prefs) REQUIRES(mu);
  // The automatic step, then the address step, edited in place.
  bool resolveExitNodeInPrefsLocked(ipn::Prefs& prefs) REQUIRES(mu);
  bool applyExitNodeSysPolicyLocked(ipn::Prefs& prefs) REQUIRES(mu);
  // Resolves the current preferences and saves them; then (refresh) the
  // data plane follows.
  bool resolveExitNodeLocked() REQUIRES(mu);
  bool refreshExitNodeLocked() REQUIRES(mu);
  // After a full map: a new suggestion, then the refresh; watchers get the
  // preferences when they changed.
  void exitNodeAfterNewMapLocked() REQUIRES(mu);
  // Records the suggestion and tells watchers when it changed.
  platform::Result<ExitNodeSuggestionResponse> suggestExitNodeLocked() REQUIRES(mu);
  void refreshAllowedSuggestions() EXCLUDES(allowedSuggestedExitNodesMu);
  std::optional<std::set<veldcfg::StableNodeID>> getAllowedSuggestions() EXCLUDES(allowedSuggestedExitNodesMu);

  // appconnector.cc
  // Every reconfiguration pass: the connector made, replaced or closed,
  // and given the capability's domains and routes.
  void reconfigAppConnectorLocked(const veldcfg::NodeView& self, const ipn::Prefs& prefs) REQUIRES(mu);
  void setHostinfoAppConnectorLocked() REQUIRES(mu);
  // After an effective pass (on a task): the learned routes advertised again.
  void readvertiseAppConnectorRoutes() EXCLUDES(mu);
  void onAppConnectorRouteUpdate(const appctype::RouteUpdate& ru);
  void onAppConnectorStoreRoutes(const appctype::RouteInfo& ri) EXCLUDES(mu);
  // The route info's key: the current profile's key, "||_routeInfo"; empty
  // for a profile without ID.
  ipn::StateKey routeInfoKeyLocked() REQUIRES(mu);
  platform::Error storeRouteInfo(const appctype::RouteInfo& ri) EXCLUDES(mu);
  platform::Result<appctype::RouteInfo> readRouteInfoLocked() REQUIRES(mu);

  // config.cc
  platform::Error initPrefsFromConfig(std::shared_ptr<const conffile::Config> c) EXCLUDES(mu);
  platform::Error setConfigLocked(std::shared_ptr<const conffile::Config> c) REQUIRES(mu);
  // Hands the file's static endpoints to the peer transport when they
  // differ from those of the file in use.
  void setStaticEndpointsFromConfigLocked(const conffile::Config& c) REQUIRES(mu);

  // debuglog.cc
  // The component's switch; none for a component this node cannot switch.
  std::function<void(bool)> componentSwitchLocked(std::string_view component) REQUIRES(mu);
  platform::Error setComponentDebugLoggingLocked(std::string_view component, platform::Time until) REQUIRES(mu);
  // Construction: stored end times still ahead switch their components on.
  void restoreComponentDebugLogging() EXCLUDES(mu);
  void stopComponentDebugTimersLocked() REQUIRES(mu);

  // syspolicy.cc
  // Registers sysPolicyChanged with the policy client and reconciles the
  // current preferences once; the function ends the watch.
  platform::Result<std::function<void()>> registerSysPolicyWatch() EXCLUDES(mu);
  // Reconciles a copy of the current preferences and commits it when that
  // changed them: the resulting preferences and whether they changed.
  std::pair<ipn::PrefsView, bool> reconcilePrefs() EXCLUDES(mu);
  // The policy client's change callback (on its task).
  void sysPolicyChanged(const syspolicy::policyclient::PolicyChange& change) EXCLUDES(mu);

  // ping.cc
  struct PeerAPIPing {
    veldcfg::NodeView peer;  // when found
    std::string base;        // the URL asked, when there is one
    platform::Error err;
  };
  PeerAPIPing pingPeerAPI(const platform::Context& ctx, const platform::net::Addr& ip) EXCLUDES(mu);

  // peerapi_listeners.cc: one listener per self address, in the map's order.
  void initPeerAPIListener() EXCLUDES(mu);
  void initPeerAPIListenerLocked() REQUIRES(mu);

  // local_intercept.cc
  // Whether ip is a single address of the self node.
  bool isLocalIP(const platform::net::Addr& ip);
  void handlePeerAPIConn(const platform::net::AddrPort& src, const platform::net::AddrPort& dst,
                         std::unique_ptr<platform::net::Conn> c) EXCLUDES(mu);
  void serveQuad100Page(platform::http::ResponseWriter& w, platform::http::Request& r) EXCLUDES(mu);
  platform::Error handleSSHConn(std::unique_ptr<platform::net::Conn> c) EXCLUDES(mu);
  platform::Error sshServerOrInit() EXCLUDES(mu);
  platform::Error handleDriveConn(std::unique_ptr<platform::net::Conn> c);

  // drive.cc
  platform::Error driveSetSharesLocked(std::vector<std::shared_ptr<drive::Share>> shares) REQUIRES(mu);
  // Tells watchers of the list unless it equals the one told last.
  void driveNotifyShares(std::vector<drive::ShareView> shares) EXCLUDES(mu, driveNotifyMu);
  // Tells watchers of the visible list (none without "drive:share") on a
  // task of its own, outside mu.
  void driveNotifyCurrentSharesLocked() REQUIRES(mu);
  void setNetMapLockedDrive() REQUIRES(mu);
  std::vector<drive::ShareView> driveSharesLocked() REQUIRES(mu);

  // profile_switch.cc
  void resetDialPlan();
  platform::Error resetForProfileChangeLocked() REQUIRES(mu);
  // What the backend keeps under a profile the manager deleted: its serve
  // configuration and app-connector routes in the store, its data and key
  // authority directories. Failures are logged.
  void profileDeletedLocked(const ipn::LoginProfileView& profile) REQUIRES(mu);

  // vka.cc: the current profile's key authority and the peer filters.
  // Makes vka match the current profile: absent without a profile ID or a
  // store directory, else opened from that directory.
  platform::Error initVKALocked() REQUIRES(mu);
  // <state dir>/vka-profiles/<current profile ID>.
  std::string chonkPathLocked() REQUIRES(mu);
  // The head's text; empty without an authority.
  std::string vkaHeadTextLocked() REQUIRES(mu);
  // Removes from nm the peers the authority does not authorise (and those
  // that key rotation made obsolete), records them in vka->filtered and sets
  // or clears the "veldnet-lock" health error from the self node's
  // signature.
  void vkaFilterNetmapLocked(netmap::NetworkMap& nm) REQUIRES(mu);
  // Turns each upsert of a peer the authority does not authorise into a
  // removal of that node; the list keeps its length and order.
  std::vector<netmap::NodeMutationPtr> vkaFilterDeltaMutsLocked(std::vector<netmap::NodeMutationPtr> muts)
      REQUIRES(mu);

  // vka_sync.cc: one synchronisation pass per network map. Takes
  // vkaSyncLock, then mu; releases mu around each request to the control
  // plane and stops with an error when the profile or the authority changed
  // meanwhile.
  platform::Error vkaSyncIfNeeded(const netmap::NetworkMap& nm, const ipn::PrefsView& prefs)
      EXCLUDES(mu, vkaSyncLock);
  platform::Error vkaSyncLocked(const key::NodePublic& nk) REQUIRES(mu, vkaSyncLock);
  // "incorrect disablement secret" leaves everything; else the store is
  // deleted and the authority goes.
  platform::Error vkaApplyDisablementLocked(const json::Bytes& secret) REQUIRES(mu);
  platform::Error vkaBootstrapFromGenesisLocked(const json::Bytes& genesis, const persist::Persist* persisted)
      REQUIRES(mu);
  // What a pass or an operation notes before it releases mu for a request.
  struct vkaNote {
    std::string profile;
    std::shared_ptr<vkaState> state;
    vka::AUMHash head;  // zero without an authority
  };
  vkaNote vkaNoteLocked() REQUIRES(mu);
  // For a sync pass: an error when the profile, the authority or its head
  // moved since the note.
  platform::Error vkaCheckNoteLocked(const vkaNote& before) REQUIRES(mu);
  // For the operations whose request itself moves the head (a key change or
  // a recovery the control plane takes, which a concurrent pass informs us
  // of): an error only when the profile or the authority object changed.
  platform::Error vkaCheckSameAuthorityLocked(const vkaNote& before) REQUIRES(mu);

  // vka_ops.cc: the node's keys as the operations read them from the
  // current preferences; each absent when all zero (or without login state).
  struct vkaKeys {
    std::optional<key::NodePublic> node;
    std::optional<key::VLPrivate> lock;
  };
  vkaKeys vkaKeysLocked() REQUIRES(mu);

  // vka_rpc.cc: the key authority's exchanges with the control plane, each
  // with its own 60-second deadline. Never called under mu: the Noise path
  // takes mu to find the control client. Failures: "req: %w", "resp: %w",
  // "request returned (%d): %s" for a status other than 200 (with the
  // server's text), "decoding JSON: %w" (also for an answer past its limit).
  // The answer's body on 200; limit bounds it, and check_ctx tests the new
  // deadline before sending ("ctx: %w").
  platform::Result<std::string> vkaNoiseRequest(std::string_view path, const std::string& json_body, int64_t limit,
                                                bool check_ctx) EXCLUDES(mu);
  platform::Result<veldcfg::VKAInitBeginResponse> vkaInitBegin(const key::NodePublic& nk, const vka::AUM& genesis)
      EXCLUDES(mu);
  platform::Result<veldcfg::VKAInitFinishResponse> vkaInitFinish(
      const key::NodePublic& nk, const json::Map<veldcfg::NodeID, veldcfg::VKAMarshaledSignature>& sigs,
      const json::Bytes& support_disablement) EXCLUDES(mu);
  // A zero head (no authority) is sent as an empty text.
  platform::Result<veldcfg::VKABootstrapResponse> vkaFetchBootstrap(const key::NodePublic& nk,
                                                                    const vka::AUMHash& head) EXCLUDES(mu);
  platform::Result<veldcfg::VKASyncOfferResponse> vkaDoSyncOffer(const key::NodePublic& nk,
                                                                 const vka::SyncOffer& offer) EXCLUDES(mu);
  platform::Result<veldcfg::VKASyncSendResponse> vkaDoSyncSend(const key::NodePublic& nk, const vka::AUMHash& head,
                                                               const std::vector<vka::AUM>& missing, bool interactive)
      EXCLUDES(mu);
  platform::Result<veldcfg::VKADisableResponse> vkaDoDisablement(const key::NodePublic& nk, const vka::AUMHash& head,
                                                                 const json::Bytes& secret) EXCLUDES(mu);
  platform::Result<veldcfg::VKASubmitSignatureResponse> vkaSubmitSignature(const key::NodePublic& nk,
                                                                           const json::Bytes& sig) EXCLUDES(mu);
  platform::Result<veldcfg::VKASignaturesUsingKeyResponse> vkaReadAffectedSigs(const key::NodePublic& nk,
                                                                               const json::Bytes& key_id) EXCLUDES(mu);

  // diskcache.cc
  // A profile's data directory (empty without a state directory or for an
  // ID that cannot name one), and the same made with mode 0700.
  std::string profileDataPathLocked(std::string_view id, std::string_view elem) REQUIRES(mu);
  platform::Result<std::string> profileMkdirAllLocked(std::string_view id, std::string_view elem) REQUIRES(mu);
  // Whether nm's self node holds "cache-network-maps" and the knob allows it.
  bool cachingNetMapsLocked(const netmap::NetworkMap* nm) REQUIRES(mu);
  // After a new map is installed: writes it, or deletes the cache.
  void cacheNetMapLocked(const std::shared_ptr<const netmap::NetworkMap>& nm) REQUIRES(mu);
  // Opens the current profile's cache (replacing one of another profile).
  platform::Result<std::string> ensureDiskCacheLocked() REQUIRES(mu);
  std::shared_ptr<netmap::NetworkMap> patchNetmapHomeDERPLocked(const netmap::NetworkMap& nm) REQUIRES(mu);
  platform::Error writeNetmapToDiskLockedWithPeers(const std::shared_ptr<const netmap::NetworkMap>& nm) REQUIRES(mu);
  platform::Error writeNetmapToDiskLockedWithoutPeers(const std::shared_ptr<const netmap::NetworkMap>& nm)
      REQUIRES(mu);
  platform::Error writePeerDeltaToDiskLocked(const std::vector<veldcfg::NodeView>& changed,
                                             const std::vector<veldcfg::StableNodeID>& removed) REQUIRES(mu);
  std::shared_ptr<const netmap::NetworkMap> loadDiskCacheLocked() REQUIRES(mu);
  void closeDiskCacheLocked() REQUIRES(mu);
  void discardDiskCacheLocked() REQUIRES(mu);

  // serve.cc
  platform::Error setServeConfigLocked(const ipn::ServeConfig* config, const std::string& etag) REQUIRES(mu);
  void reloadServeConfigLocked(const ipn::PrefsView& prefs) REQUIRES(mu);
  std::vector<uint16_t> serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& prefs)
      REQUIRES(mu);
  bool serveTargetsVeldrosindSocket(const ipn::ServeConfig* sc) const;
  // serve_proxy.cc: makes and retires the proxies the configuration names.
  void setServeProxyHandlersLocked() REQUIRES(mu);
  // serve_conn.cc: what TLS termination and forwards use of the backend.
  serveTLSDeps serveTLSDepsForConn();
  serveTCPForwardDeps serveTCPForwardDepsForConn();
  bool hasWatchSessionLocked(const std::string& session_id) REQUIRES(mu);
  // serve_vip.cc: the interception test for the services' TCP ports (no
  // map: never); kept unchanged without a network map or service
  // addresses.
  void setVIPServicesTCPPortsInterceptedLocked(const std::map<veldcfg::ServiceName, std::vector<uint16_t>>* svc_ports)
      REQUIRES(mu);
  std::vector<veldcfg::VIPService> vipServicesFromPrefsLocked(const ipn::PrefsView& prefs) REQUIRES(mu);
  // The Hostinfo steps of the serve configuration; true when hi changed.
  bool maybeUpdateHostinfoServicesHashLocked(veldcfg::Hostinfo& hi, const ipn::PrefsView& prefs) REQUIRES(mu);
  // serve_ingress.cc
  bool maybeUpdateHostinfoDeviviLocked(veldcfg::Hostinfo& hi, const ipn::PrefsView& prefs) REQUIRES(mu);
  bool shouldWireInactiveIngressLocked() REQUIRES(mu);
  // Runs the Hostinfo steps on a copy of the host record; a changed record
  // replaces it and goes to the control client.
  void updateServeHostinfoLocked(const ipn::PrefsView& prefs) REQUIRES(mu);
  // serve_listeners.cc: host listeners on the node's addresses for the
  // served ports (only when the node has a real TUN device); a port that
  // is no longer served closes its listeners.
  void updateServeTCPPortNetMapAddrListenersLocked(const std::vector<uint16_t>& ports) REQUIRES(mu);
  std::shared_ptr<localListener> newServeListener(const platform::Context& parent, const platform::net::AddrPort& ap,
                                                  logger::Logf lf);
  // Closes every serve listener and forgets them; the caller waits for
  // the returned listeners' tasks without mu.
  std::vector<std::shared_ptr<localListener>> closeServeListenersLocked() REQUIRES(mu);
  // What every host listener shares: its connections' tasks go to the
  // backend's tracker, and its bind failures are worth a line only while a
  // host interface carries the address.
  std::function<void(platform::Task t)> hostListenerSpawner();
  std::function<bool(const platform::net::Addr& ip)> hostListenerOnHost();
  void cancelWatchSessionsLocked(const std::string& session_id) REQUIRES(mu);

  // ---- Set once (at construction, or by the embedded server right after).
  platform::Context ctx;
  platform::CancelCauseFunc ctxCancel;
  const logger::Logf logf;
  logger::Logf keyLogf, statsLogf;
  vdd::System& sys;
  std::shared_ptr<eventbus::Bus> bus;
  std::shared_ptr<eventbus::Client> eventClient;
  execqueue::ExecQueue appcTask;
  health::Tracker health;
  const syspolicy::policyclient::Client* polc = nullptr;
  struct userMetrics {
    usermetric::Gauge advertisedRoutes;
    usermetric::Gauge approvedRoutes;
  } metrics;
  std::shared_ptr<wgengine::Engine> e;
  // Held around each status request and by shut-down as it marks the
  // engine closed; taken before mu (the report reaches the backend).
  platform::Mutex engineCloseMu;
  bool engineClosed GUARDED_BY(engineCloseMu) = false;
  std::shared_ptr<rozivodod::Conn> conn;
  std::shared_ptr<ipn::StateStore> store;
  std::shared_ptr<vddial::Dialer> dialer;
  const logid::PublicID backendLogID;
  std::function<void()> unregisterSysPolicyWatch;
  std::string varRoot;
  std::function<void()> logFlushFunc;
  std::shared_ptr<LogUploadAuthTarget> logUploader;
  std::shared_ptr<LogTapTarget> logTapTarget;
  const std::shared_ptr<logAuthCache> logAuth = std::make_shared<logAuthCache>();
  std::unique_ptr<expiryManager> em;
  std::once_flag shutdownOnce;
  std::atomic<uint32_t> numClientStatusCalls{0};
  tasks::Tracker taskTracker;
  std::shared_ptr<ExtensionHost> extHost;
  const controlclient::LoginFlags loginFlags;
  execqueue::ExecQueue peerWGStateQueue;
  const std::shared_ptr<dialPlanHolder> dialPlan = std::make_shared<dialPlanHolder>();
  vdtime::DefaultClock clock;
  const std::shared_ptr<lockWatchdog> watchdog = lockWatchdog::New(clock, logf, [this] { probeLocks(); });
  // Never set in this system.
  std::atomic<bool> hardwareAttested{false};
  syncs::AtomicValue<std::string> pushDeviceToken;
  std::atomic<bool> ignoreControlClientUpdates{false};
  syncs::AtomicValue<std::shared_ptr<nodeBackend>> currentNodeAtomic;
  // The share list watchers were told of last; none before the first.
  platform::Mutex driveNotifyMu;
  std::optional<std::vector<drive::ShareView>> driveLastNotified GUARDED_BY(driveNotifyMu);

  // ---- The data plane (reconfig.cc, dataplane.cc): read without mu.
  // A pass waits for mu; later requests join it.
  std::atomic<bool> existsPendingAuthReconfig{false};
  atomicInterceptPorts shouldInterceptTCPPortAtomic;
  syncs::AtomicValue<ipset::ContainsIPFunc> containsViaIPFuncAtomic;
  std::atomic<bool> sshAtomicBool{false};
  // The web client may run: the self node lacks "disable-web-client".
  std::atomic<bool> webClientAtomicBool{false};
  std::atomic<bool> exposeRemoteWebClientAtomicBool{false};
  // The web client's server and local API client (web_client.cc).
  struct webClientState;
  const std::shared_ptr<webClientState> webClient = newWebClientState();
  static std::shared_ptr<webClientState> newWebClientState();
  // Serves the connections to port 80 of the service address when the web
  // client does not (local_intercept.cc).
  platform::http::Server quad100HTTP;
  // Each own address's peer API port; none without listeners.
  syncs::AtomicValue<std::shared_ptr<const std::map<platform::net::Addr, uint16_t>>> peerAPIPortsByAddr;
  // The peers the policy allows as suggestions; none: every peer.
  platform::Mutex allowedSuggestedExitNodesMu;
  std::optional<std::set<veldcfg::StableNodeID>> allowedSuggestedExitNodes GUARDED_BY(allowedSuggestedExitNodesMu);

  // ---- Guarded by mu.
  // The inputs of the installed packet filter; none before the first.
  std::shared_ptr<const filterInputs> lastFilterInputs GUARDED_BY(mu);
  // The machine's interfaces as the router configuration and the packet
  // filter see them; tests give fixed ones.
  std::function<platform::Result<interfaceClasses>()> interfaceClassifier GUARDED_BY(mu) =
      internalAndExternalInterfaces;
  std::function<platform::Result<interfaceRouteSet>()> interfaceRouteLister GUARDED_BY(mu) = interfaceRoutes;
  // Serialises key authority synchronisation passes (vka_sync.cc); always
  // taken before mu.
  platform::Mutex vkaSyncLock;
  backendMutex mu;
  bool shutdownCalled GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
  std::unique_ptr<profileManager> pm GUARDED_BY(mu);
  ControlClientGen ccGen GUARDED_BY(mu);
  std::shared_ptr<controlclient::Client> cc GUARDED_BY(mu);
  std::shared_ptr<controlclient::Auto> ccAuto GUARDED_BY(mu);
  key::MachinePrivate machinePrivKey GUARDED_BY(mu);
  ipn::State state GUARDED_BY(mu) = ipn::State::NoState;
  std::shared_ptr<const veldcfg::Hostinfo> hostinfo GUARDED_BY(mu);
  std::shared_ptr<platform::TimerController> nmExpiryTimer GUARDED_BY(mu);
  std::vector<veldcfg::Endpoint> endpoints GUARDED_BY(mu);
  bool blocked GUARDED_BY(mu) = false;
  // Counts authReconfigLocked passes, so that an intake whose state change
  // already reconfigured with the new map does not do it a second time.
  uint64_t authReconfigPasses GUARDED_BY(mu) = 0;
  bool keyExpired GUARDED_BY(mu) = false;
  bool nodeRemoved GUARDED_BY(mu) = false;
  std::string authURL GUARDED_BY(mu);
  std::string activeLogin GUARDED_BY(mu);
  platform::Time authURLTime GUARDED_BY(mu);
  // Who waits for the next login URL; kept alive until it is shown.
  std::shared_ptr<const ipnauth::Actor> authActor GUARDED_BY(mu);
  netmon::StatePtr interfaceState GUARDED_BY(mu);
  std::vector<std::shared_ptr<peerAPIListener>> peerAPIListeners GUARDED_BY(mu);
  PeerAPIServerFactory peerAPIServerFactory GUARDED_BY(mu);
  std::shared_ptr<PeerAPIServer> peerAPIServer GUARDED_BY(mu);
  ipn::EngineStatus engineStatus GUARDED_BY(mu);
  platform::Time lastStatusTime GUARDED_BY(mu);
  std::shared_ptr<const veldcfg::ClientVersion> lastClientVersion GUARDED_BY(mu);
  bool refreshAutoExitNode GUARDED_BY(mu) = false;
  std::shared_ptr<platform::TimerController> reconnectTimer GUARDED_BY(mu);
  // Which scheduling the armed reconnect timer belongs to: a callback of an
  // older one finds another number and does nothing.
  uint64_t reconnectGen GUARDED_BY(mu) = 0;
  platform::CancelFunc notifyCancel GUARDED_BY(mu);
  ipn::ServeConfigView serveConfig GUARDED_BY(mu);
  std::string lastServeConfJSON GUARDED_BY(mu);  // the stored serve bytes last loaded
  // The proxies by backend text; written under mu by
  // setServeProxyHandlersLocked, read by every request without mu.
  const std::shared_ptr<serveProxyCache> serveProxyHandlers = newServeProxyCache();
  // The servers of served HTTP and HTTPS connections; shut-down closes them.
  const std::shared_ptr<serveConnServers> serveConns = newServeConnServers();
  // The TCP forwards under way, apart from the HTTP servers so that neither
  // crowds out the other.
  const std::shared_ptr<serveConnServers> serveForwards = newServeConnServers();
  // The served certificates as last parsed, for every handshake to reuse.
  const std::shared_ptr<serveCertCache> serveCerts = newServeCertCache();
  // The services' interception test (serve_vip.cc); none: never.
  const std::shared_ptr<vipInterceptCell> shouldInterceptVIPServicesTCPPortAtomic = newVIPInterceptCell();
  // The byte counters of service connections, registered at construction.
  std::shared_ptr<serveMetrics> serveMetricsPtr;
  DeviviFlowHook getTCPHandlerForDeviviFlow GUARDED_BY(mu);
  // The host listeners by node address and port (serve_listeners.cc).
  std::map<platform::net::AddrPort, std::shared_ptr<localListener>> serveListeners GUARDED_BY(mu);
  // The web client's host listeners on port 5252 (web_client.cc).
  std::map<platform::net::AddrPort, std::shared_ptr<localListener>> webClientListeners GUARDED_BY(mu);
  // Present exactly while the preferences ask for an app connector (after
  // the next reconfiguration pass).
  std::shared_ptr<appc::AppConnector> appConnector GUARDED_BY(mu);
  // The node configuration file in use (config.cc); none without one.
  std::shared_ptr<const conffile::Config> conf GUARDED_BY(mu);
  // Per component, the end of its verbose logging and the timer that ends
  // it (debuglog.cc).
  struct componentLogState {
    platform::Time until;
    std::shared_ptr<platform::TimerController> timer;
  };
  std::map<std::string, componentLogState> componentLogUntil GUARDED_BY(mu);
  bool overrideAlwaysOn GUARDED_BY(mu) = false;
  bool overrideExitNodePolicy GUARDED_BY(mu) = false;
  bool egg GUARDED_BY(mu) = false;
  veldcfg::StableNodeID lastSuggestedExitNode GUARDED_BY(mu);
  // The open network-map disk cache (none: cache null, dir empty).
  struct {
    std::string dir;
    std::shared_ptr<netmapcache::Cache> cache;
  } diskCache GUARDED_BY(mu);
  // A test run counts as having a network when the control client is
  // paused for the lack of one; tests of that rule switch it off.
  bool testRunHasNetwork GUARDED_BY(mu) = true;
  // The current profile's key authority (vka.cc); absent while it has none.
  std::shared_ptr<vkaState> vka GUARDED_BY(mu);

  // ---- Watchers and the tunnel state they may ask for (notify.cc,
  // status.cc, intake.cc); guarded by mu.
  std::map<std::string, std::shared_ptr<watchSession>> notifyWatchers GUARDED_BY(mu);
  // By stable node ID; nil until the engine reports a peer's tunnel state.
  json::Map<veldcfg::StableNodeID, ipn::PeerState> peerWGState GUARDED_BY(mu);
  std::map<key::NodePublic, veldcfg::StableNodeID> peerWGStableIDByKey GUARDED_BY(mu);
};

// The backend's extension of concrete type T: (it, true), or (null, false)
// when b is null or has none. Reads the host's type map without a lock.
template <class T>
std::pair<T*, bool> GetExt(LocalBackend* b) {
  if (b == nullptr) return {nullptr, false};
  T* ext = b->extensionHost().GetExt<T>();
  return {ext, ext != nullptr};
}

}  // namespace vd::ipnlocal
