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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/controlclient/client.h"
#include "control/controlclient/options.h"
#include "control/controlclient/status.h"
#include "health/health.h"
#include "ipn/backend.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnlocal/backend_mutex.h"
#include "ipn/ipnlocal/ext_host.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "ipn/serve.h"
#include "ipn/store.h"
#include "net/netmon/monitor.h"
#include "net/netmon/state.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/time/time.h"
#include "syncs/atomic_value.h"
#include "types/key/machine.h"
#include "types/logger/logger.h"
#include "types/logid/logid.h"
#include "util/eventbus/bus.h"
#include "util/execqueue/execqueue.h"
#include "util/tasks/tasks.h"
#include "util/usermetric/usermetric.h"
#include "vdd/vdd.h"
#include "vdtime/clock.h"
#include "veldcfg/hostinfo.h"
#include "wgengine/engine.h"
#include "wgengine/filter/filter.h"

namespace vd::controlclient {
class Auto;
}
namespace vd::vddial {
class Dialer;
}
namespace vd::rozivodod {
class Conn;
struct HomeDERPChanged;
}  // namespace vd::rozivodod

namespace vd::ipnlocal {

namespace json = platform::json;

class expiryManager;
class nodeBackend;
class profileManager;

// Login flag: profiles are handled the same way on every operating system
// (the profile manager gets an empty OS name).
inline constexpr controlclient::LoginFlags LoginLocalBackendOSNeutral = 8;

// Makes a control client; the default calls the control client's
// constructor.
using ControlClientGen =
    std::function<platform::Result<std::shared_ptr<controlclient::Client>>(const controlclient::Options& opts)>;

// The control client's own constructor.
ControlClientGen defaultControlClientGen();

// One peer API listener, on one of the node's addresses.
struct peerAPIListener {
  platform::net::Addr ip;
  uint16_t port = 0;
};

// Where the control plane's dial plan is kept for the control client.
class dialPlanHolder final : public controlclient::ControlDialPlanner {
 public:
  std::shared_ptr<const veldcfg::ControlDialPlan> Load() override { return plan_.Load(); }
  void Store(std::shared_ptr<const veldcfg::ControlDialPlan> plan) override { plan_.Store(std::move(plan)); }

