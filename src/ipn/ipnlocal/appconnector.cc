// The backend's side of the app connector: made and replaced by every
// reconfiguration pass as the preferences and the knob that stores its
// routes say, fed the domains and routes of the node's capability, its
// route updates turned into edits of AdvertiseRoutes under fixed safety
// rules, and its learned routes kept per profile in the state store.
//
// AdvertiseRoute and UnadvertiseRoute take mu themselves (a read, then the
// edit: two critical sections); the route updates run one at a time on
// appcTask, the re-advertisement after a pass on a task of its own.

#include <algorithm>

#include "appc/appconnector.h"
#include "control/controlknobs/controlknobs.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "net/prefixtable/ipset.h"
#include "net/routelimits/routelimits.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "types/appctype/appctype.h"
#include "veldcfg/capmap.h"

namespace vd::ipnlocal {

namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;
using platform::net::Prefix;

std::string routesText(const std::vector<Prefix>& ps) {
  std::string s = "[";
  for (size_t i = 0; i < ps.size(); ++i) s += (i ? " " : "") + ps[i].String();
  return s + "]";
}

// Whether the backend may advertise p on its own: never the unspecified or
// loopback addresses, loopback or multicast ranges, or anything a peer's
// route must never reach.
bool allowedAutoRoute(const Prefix& p) {
  static const std::array<platform::net::Addr, 3> kNeverAddresses = {MustParseAddr("::1"), MustParseAddr("::"),
                                                                     MustParseAddr("0.0.0.0")};
  static const std::array<Prefix, 3> kNeverRanges = {MustParsePrefix("127.0.0.0/8"), MustParsePrefix("224.0.0.0/4"),
                                                     MustParsePrefix("ff00::/8")};
  for (const auto& a : kNeverAddresses) {
    if (p.Address() == a) return false;
  }
  for (const Prefix& r : kNeverRanges) {
    if (p.Overlaps(r)) return false;
  }
  // The network's own node addresses, link-local and mapped addresses, the
  // cloud services' are as forbidden.
  return !routelimits::OverlapsDisallowed(p);
}

// Whether a route of routes other than a default route holds all of p.
bool coveredRouteRangeNoDefault(const std::vector<Prefix>& routes, const Prefix& p) {
  static const Prefix kAll4 = MustParsePrefix("0.0.0.0/0"), kAll6 = MustParsePrefix("::/0");
  for (const Prefix& r : routes) {
    if (r == kAll4 || r == kAll6) continue;
    if (p.IsSingleIP()) {
      if (r.Contains(p.Address())) return true;
    } else if (r.Contains(p.Address()) && r.Contains(prefixtable::RangeOfPrefix(p).To())) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<appc::AppConnector> LocalBackend::AppConnector() {
  backendLock lock(mu);
  return appConnector;
}

bool LocalBackend::OfferingAppConnector() {
  backendLock lock(mu);
  return appConnector != nullptr;
}

bool LocalBackend::DriveSharingEnabled() {
  return currentNode()->SelfHasCapOr(veldcfg::NodeCapability("drive:share"), false);
}

bool LocalBackend::DriveAccessEnabled() {
  return currentNode()->SelfHasCapOr(veldcfg::NodeCapability("drive:access"), false);
}

void LocalBackend::reconfigAppConnectorLocked(const veldcfg::NodeView& self, const ipn::Prefs& prefs) {
  // On every way out the host record says whether a connector exists.
  struct hostinfoFlag {
    LocalBackend* b;
    ~hostinfoFlag() { b->setHostinfoAppConnectorLocked(); }
  } flag{this};
  if (!prefs.AppConnector.Advertise) {
    if (appConnector) appConnector->Close();
    appConnector.reset();
    return;
  }
  if (!bus) {
    platform::log::Bug(logf, "ipnlocal.appConnector.noBus", "app connector without an event bus");
    return;
  }
  const bool store_routes = sys.ControlKnobs()->AppCStoreRoutes.load();
  if (!appConnector || appConnector->ShouldStoreRoutes() != store_routes) {
    std::optional<appctype::RouteInfo> info;
    auto read = readRouteInfoLocked();
    if (read.ok()) {
      info = *std::move(read);
    } else if (!platform::Is(read.error(), ipn::ErrNoSuchState)) {
      logf("Unsuccessful Read RouteInfo: %v", read.error());
    }
    if (appConnector) appConnector->Close();
    appc::Config c;
    c.Logf = logf;
    c.EventBus = bus;
    c.RouteInfo = std::move(info);
    c.HasStoredRoutes = store_routes;
    c.Clock = clock;
    appConnector = appc::AppConnector::NewAppConnector(std::move(c));
  }
  if (!self.valid()) return;
  auto attrs = veldcfg::UnmarshalNodeCapJSON<veldcfg::AppConnectorAttr>(
      self.get()->CapMap, veldcfg::NodeCapability(std::string(appctype::AppConnectorsAttrName)));
  if (!attrs.ok()) {
    platform::log::PeerBug(logf, "ipnlocal.appConnector.mapcap", "error parsing app connector mapcap: %v", attrs.error());
    return;
  }
  std::vector<std::string> domains;
  std::vector<Prefix> routes;
  const json::List<std::string>& tags = self.get()->Tags;
  for (const veldcfg::AppConnectorAttr& attr : *attrs) {
    if (!attr.Mode.empty() && attr.Mode != "subnet") continue;
    const bool selected = std::any_of(attr.Connectors.begin(), attr.Connectors.end(), [&](const std::string& c) {
      return c == "*" || std::find(tags.begin(), tags.end(), c) != tags.end();
    });
    if (!selected) continue;
    domains.insert(domains.end(), attr.Domains.begin(), attr.Domains.end());
    routes.insert(routes.end(), attr.Routes.begin(), attr.Routes.end());
  }
  std::sort(domains.begin(), domains.end());
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  // By address only; equal addresses keep their order, and only equal
  // neighbours (address and length) are merged.
  std::stable_sort(routes.begin(), routes.end(),
                   [](const Prefix& a, const Prefix& b) { return a.Address() < b.Address(); });
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  appConnector->UpdateDomainsAndRoutes(std::move(domains), std::move(routes));
}

void LocalBackend::setHostinfoAppConnectorLocked() {
  if (!hostinfo) return;
  const opt::Bool want = opt::Bool::NewBool(appConnector != nullptr);
  if (hostinfo->AppConnector == want) return;
  auto hi = std::make_shared<veldcfg::Hostinfo>(*hostinfo);
  hi->AppConnector = want;
  hostinfo = std::move(hi);
}

void LocalBackend::readvertiseAppConnectorRoutes() {
  std::shared_ptr<appc::AppConnector> ac = AppConnector();
  if (!ac) return;
  std::vector<Prefix> routes;
  for (const auto& [_, addrs] : ac->DomainRoutes()) {
    for (const platform::net::Addr& a : addrs) routes.push_back(platform::net::PrefixFrom(a, a.BitLen()));
  }
  if (platform::Error err = AdvertiseRoute(routes)) logf("error advertising stored app connector routes: %v", err);
}

void LocalBackend::onAppConnectorRouteUpdate(const appctype::RouteUpdate& ru) {
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  appcTask.Add([weak, ru] {
    std::shared_ptr<LocalBackend> b = weak.lock();
    if (!b) return;
    if (platform::Error err = b->AdvertiseRoute(ru.Advertise)) {
      b->logf("appc: failed to advertise routes: %v: %v", routesText(ru.Advertise), err);
    }
    if (platform::Error err = b->UnadvertiseRoute(ru.Unadvertise)) {
      b->logf("appc: failed to unadvertise routes: %v: %v", routesText(ru.Unadvertise), err);
    }
  });
}

void LocalBackend::onAppConnectorStoreRoutes(const appctype::RouteInfo& ri) {
  if (!sys.ControlKnobs()->AppCStoreRoutes.load()) return;
  if (platform::Error err = storeRouteInfo(ri)) logf("appc: failed to store route info: %v", err);
}

platform::Error LocalBackend::AdvertiseRoute(const std::vector<Prefix>& routes) {
  const ipn::PrefsView prefs = Prefs();
  std::vector<Prefix> next = prefs.valid() ? prefs.get()->AdvertiseRoutes.vec() : std::vector<Prefix>{};
  std::vector<Prefix> added;
  for (const Prefix& p : routes) {
    if (p != p.Masked()) return platform::Errorf("route %s has non-address bits set; expected %s", p, p.Masked());
    if (!allowedAutoRoute(p)) continue;
    if (std::find(next.begin(), next.end(), p) != next.end() || coveredRouteRangeNoDefault(next, p)) continue;
    next.push_back(p);
    added.push_back(p);
  }
  if (added.empty()) return {};
  logf("advertising new app connector routes: %v", routesText(added));
  ipn::MaskedPrefs mp;
  mp.AdvertiseRoutesSet = true;
  mp.Prefs.AdvertiseRoutes = json::List<Prefix>(std::move(next));
  auto edited = EditPrefsAs(mp, ipnauth::Unrestricted());
  return edited.ok() ? platform::Error() : edited.error();
}

platform::Error LocalBackend::UnadvertiseRoute(const std::vector<Prefix>& routes) {
  const ipn::PrefsView prefs = Prefs();
  std::vector<Prefix> kept;
  if (prefs.valid()) {
    for (const Prefix& r : prefs.get()->AdvertiseRoutes) {
      if (std::find(routes.begin(), routes.end(), r) == routes.end()) kept.push_back(r);
    }
  }
  ipn::MaskedPrefs mp;
  mp.AdvertiseRoutesSet = true;
  mp.Prefs.AdvertiseRoutes = json::List<Prefix>(std::move(kept));
  auto edited = EditPrefsAs(mp, ipnauth::Unrestricted());
  return edited.ok() ? platform::Error() : edited.error();
}

platform::Error LocalBackend::MaybeClearAppConnector(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) {
  std::shared_ptr<appc::AppConnector> ac;
  {
    backendLock lock(mu);
    if (!appConnector || !mp.AdvertiseRoutesSet) return {};
    // An edit that EditPrefsAs will refuse clears nothing: its rights and
    // the preferences it makes are checked first, as the edit checks them.
    const ipn::PrefsView current = pm->CurrentPrefs();
    if (mp.SetsInternal() || checkEditPrefsAccessLocked(actor, current, mp)) return {};
    ipn::Prefs next = current.get()->Clone();
    ipn::ApplyEdits(&next, mp);
    if (checkPrefsLocked(next)) return {};
    ac = appConnector;
  }
  if (platform::Error err = ac->ClearRoutes()) {
    logf("appc: clear routes error: %v", err);
    return err;
  }
  return {};
}

platform::Error LocalBackend::ObserveDNSResponse(std::span<const uint8_t> res) {
  std::shared_ptr<appc::AppConnector> ac = AppConnector();
  if (!ac) return {};
  return ac->ObserveDNSResponse(res);
}

ipn::StateKey routeInfoStateKey(std::string_view profile_key) { return std::string(profile_key) + "||_routeInfo"; }

ipn::StateKey LocalBackend::routeInfoKeyLocked() {
  const ipn::LoginProfileView& profile = pm->CurrentProfile();
  if (!profile.valid() || profile.ID().empty()) return ipn::StateKey();
  return routeInfoStateKey(profile.Key());
}

platform::Error LocalBackend::storeRouteInfo(const appctype::RouteInfo& ri) {
  backendLock lock(mu);
  const ipn::StateKey key = routeInfoKeyLocked();
  if (key.empty()) return {};
  return ipn::WriteState(*store, key, json::Marshal(ri));
}

platform::Result<appctype::RouteInfo> LocalBackend::readRouteInfoLocked() {
  const ipn::StateKey key = routeInfoKeyLocked();
  if (key.empty()) return appctype::RouteInfo{};
  auto raw = store->ReadState(key);
  if (!raw.ok()) return raw.error();
  appctype::RouteInfo ri;
  if (platform::Error err = json::Unmarshal(*raw, ri)) return err;
  return ri;
}

platform::Result<appctype::RouteInfo> LocalBackend::ReadRouteInfo() {
  backendLock lock(mu);
  return readRouteInfoLocked();
}

}  // namespace vd::ipnlocal
