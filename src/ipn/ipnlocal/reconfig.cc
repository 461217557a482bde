// The data plane's configuration from preferences and network map: the
// WireGuard, router and DNS configurations the engine applies, the
// per-peer route attributes, and the packet filter for traffic from peers.

#include <algorithm>

#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/dnsconfig.h"
#include "ipn/ipnlocal/filterbuild.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/profiles.h"
#include "net/vdaddr/vdaddr.h"
#include "net/vddial/vddial.h"

namespace vd::ipnlocal {

namespace {

// The configuration flag that lets the node use the subnet routes peers
// advertise.
constexpr uint32_t kAllowSubnetRoutes = 0x02;

// The result is a reference into the view or to a function-local static that is built once, so the
// caller must keep the view alive while it uses the preferences. authReconfigLocked does so with
// its local pv.
const ipn::Prefs& prefsOrDefaults(const ipn::PrefsView& pv) {
  static const ipn::Prefs defaults = ipn::NewPrefs();
  return pv.valid() ? *pv.get() : defaults;
}

// Whether the router carries one route for all of 100.64.0.0/10 instead of
// one per peer address: as control says, else one per address (the
// platform configured here asks no interface).
bool shouldUseOneCGNATRoute(const logger::Logf& logf, const controlknobs::Knobs* knobs) {
  // Null knobs or an unset OneCGNAT both end in false, one route per peer address. Only an
  // explicit answer is logged.
  if (knobs) {
    const auto [v, ok] = knobs->OneCGNAT.Load().Get();
    if (ok) {
      logf("[v1] shouldUseOneCGNATRoute: explicit=%v", v);
      return v;
    }
  }
  return false;
}

}  // namespace

// Merges bursts of requests. The flag is raised before the wait for mu, so while one caller waits,
// later ones return at once and rely on its pass.
void LocalBackend::authReconfig() {
  // A pass already waiting for mu will see the current state.
  if (existsPendingAuthReconfig.exchange(true)) return;
  backendLock lock(mu);
  // Cleared before the pass reads any state, so a request that arrives during the pass queues
  // another one instead of being absorbed by a pass that may have read older values.
  existsPendingAuthReconfig.store(false);
  authReconfigLocked();
}

// Needs mu held. The order of steps matters: the route manager is updated first, then the router
// configuration and the peer routes are derived from it, and the engine is reconfigured last.
void LocalBackend::authReconfigLocked() {
  // Counts passes that are skipped below as well as those that reach the engine.
  ++authReconfigPasses;
  if (shutdownCalled) {
    logf("[v1] authReconfig: skipping because in shutdown");
    return;
  }
  if (blocked) {
    logf("[v1] authReconfig: blocked, skipping.");
    return;
  }
  const std::shared_ptr<nodeBackend> nb = currentNode();
  const std::shared_ptr<const netmap::NetworkMap> nm = nb->NetMap();
  if (!nm) {
    logf("[v1] authReconfig: netmap not yet valid. Skipping.");
    return;
  }

  const bool has_pac = interfaceState && interfaceState->HasPAC();
  const ipn::PrefsView pv = pm->CurrentPrefs();
  const ipn::Prefs& prefs = prefsOrDefaults(pv);
  const bool disable_subnets_if_pac = nb->SelfHasCap("debug-disable-subnets-if-pac");
  const auto [doh_url, doh_ok] = nb->exitNodeCanProxyDNS(prefs.ExitNodeID);

  // The optional keeps two cases apart: without a hook dnsConfigForNetmap gets a null pointer,
  // while a hook that returns no routes gives it an empty map.
  std::optional<dnsRoutes> extra_dns;
  if (const auto& hook = extHost->Hooks().ExtraDNSRoutes; hook.IsSet()) {
    extra_dns.emplace(dnsRoutes::Empty());
    for (const auto& [suffix, resolvers] : hook.GetOrNil()()) {
      veldcfg::ResolverList list = veldcfg::ResolverList::Empty();
      for (const dnstype::Resolver& r : resolvers) list.push_back(std::make_shared<dnstype::Resolver>(r));
      extra_dns->insert_or_assign(suffix, std::move(list));
    }
  }
  const std::shared_ptr<dns::Config> dcfg =
      nb->dnsConfigForNetmap(prefs, keyExpired, envknob::GOOS(), extra_dns ? &*extra_dns : nullptr);
  // Runs ahead of the WantRunning check, so the app connector follows the preferences even while
  // the node is stopped.
  reconfigAppConnectorLocked(nm->SelfNode, prefs);

  if (!prefs.WantRunning) {
    logf("[v1] authReconfig: skipping because !WantRunning.");
    return;
  }

  uint32_t flags = prefs.RouteAll ? kAllowSubnetRoutes : 0;
  // Subnet routes are dropped only if all three hold: a proxy auto-config is present, the self
  // node has the capability, and RouteAll had set the flag. The flags then go from 0x02 to 0.
  if (has_pac && disable_subnets_if_pac && (flags & kAllowSubnetRoutes)) {
    logf("authReconfig: have PAC; disabling subnet routes");
    flags &= ~kAllowSubnetRoutes;
  }

  // The empty string replaces a URL left from an earlier exit node when the present one cannot
  // proxy DNS.
  dialer->SetExitDNSDoH(doh_ok ? doh_url : std::string());

  // A key that is not the map's node key must not reach the device.
  wgcfg::Config cfg;
  if (prefs.Persist && !prefs.Persist->PrivateNodeKey.IsZero() &&
      prefs.Persist->PrivateNodeKey.Public() == nm->NodeKey) {
    cfg.PrivateKey = prefs.Persist->PrivateNodeKey;
  }
  // Addresses are filled in even if the key above stayed zero.
  if (const veldcfg::Node* self = nm->SelfNode.get()) cfg.Addresses = self->Addresses.vec();

  const bool one_cgnat = shouldUseOneCGNATRoute(logf, sys.ControlKnobs().get());
  // An exit node given only by IP counts as selected although ExitNodeID is still empty.
  const bool exit_selected = !prefs.ExitNodeID.IsEmpty() || prefs.ExitNodeIP.IsValid();
  // Must precede routerConfigLocked, which reads the node's OS routes: the choice of one shared
  // route reaches them only through this call. The engine then syncs the device peer for each key
  // returned.
  for (const auto& [k, prefixes] :
       nb->updateRouteManagerPrefs(prefs.ExitNodeID, exit_selected, (flags & kAllowSubnetRoutes) != 0, one_cgnat)) {
    e->SyncDevicePeer(k);
  }

  const router::Config rcfg = routerConfigLocked(cfg, prefs, nm.get());

  // rcfg is already built, so prefixes added by this hook do not change what the router receives
  // in this pass.
  if (const auto& hook = extHost->Hooks().ExtraWireGuardAllowedIPs; hook.IsSet()) {
    for (const auto& [k, prefixes] : nb->updateRouteManagerExtras(hook.GetOrNil())) e->SyncDevicePeer(k);
  }
  setDataPlanePeerRoutes();

  const platform::Error err = e->Reconfig(cfg, rcfg, dcfg);
  // With unchanged inputs the pass ends here, before the log line, the listener and the
  // readvertisement.
  if (platform::Is(err, wgengine::ErrNoConfigChanges)) return;
  logf("[v1] authReconfig: ra=%v dns=%v 0x%02x: %v", prefs.RouteAll, prefs.CorpDNS, flags, err);
  // The listener is set up even if Reconfig failed; only the readvertisement below needs success.
  // The task captures a shared pointer so that the backend outlives it.
  initPeerAPIListenerLocked();
  if (err) return;
  taskTracker.Spawn([self = shared_from_this()] { self->readvertiseAppConnectorRoutes(); });
}

// Without data plane attributes the engine gets invalid addresses and a null table, which replace
// those of an earlier pass. Otherwise it gets the first recognised self address of each family and
// the outbound table.
void LocalBackend::setDataPlanePeerRoutes() {
  const std::shared_ptr<nodeBackend> nb = currentNode();
  const routemanager::RouteManager& rm = nb->routeManager();
  if (!rm.HasDataPlaneAttrs()) {
    e->SetPeerRoutes(platform::net::Addr(), platform::net::Addr(), nullptr);
    return;
  }
  platform::net::Addr self4, self6;
  const veldcfg::NodeView self = nb->Self();
  if (self.valid()) {
    for (const platform::net::Prefix& p : self.get()->Addresses) {
      const platform::net::Addr& a = p.Address();
      if (!vdaddr::IsVeldrosinIP(a)) continue;
      if (a.Is4() && !self4.IsValid()) self4 = a;
      if (a.Is6() && !self6.IsValid()) self6 = a;
      if (self4.IsValid() && self6.IsValid()) break;
    }
  }
  e->SetPeerRoutes(self4, self6, rm.Outbound());
}

router::Config LocalBackend::routerConfigLocked(const wgcfg::Config& wg, const ipn::Prefs& prefs,
                                                const netmap::NetworkMap* nm) {
  routerInputs in;
  in.osRoutes = currentNode()->osRoutes();
  in.interfaces = interfaceClassifier;
  if (const auto& hook = extHost->Hooks().ExtraRouterConfigRoutes; hook.IsSet()) in.extraRoutes = hook.GetOrNil()();
  return buildRouterConfig(wg, prefs, nm, in, logf);
}

// Looks up the current node at each call, so an installed filter's capability test follows a
// change of node without a rebuild.
bool LocalBackend::srcIPHasCapForFilter(const platform::net::Addr& src, std::string_view cap) const {
  return currentNode()->srcHasCap(src, cap);
}

void LocalBackend::updateFilterLocked(const ipn::PrefsView& prefs) {
  const std::shared_ptr<nodeBackend> nb = currentNode();
  const std::shared_ptr<const netmap::NetworkMap> nm = nb->NetMap();
  std::vector<filtertype::Match> matches;
  bool permits_unlocked = false;
  if (nm) {
    if (const auto pf = nb->PacketFilter()) matches = *pf;
    // The verdict sets or clears the health warning and also goes into computeFilterInputs.
    // Without a map the warning is left as it was.
    permits_unlocked = nb->unlockedNodesPermitted(matches);
    if (permits_unlocked) {
      health.SetUnhealthy(invalidPacketFilterWarnable(), {});
    } else {
      health.SetHealthy(invalidPacketFilterWarnable());
    }
  }
  filterBuild fb = computeFilterInputs(prefs.get(), nm.get(), matches, permits_unlocked, interfaceRouteLister, logf);
  // Equal inputs leave the installed filters in place, so a new map with the same rules costs no
  // rebuild.
  if (lastFilterInputs && lastFilterInputs->Equal(fb.in)) return;
  auto in = std::make_shared<const filterInputs>(std::move(fb.in));
  lastFilterInputs = in;

  if (!nm) {
    logf("[v1] netmap packet filter: (not ready yet)");
    const prefixtable::IPSet none;
    // No rules, no local addresses and no previous filter: everything is dropped. The same object
    // also serves as the jailed filter.
    std::shared_ptr<const filter::Filter> f = filter::Filter::New({}, nullptr, &none, &in->LogNets, nullptr, logf);
    setFilter(f);
    e->SetJailedFilter(f);
    return;
  }
  // Both present filters are fetched before setFilter replaces them, since the new ones are built
  // from them.
  const std::shared_ptr<const filter::Filter> old = e->GetFilter();
  const std::shared_ptr<const filter::Filter> old_jailed = e->GetJailedFilter();
  if (in->ShieldsUp) {
    logf("[v1] netmap packet filter: (shields up)");
    setFilter(filter::Filter::NewShieldsUpFilter(&in->LocalNets, &in->LogNets, old.get(), logf));
  } else {
    logf("[v1] netmap packet filter: %v filters", in->FilterMatch.size());
    // A strong pointer here would let the filter keep the backend alive. Once the backend is gone,
    // the test answers false.
    std::weak_ptr<const LocalBackend> weak = weak_from_this();
    filtertype::SrcCapTest has_cap = [weak](const platform::net::Addr& src, std::string_view cap) {
      const auto b = weak.lock();
      return b && b->srcIPHasCapForFilter(src, cap);
    };
    std::shared_ptr<filter::Filter> f =
        filter::Filter::New(in->FilterMatch, std::move(has_cap), &in->LocalNets, &in->LogNets, old.get(), logf);
    const ipnext::FilterHooks& hooks = extHost->Hooks().Filter;
    // The hooks are copied in before setFilter hands f over.
    f->IngressAllowHooks.assign(hooks.IngressAllowHooks.begin(), hooks.IngressAllowHooks.end());
    f->LinkLocalAllowHooks.assign(hooks.LinkLocalAllowHooks.begin(), hooks.LinkLocalAllowHooks.end());
    setFilter(std::move(f));
  }
  // Jailed peers get a shields-up filter whatever the ShieldsUp preference says.
  e->SetJailedFilter(filter::Filter::NewShieldsUpFilter(&in->LocalNets, &in->LogNets, old_jailed.get(), logf));
  // An SSH server would be told of the new policy here; this system runs
  // none.
}

}  // namespace vd::ipnlocal
