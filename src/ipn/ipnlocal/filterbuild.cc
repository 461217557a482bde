/*
 * Works out what a packet filter is built from: the match rules, the local destinations and the
 * addresses to log. computeFilterInputs gathers these from prefs and the network map, with
 * addServiceIPs and shrinkDefaultRoute contributing to the local set. It leaves the rules out when
 * permits_unlocked is set, the kind of verdict packetFilterPermitsUnlockedNodes gives.
 * filterInputs::Equal tells whether two sets of inputs differ.
 */
#include "ipn/ipnlocal/filterbuild.h"

#include "net/vdaddr/vdaddr.h"
#include "veldcfg/capmap.h"

namespace vd::ipnlocal {

namespace {

bool matchEqual(const filtertype::Match& a, const filtertype::Match& b) {
  return a.IPProto == b.IPProto && a.Srcs == b.Srcs && a.SrcCaps == b.SrcCaps && a.Dsts == b.Dsts && a.Caps == b.Caps;
}

// Taken out of an advertised default route: the ranges that are never the
// node's own destinations.
const std::vector<Prefix>& shrinkList() {
  // Parsed once, on the first call, and shared from then on.
  static const std::vector<Prefix> list = [] {
    std::vector<Prefix> l;
    for (const char* s : {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4"}) {
      l.push_back(platform::net::MustParsePrefix(s));
    }
    l.push_back(vdaddr::CGNATRange());
    l.push_back(platform::net::MustParsePrefix("fe80::/10"));
    l.push_back(platform::net::MustParsePrefix("ff00::/8"));
    l.push_back(vdaddr::VeldrosinULARange());
    return l;
  }();
  return list;
}

}  // namespace

bool filterInputs::Equal(const filterInputs& o) const {
  if (HaveNetmap != o.HaveNetmap || ShieldsUp != o.ShieldsUp || Addrs != o.Addrs || LocalNets != o.LocalNets ||
      LogNets != o.LogNets || FilterMatch.size() != o.FilterMatch.size()) {
    return false;
  }
  // Compared by position, so the same rules in another order count as different.
  for (size_t i = 0; i < FilterMatch.size(); i++) {
    if (!matchEqual(FilterMatch[i], o.FilterMatch[i])) return false;
  }
  // Settles the case of two null policies; below, one null makes them unequal, and two objects are
  // compared by content.
  if (SSHPolicy == o.SSHPolicy) return true;
  return SSHPolicy && o.SSHPolicy && *SSHPolicy == *o.SSHPolicy;
}

bool packetFilterPermitsUnlockedNodes(const peerMap& peers, const std::vector<filtertype::Match>& matches) {
  prefixtable::IPSetBuilder b;
  bool any = false;
  for (const auto& [id, p] : peers) {
    if (!p.valid() || !p.get()->UnsignedPeerAPIOnly) continue;
    any = true;
    for (const Prefix& pfx : p.get()->AllowedIPs) b.AddPrefix(pfx);
  }
  if (!any) return false;
  auto set = b.Build();
  // A set that cannot be built cannot be checked: refuse the rules.
  if (!set.ok()) return true;
  for (const filtertype::Match& m : matches) {
    // A rule without destinations opens no address to its sources, so it cannot let such a peer
    // in.
    if (m.Dsts.empty()) continue;
    for (const Prefix& src : m.Srcs) {
      // Overlap is enough, containment is not required: a rule whose source is a whole /8 is
      // caught by a single peer's /32 inside it.
      if (set->OverlapsPrefix(src)) return true;
    }
  }
  return false;
}

platform::Error addServiceIPs(prefixtable::IPSetBuilder& b, const veldcfg::Node* self) {
  if (!self) return {};
  auto mappings = veldcfg::UnmarshalNodeCapJSON<veldcfg::ServiceIPMappings>(self->CapMap, "service-host");
  if (!mappings.ok()) return mappings.error();
  for (const veldcfg::ServiceIPMappings& m : *mappings) {
    for (const auto& [name, addrs] : m) {
      for (const Addr& a : addrs) b.Add(a);
    }
  }
  return {};
}

platform::Result<prefixtable::IPSet> shrinkDefaultRoute(const Prefix& route, const prefixtable::IPSet& interface_routes,
                                                        const std::vector<Addr>& host_addrs) {
  prefixtable::IPSetBuilder b;
  b.AddPrefix(route);
  b.RemoveSet(interface_routes);
  for (const Addr& a : host_addrs) {
    if (route.Contains(a)) b.Add(a);
  }
  for (const Prefix& p : shrinkList()) b.RemovePrefix(p);
  return b.Build();
}

filterBuild computeFilterInputs(const ipn::Prefs* prefs, const netmap::NetworkMap* nm,
                                const std::vector<filtertype::Match>& matches, bool permits_unlocked,
                                const std::function<platform::Result<interfaceRouteSet>()>& ifroutes,
                                const logger::Logf& logf) {
  filterBuild out;
  filterInputs& in = out.in;
  // Missing prefs count as shields up, the stricter setting.
  in.ShieldsUp = !prefs || prefs->ShieldsUp;

  prefixtable::IPSetBuilder local, logged;
  logged.AddPrefix(vdaddr::CGNATRange());
  logged.AddPrefix(vdaddr::VeldrosinULARange());
  logged.RemovePrefix(vdaddr::ChromeOSVMRange());

  if (nm) {
    in.HaveNetmap = true;
    if (const veldcfg::Node* self = nm->SelfNode.get()) {
      for (const Prefix& p : self->Addresses) {
        local.AddPrefix(p);
        in.Addrs.push_back(p);
      }
    }
    if (permits_unlocked) {
      // FilterMatch stays empty, so no rule admits anything, while the flag lets the caller tell
      // this from a map without rules.
      out.rejected = true;
    } else {
      in.FilterMatch = matches;
    }
    if (platform::Error err = addServiceIPs(local, nm->SelfNode.get())) logf("addServiceIPs: %v", err);
    in.SSHPolicy = nm->SSHPolicy;
  }

  if (prefs) {
    for (const Prefix& r : prefs->AdvertiseRoutes) {
      // Zero bits means a default route. Other routes are taken as they are, for both sets.
      if (r.Bits() != 0) {
        local.AddPrefix(r);
        logged.AddPrefix(r);
        continue;
      }
      auto ifs = ifroutes();
      if (!ifs.ok()) {
        logf("getting local interface routes: %v", ifs.error());
        // The route is left out rather than added unshrunk, so a failure admits less, not more.
        continue;
      }
      auto shrunk = shrinkDefaultRoute(r, ifs->routes, ifs->hosts);
      if (!shrunk.ok()) {
        logf("computing default route filter: %v", shrunk.error());
        continue;
      }
      // Goes into the local set alone; a default route does not widen what is logged.
      local.AddSet(*shrunk);
    }
    if (prefs->AppConnector.Advertise) {
      // Adds the two single addresses, not the default routes that start at them.
      local.Add(platform::net::IPv4Unspecified());
      local.Add(platform::net::IPv6Unspecified());
    }
  }

  // Only valid prefixes and addresses went in, so neither build fails; a
  // failure would leave the sets empty, which admits nothing.
  if (auto s = local.Build(); s.ok()) in.LocalNets = std::move(*s);
  if (auto s = logged.Build(); s.ok()) in.LogNets = std::move(*s);
  return out;
}

}  // namespace vd::ipnlocal
