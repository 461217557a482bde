/*
 * Builds the backend from the parts in the node's registry and connects it to the sources that
 * report to it: the engine, the peer transport, the event bus and the policy client.
 * NewLocalBackend makes the object and runs init, which stops at the first error it returns; Start
 * is a separate, later step. Events come in through callbacks that hold a weak reference, and the
 * two handlers defined here, for home region and network info changes, take mu before they touch
 * guarded state.
 */
#include "ipn/ipnlocal/local.h"

#include "appc/appconnector.h"
#include "control/controlclient/direct.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/serve_vip.h"
#include "net/netmon/monitor.h"
#include "net/vddial/vddial.h"
#include "platform/demangle/demangle.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "types/appctype/appctype.h"
#include "types/logger/ratelimit.h"
#include "util/eventbus/subscribe.h"
#include "util/testenv/testenv.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

namespace {

constexpr platform::Duration kLogOnChangeInterval = 5 * platform::Minute;

}  // namespace

// Only stores its arguments. The rest waits for init, because weak_from_this works only once a
// shared_ptr owns the object.
LocalBackend::LocalBackend(PassKey, logger::Logf logf_in, logid::PublicID log_id, vdd::System& sys_in,
                           controlclient::LoginFlags login_flags)
    : logf(std::move(logf_in)), sys(sys_in), backendLogID(log_id), loginFlags(login_flags) {}

LocalBackend::~LocalBackend() {
  // The function is empty when init failed before it made the context.
  if (ctxCancel) ctxCancel(platform::NewError("backend destroyed"));
}

platform::Result<std::shared_ptr<LocalBackend>> LocalBackend::NewLocalBackend(logger::Logf logf, logid::PublicID log_id,
                                                                              vdd::System& sys,
                                                                              controlclient::LoginFlags login_flags) {
  auto b = std::make_shared<LocalBackend>(PassKey{}, std::move(logf), log_id, sys, login_flags);
  // On failure the only reference is dropped here, so the destructor must cope with a half-built
  // backend.
  if (platform::Error err = b->init()) return err;
  return b;
}