 private:
  syncs::AtomicValue<std::shared_ptr<const veldcfg::ControlDialPlan>> plan_;
};

class LocalBackend final : public Backend,
                           public controlclient::Observer,
                           public std::enable_shared_from_this<LocalBackend> {
  struct PassKey {};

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

  // ---- notify.cc: every change the backend reports.
  void SendNotify(ipn::Notify n) override { send(std::move(n)); }

  // ---- intake.cc: the control client's statuses.
  void SetControlClientStatus(controlclient::Client* c, const controlclient::Status& st) override EXCLUDES(mu);

  // ---- loginurl.cc: shows a stored login URL again (less than 167 h old)
  // or asks the control client for an interactive login, whose URL then
  // goes to actor alone.
  platform::Error StartLoginInteractiveAs(const platform::Context& ctx, std::shared_ptr<const ipnauth::Actor> actor)
      EXCLUDES(mu);

  // ---- reconfig.cc: rebuilds and applies the data plane's configuration.
  void authReconfig() override EXCLUDES(mu);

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

 private:
  friend class LocalBackendPeer;  // tests

  platform::Error init() EXCLUDES(mu);

  // local.cc
  void setFilter(std::shared_ptr<const filter::Filter> f);
  void onHomeDERPUpdate(const rozivodod::HomeDERPChanged& ev) EXCLUDES(mu);
  void setNetInfo(std::shared_ptr<const veldcfg::NetInfo> ni) EXCLUDES(mu);
  void installEngineCallbacks();

  // state.cc
  ipn::State nextStateLocked() REQUIRES(mu);
  void enterStateLocked(ipn::State new_state) REQUIRES(mu);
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
  void onEditPrefsLocked(const ipnauth::Actor& actor, const ipn::MaskedPrefs& mp, const ipn::PrefsView& old_prefs,
                         const ipn::PrefsView& new_prefs) REQUIRES(mu);
  ipn::PrefsView setPrefsLocked(std::shared_ptr<ipn::Prefs> new_prefs) REQUIRES(mu);
  void startReconnectTimerLocked(platform::Duration d) REQUIRES(mu);
  void resetAlwaysOnOverrideLocked() REQUIRES(mu);

  // hostinfo.cc
  void applyPrefsToHostinfoLocked(veldcfg::Hostinfo& hi, const ipn::PrefsView& prefs) REQUIRES(mu);
  std::shared_ptr<veldcfg::Hostinfo> hostInfoWithServicesLocked() REQUIRES(mu);
  void doSetHostinfoFilterServicesLocked() REQUIRES(mu);
  void updateWarnSync(const ipn::PrefsView& prefs);
  void updateNoSNATExitNodeWarning(const ipn::PrefsView& prefs);

  // notify.cc
  void send(ipn::Notify n) EXCLUDES(mu);
  void sendLocked(ipn::Notify n) REQUIRES(mu);

  // intake.cc
  void setControlClientStatusLocked(controlclient::Client* c, const controlclient::Status& st) REQUIRES(mu);
  void setNodeRemovedLocked(bool removed) REQUIRES(mu);
  // The timer that re-runs the intake when a key in the map expires: it
  // does nothing once a newer status came (call is no longer the latest).
  void handleNetmapExpiry(controlclient::Client* c, uint32_t call, platform::Duration delay,
                          controlclient::Status st) EXCLUDES(mu);
  void setNetMapLocked(std::shared_ptr<const netmap::NetworkMap> nm) REQUIRES(mu);
  void onPeerWireGuardState(const key::NodePublic& k, const wgengine::PeerSessionInfo& info);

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

  // reconfig.cc
  void authReconfigLocked() REQUIRES(mu);
  void updateFilterLocked(const ipn::PrefsView& prefs) REQUIRES(mu);
  void setAtomicValuesFromPrefsLocked(const ipn::PrefsView& prefs) REQUIRES(mu);

  // exitnode.cc
  bool reconcilePrefsLocked(ipn::Prefs& prefs) REQUIRES(mu);
  bool resolveExitNodeInPrefsLocked(ipn::Prefs& prefs) REQUIRES(mu);
  bool applyExitNodeSysPolicyLocked(ipn::Prefs& prefs) REQUIRES(mu);
  void RefreshExitNode() EXCLUDES(mu);

  // diskcache.cc
  std::shared_ptr<const netmap::NetworkMap> loadDiskCacheLocked() REQUIRES(mu);
  platform::Error writeNetmapToDiskLockedWithoutPeers() REQUIRES(mu);
  void closeDiskCacheLocked() REQUIRES(mu);

  // serve.cc
  platform::Error setServeConfigLocked(const ipn::ServeConfig* config, const std::string& etag) REQUIRES(mu);
  void reloadServeConfigLocked(const ipn::PrefsView& prefs) REQUIRES(mu);
  std::vector<uint16_t> serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& prefs)
      REQUIRES(mu);
  bool serveTargetsVeldrosindSocket(const ipn::ServeConfig* sc) const;
  bool hasWatchSessionLocked(const std::string& session_id) REQUIRES(mu);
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
  std::shared_ptr<rozivodod::Conn> conn;
  std::shared_ptr<ipn::StateStore> store;
  std::shared_ptr<vddial::Dialer> dialer;
  const logid::PublicID backendLogID;
  std::function<void()> unregisterSysPolicyWatch;
  std::string varRoot;
  std::function<void()> logFlushFunc;
  std::unique_ptr<expiryManager> em;
  std::once_flag shutdownOnce;
  std::atomic<uint32_t> numClientStatusCalls{0};
  tasks::Tracker taskTracker;
  std::shared_ptr<ExtensionHost> extHost;
  const controlclient::LoginFlags loginFlags;
  execqueue::ExecQueue peerWGStateQueue;
  const std::shared_ptr<dialPlanHolder> dialPlan = std::make_shared<dialPlanHolder>();
  vdtime::DefaultClock clock;
  // Never set in this system.
  std::atomic<bool> hardwareAttested{false};
  syncs::AtomicValue<std::string> pushDeviceToken;
  std::atomic<bool> ignoreControlClientUpdates{false};
  syncs::AtomicValue<std::shared_ptr<nodeBackend>> currentNodeAtomic;

  // ---- Guarded by mu.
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
  bool keyExpired GUARDED_BY(mu) = false;
  bool nodeRemoved GUARDED_BY(mu) = false;
  std::string authURL GUARDED_BY(mu);
  std::string activeLogin GUARDED_BY(mu);
  platform::Time authURLTime GUARDED_BY(mu);
  // Who waits for the next login URL; kept alive until it is shown.
  std::shared_ptr<const ipnauth::Actor> authActor GUARDED_BY(mu);
  netmon::StatePtr interfaceState GUARDED_BY(mu);
  std::vector<std::shared_ptr<peerAPIListener>> peerAPIListeners GUARDED_BY(mu);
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
  bool overrideAlwaysOn GUARDED_BY(mu) = false;
  bool overrideExitNodePolicy GUARDED_BY(mu) = false;
  bool egg GUARDED_BY(mu) = false;
  // A test run counts as having a network when the control client is
  // paused for the lack of one; tests of that rule switch it off.
  bool testRunHasNetwork GUARDED_BY(mu) = true;
};

}  // namespace vd::ipnlocal
