// The host record from the preferences, the service list handed to the
// control client with it, and the health warnings that follow the
// preferences.

#include <algorithm>

#include "envknob/envknob.h"
#include "feature/feature.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/package.h"
#include "platform/log/bug.h"

namespace vd::ipnlocal {

namespace {

// IPv4 before IPv6, then the shorter prefix, then the address.
bool routeLess(const platform::net::Prefix& a, const platform::net::Prefix& b) {
  if (a.Address().Is4() != b.Address().Is4()) return a.Address().Is4();
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  return a.Address() < b.Address();
}

// Sorting comes first because std::unique drops only neighbours that are equal; less must
// therefore place equal elements side by side.
template <class T, class Less>
json::List<T> sortedUnique(const json::List<T>& in, Less less) {
  // An unset list comes back as a default-constructed one and is not turned into an explicit empty
  // list.
  if (in.IsNil()) return {};
  std::vector<T> v = in.vec();
  std::sort(v.begin(), v.end(), less);
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return json::List<T>(std::move(v));
}

// The last port of a service of that proto; 0 when there is none.
uint16_t lastPort(const json::List<veldcfg::Service>& services, std::string_view proto) {
  uint16_t port = 0;
  for (const veldcfg::Service& s : services) {
    if (s.Proto == proto) port = s.Port;
  }
  return port;
}

}  // namespace

// Changes hi in place. Most fields are overwritten on each call, but the host name and the exit
// node can keep what the record already held, so the result depends on the record passed in. The
// view must hold preferences, as it is dereferenced unchecked.
void LocalBackend::applyPrefsToHostinfoLocked(veldcfg::Hostinfo& hi, const ipn::PrefsView& prefs_view) {
  const ipn::Prefs& prefs = *prefs_view.get();
  if (!prefs.Hostname.empty()) hi.Hostname = prefs.Hostname;
  hi.rare.mut().RoutableIPs = sortedUnique(prefs.AdvertiseRoutes, routeLess);
  hi.rare.mut().RequestTags = sortedUnique(prefs.AdvertiseTags, std::less<std::string>());
  hi.ShieldsUp = prefs.ShieldsUp;
  // The preference alone is not enough: the feature must also be registered in this build.
  hi.RemoteConfig = prefs.RemoteConfig && feature::IsRegistered("remoteconfig");
  hi.AllowsUpdate =
      feature::IsRegistered("clientupdate") && (envknob::AllowsRemoteUpdate() || prefs.AutoUpdate.Apply.EqualBool(true));

  int advertised = 0;
  for (const platform::net::Prefix& p : prefs.AdvertiseRoutes) {
    if (p.Bits() != 0) ++advertised;
  }
  metrics.advertisedRoutes.Set(advertised);

  if (!hi.rare->RoutableIPs.empty() && !sys.IsNetstackRouter() && !sys.IsNetstack()) {
    // IP forwarding is never broken on this platform.
    health.SetIPForwardingCheck([] { return false; });
  } else {
    // Takes away a check that earlier preferences may have installed.
    health.SetIPForwardingCheck(nullptr);
  }

  // No SSH host-key provider exists here.
  hi.SSH_HostKeys = {};
  hi.PeerRelay = prefs.RelayServerPort.has_value();
  hi.AppConnector = opt::Bool::NewBool(prefs.AppConnector.Advertise);
  // An empty choice on a record without the side part leaves it absent.
  if (prefs.ExitNodeID.v != "auto:any" && (hi.late.present() || !prefs.ExitNodeID.IsEmpty())) {
    // mut() creates the side part when it is absent, so an empty choice gets here only if the part
    // exists, where it clears the node reported before. An unresolved "auto:any" never gets here
    // and leaves the earlier node in place.
    hi.late.mut().ExitNodeID = prefs.ExitNodeID;
  }
}

// Works on a copy of the stored record, so the node's own services are not added to hostinfo and
// do not pile up from call to call.
std::shared_ptr<veldcfg::Hostinfo> LocalBackend::hostInfoWithServicesLocked() {
  json::List<veldcfg::Service> own;
  // Two passes over the listeners put IPv4 services before IPv6 ones whatever the order of the
  // list.
  for (const auto& ln : peerAPIListeners) {
    if (ln->ip.Is4()) own.push_back(veldcfg::Service{.Proto = "peerapi4", .Port = ln->port, .Description = {}});
  }
  for (const auto& ln : peerAPIListeners) {
    if (ln->ip.Is6()) own.push_back(veldcfg::Service{.Proto = "peerapi6", .Port = ln->port, .Description = {}});
  }
  own.push_back(veldcfg::Service{.Proto = "peerapi-dns-proxy", .Port = 1, .Description = {}});
  if (egg) own.push_back(veldcfg::Service{.Proto = "egg", .Port = 1, .Description = {}});

  auto hi = hostinfo ? std::make_shared<veldcfg::Hostinfo>(*hostinfo) : std::make_shared<veldcfg::Hostinfo>();
  auto [should_upload, have_hook] = extHost->Hooks().ShouldUploadServices.GetOk();
  // The hook is called only if one is set. With no hook, or one that declines, the host's services
  // are dropped before the node's own are appended.
  if (!have_hook || !should_upload()) hi->Services = {};
  for (const veldcfg::Service& s : own) hi->Services.push_back(s);
  hi->PushDeviceToken = pushDeviceToken.Load();

  // The own services come last in the record, so their ports normally win in lastPort. The pairs
  // differ when the record already carries a port that the node has no listener for: without an
  // IPv4 listener, a kept peerapi4 on 4000 gives 0 against 4000.
  const std::pair<uint16_t, uint16_t> want{lastPort(own, "peerapi4"), lastPort(own, "peerapi6")};
  const std::pair<uint16_t, uint16_t> got{lastPort(hi->Services, "peerapi4"), lastPort(hi->Services, "peerapi6")};
  if (want != got) logf("Hostinfo peerAPI ports changed: expected %v, got %v", want, got);
  return hi;
}

void LocalBackend::doSetHostinfoFilterServicesLocked() {
  if (!cc) return;
  if (!hostinfo) {
    platform::log::Bug(logf, "ipnlocal.hostinfo.nil", "doSetHostinfoFilterServices with nil hostinfo");
    return;
  }
  std::shared_ptr<veldcfg::Hostinfo> hi = hostInfoWithServicesLocked();
  cc->SetHostinfo(hi.get());
}

void LocalBackend::doSetHostinfoFilterServices() {
  backendLock lock(mu);
  doSetHostinfoFilterServicesLocked();
}

// Swaps in a changed copy instead of editing the record, so holders of the old pointer see no
// change. The inner scope releases mu before doSetHostinfoFilterServices takes it again; what is
// sent is the record current at that second lock.
void LocalBackend::setPortlistServices(std::vector<veldcfg::Service> services) {
  {
    backendLock lock(mu);
    auto hi = hostinfo ? std::make_shared<veldcfg::Hostinfo>(*hostinfo) : std::make_shared<veldcfg::Hostinfo>();
    hi->Services = json::List<veldcfg::Service>(std::move(services));
    hostinfo = hi;
  }
  doSetHostinfoFilterServices();
}

// Only an explicit false raises the warning; an unset preference counts as healthy.
void LocalBackend::updateWarnSync(const ipn::PrefsView& prefs) {
  if (prefs.get()->Sync.EqualBool(false)) {
    health.SetUnhealthy(syncDisabledWarnable(), {});
  } else {
    health.SetHealthy(syncDisabledWarnable());
  }
}

void LocalBackend::updateNoSNATExitNodeWarning(const ipn::PrefsView& prefs) {
  if (prefs.get()->NoSNAT && prefs.get()->AdvertisesExitNode()) {
    health.SetUnhealthy(noSNATWithExitNodeWarnable(), {});
  } else {
    // Either condition ceasing to hold clears a warning raised by earlier preferences.
    health.SetHealthy(noSNATWithExitNodeWarnable());
  }
}

}  // namespace vd::ipnlocal