platform::Error LocalBackend::init() {
  e = sys.Engine.Get();
  store = sys.StateStore.Get();
  if (!sys.Dialer.IsSet() || !sys.Dialer.Get()) return platform::NewError("dialer to NewLocalBackend must be set");
  dialer = sys.Dialer.Get();
  std::shared_ptr<netmon::Monitor> net_mon = dialer->NetMon();
  if (!net_mon) return platform::NewError("dialer to NewLocalBackend must have a NetMon");
  if (sys.RozivOdod.IsSet()) conn = sys.RozivOdod.Get();
  if (sys.HealthTracker.IsSet() && sys.HealthTracker.Get()) health = *sys.HealthTracker.Get();
  if (sys.Bus.IsSet()) bus = sys.Bus.Get();

  std::string goos = "windows";
  // The OS-neutral flag wins: with bit 8 set the name is empty and VD_DEBUG_FAKE_OS is not read.
  // Otherwise a non-empty variable replaces "windows".
  if ((loginFlags & LoginLocalBackendOSNeutral) != 0) {
    goos.clear();
  } else if (std::string fake = envknob::String("VD_DEBUG_FAKE_OS"); !fake.empty()) {
    goos = std::move(fake);
  }
  // The manager runs every operation under mu, its deletions included.
  auto made_pm = profileManager::newProfileManagerWithGOOS(store, logf, health, goos, clock.clock,
                                                           [this](const ipn::LoginProfileView& p) {
                                                             mu.AssertHeld();
                                                             profileDeletedLocked(p);
                                                           });
  if (!made_pm.ok()) return made_pm.error();

  envknob::LogCurrent(logf);

  std::tie(ctx, ctxCancel) = platform::WithCancelCause(platform::Background());
  usermetric::Registry& reg = sys.UserMetricsRegistry();
  metrics.advertisedRoutes =
      reg.NewGauge("veldrosind_advertised_routes", "Number of advertised network routes (e.g. by a subnet router)");
  metrics.approvedRoutes =
      reg.NewGauge("veldrosind_approved_routes", "Number of approved network routes (e.g. by a subnet router)");
  serveMetricsPtr = newServeMetrics(reg);
  // Port 80 of the service address: the local host's, and whoever else
  // routes to it.
  platform::http::SetExposedBounds(quad100HTTP);
  quad100HTTP.handler = [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
    serveQuad100Page(w, r);
  };
  quad100HTTP.error_log = [this](const std::string& line) { logf("%s", line); };
  // Reads the clock member at each call, so a clock set later by SetClockForTest also times these
  // two loggers.
  auto now = [this] { return clock.Now(); };
  keyLogf = logger::LogOnChange(logf, kLogOnChangeInterval, now);
  statsLogf = logger::LogOnChange(logf, kLogOnChangeInterval, now);
  polc = &sys.PolicyClientOrDefault();
  em = std::make_unique<expiryManager>(logf, bus, clock.clock);

  {
    backendLock lock(mu);
    pm = std::move(*made_pm);
  }

  auto nb = nodeBackend::newNodeBackend(ctx, logf, bus);
  // setFilter and others dereference currentNode() without a null check, so a view must be in
  // place before anything below can call them.
  currentNodeAtomic.Store(nb);
  nb->ready();

  installEngineCallbacks();

  // Comes before the extension host's first profile notice, so that notice carries whatever
  // preferences the initial configuration leaves current.
  if (std::shared_ptr<const conffile::Config> initial = sys.InitialConfig) {
    if (platform::Error err = initPrefsFromConfig(std::move(initial))) return err;
  }

  auto extHostOr = ExtensionHost::newExtensionHost(logf, this);
  if (!extHostOr.ok()) return platform::Errorf("failed to create extension host: %w", extHostOr.error());
  extHost = std::move(*extHostOr);
  {
    backendLock lock(mu);
    // The profile was chosen before the host existed, so the host is told of it by hand. One hold
    // of mu covers both calls, and no profile change can slip in between.
    pm->SetExtensionHost(extHost.get());
    extHost->NotifyProfileChange(pm->CurrentProfile(), pm->CurrentPrefs(), false);
  }

  registerNoiseRoundTripper();

  auto unregister = registerSysPolicyWatch();
  if (!unregister.ok()) return unregister.error();
  unregisterSysPolicyWatch = std::move(*unregister);

  std::shared_ptr<const filter::Filter> empty =
      filter::Filter::New({}, nullptr, nullptr, nullptr, nullptr, logf);
  setFilter(empty);
  e->SetJailedFilter(empty);

  // The backend owns the engine, so a strong reference in the engine's callback would form a cycle
  // and keep both alive for good. A call that comes after the backend is gone finds lock() null
  // and does nothing.
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  e->SetStatusCallback([weak](std::shared_ptr<const wgengine::Status> st, platform::Error err) {
    if (auto b = weak.lock()) b->setWgengineStatus(std::move(st), err);
  });

  {
    backendLock lock(mu);
    // The ChangeDelta subscription below brings only later changes, so the starting state is read
    // here.
    interfaceState = net_mon->InterfaceState();
  }

  // The embedder chooses the system's parts; a backend without a device still
  // runs (tests build them), so this never stops the process.
  if (!sys.Tun.IsSet()) {
    platform::log::PeerBug(logf, "ipnlocal.peerAPIPort", "failed to wire up PeerAPI port for engine %s",
                           platform::DynamicTypeName(*e));
  }

  restoreComponentDebugLogging();

  if (bus) {
    eventClient = bus->Client("ipnlocal.LocalBackend");
    eventbus::SubscribeFunc<rozivodod::HomeDERPChanged>(*eventClient, [weak](const rozivodod::HomeDERPChanged& ev) {
      if (auto b = weak.lock()) b->onHomeDERPUpdate(ev);
    });
    eventbus::SubscribeFunc<netmon::ChangeDelta>(*eventClient, [weak](const netmon::ChangeDelta& delta) {
      if (auto b = weak.lock()) b->linkChange(delta);
    });
    eventbus::SubscribeFunc<health::Change>(*eventClient, [weak](const health::Change& change) {
      if (auto b = weak.lock()) b->onHealthChange(change);
    });
    eventbus::SubscribeFunc<appctype::RouteUpdate>(*eventClient, [weak](const appctype::RouteUpdate& ru) {
      if (auto b = weak.lock()) b->onAppConnectorRouteUpdate(ru);
    });
    eventbus::SubscribeFunc<appctype::RouteInfo>(*eventClient, [weak](const appctype::RouteInfo& ri) {
      if (auto b = weak.lock()) b->onAppConnectorStoreRoutes(ri);
    });
    // Client-update notices (loginurl.cc).
    eventbus::SubscribeFunc<veldcfg::ClientVersion>(*eventClient, [weak](const veldcfg::ClientVersion& v) {
      if (auto b = weak.lock()) b->onClientVersion(v);
    });
    eventbus::SubscribeFunc<controlclient::AutoUpdate>(*eventClient, [weak](const controlclient::AutoUpdate& au) {
      if (auto b = weak.lock()) b->onVeldnetDefaultAutoUpdate(au.Value);
    });
  }

  if (conn) {
    conn->SetNetInfoCallback([weak](std::shared_ptr<const veldcfg::NetInfo> ni) {
      if (auto b = weak.lock()) b->setNetInfo(std::move(ni));
    });
  }
  return {};
}

void LocalBackend::SetControlClientGenForTest(ControlClientGen gen) {
  testenv::AssertInTest();
  backendLock lock(mu);
  ccGen = std::move(gen);
}

// The clock is not guarded by mu, so the swap must come before other tasks read it.
void LocalBackend::SetClockForTest(std::shared_ptr<const vdtime::Clock> c) {
  testenv::AssertInTest();
  clock.clock = std::move(c);
}

std::shared_ptr<nodeBackend> LocalBackend::currentNode() const { return currentNodeAtomic.Load(); }

// The raw pointer does not keep the view alive: once the backend switches to another view, it is
// valid only while someone else holds the old one.
ipnext::NodeBackend* LocalBackend::NodeBackend() { return currentNode().get(); }

ipn::State LocalBackend::State() {
  backendLock lock(mu);
  return state;
}

ipn::PrefsView LocalBackend::Prefs() {
  backendLock lock(mu);
  return stripKeysFromPrefs(pm->CurrentPrefs());
}

// The node view, the engine and the transport must hold the same filter, so changes go through
// here. The jailed filter is separate, and init sets it directly.
void LocalBackend::setFilter(std::shared_ptr<const filter::Filter> f) {
  currentNode()->setFilter(f);
  e->SetFilter(f);
  if (conn) conn->SetFilter(f);
}

void LocalBackend::onHomeDERPUpdate(const rozivodod::HomeDERPChanged& ev) {
  backendLock lock(mu);
  std::shared_ptr<nodeBackend> nb = currentNode();
  std::shared_ptr<const veldcfg::DERPMap> dm = nb->DERPMap();
  // A region the current map does not list, or any region while there is no map, is ignored.
  if (!dm || !dm->Regions.contains(ev.New)) return;
  int64_t old_region = ev.Old;
  // Moves the home only if it is still the one the event started from. For Old 1 and New 2, a
  // stored 1 becomes 2, while a stored 3 stays and the event is dropped. The swap precedes the
  // caching checks, so the home in memory also follows on nodes that cache nothing.
  if (!nb->homeDERP().compare_exchange_strong(old_region, ev.New)) return;
  if (!nb->SelfHasCap("cache-network-maps")) return;
  if (!envknob::BoolDefaultTrue("VD_USE_CACHED_NETMAP")) return;
  // A failed write is only logged; the new home region stays in effect in memory.
  if (platform::Error err = writeNetmapToDiskLockedWithoutPeers(nb->NetMap())) logf("update netmap cache: %v", err);
}

// Decides under mu and acts after releasing it, since RefreshExitNode takes mu itself. The copied
// pointer keeps the client alive even if it is replaced meanwhile.
void LocalBackend::setNetInfo(std::shared_ptr<const veldcfg::NetInfo> ni) {
  std::shared_ptr<controlclient::Client> client;
  bool refresh = false;
  {
    backendLock lock(mu);
    client = cc;
    // The pending request is used up only once the transport counts at least one DERP; with none
    // it stays set for a later report.
    if (conn && conn->DERPs() > 0) {
      refresh = refreshAutoExitNode;
      refreshAutoExitNode = false;
    }
    ipn::PrefsView prefs = pm->CurrentPrefs();
    // While the exit node ID is still the literal "auto:any", each report asks for a refresh, even
    // with the flag clear and DERPs() at 0.
    if (prefs.valid() && !prefs.AutoExitNode().empty() && prefs.ExitNodeID().v == "auto:any") refresh = true;
  }
  // A null report sends nothing to the client but can still lead to the refresh below.
  if (client && ni) client->SetNetInfo(ni.get());
  if (refresh) RefreshExitNode();
}

}  // namespace vd::ipnlocal
