/*
 * Builds the DNS configuration from a network map, the peers and the preferences.
 * dnsConfigForNetmap works in stages: hosts first, then search domains, routes and default
 * resolvers, with early returns for a missing map, an expired key and DNS turned off. An exit node
 * that can proxy DNS takes a branch of its own, where useWithExitNodeRoutes thins the routes out.
 * The order matters, because names from extra records get routes only after the other routes are
 * in place.
 */
#include "ipn/ipnlocal/dnsconfig.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "ipn/ipnlocal/routerconfig.h"
#include "platform/log/bug.h"

namespace vd::ipnlocal {

namespace {

using dnsname::FQDN;
using platform::net::Addr;

// Lets a node that has IPv4 also list IPv6 addresses for hosts that have both.
const veldcfg::NodeCapability kCapVeldDNSAAAA = "velddns-aaaa";

// A route key covers a name that equals it or lies below it; the root
// covers every name.
bool routeCovers(const FQDN& route, const FQDN& name) {
  if (route.str() == ".") return true;
  const std::string& n = name.str();
  const std::string& r = route.str();
  // The dot test keeps the match on label borders. For route "corp.example." (13 characters),
  // "a.corp.example." has a dot at index 15 - 13 - 1 = 1 and is covered; "xcorp.example." has "x"
  // at index 0 and is not.
  return n == r || (n.size() > r.size() && n.ends_with(r) && n[n.size() - r.size() - 1] == '.');
}

void setRoutes(dns::Config& dcfg, const dnsRoutes& routes, const logger::Logf& logf) {
  for (const auto& [suffix, resolvers] : routes) {
    auto fqdn = dnsname::ToFQDN(suffix);
    if (!fqdn.ok()) {
      platform::log::PeerBug(logf, "ipnlocal.dns.routeSuffix", "non-FQDN route suffix %q", suffix);
      continue;
    }
    // A later call replaces the resolvers of a suffix already present, so extra routes win over
    // the map's own.
    dcfg.Routes.insert_or_assign(*fqdn, resolvers);
  }
}

}  // namespace

std::vector<Addr> veldDNSAddrs(const std::vector<platform::net::Prefix>& addrs, bool self_v6_only, bool want_aaaa) {
  bool has4 = false;
  for (const auto& p : addrs) has4 = has4 || p.Address().Is4();
  std::vector<Addr> out;
  out.reserve(addrs.size());
  for (const auto& p : addrs) {
    const Addr& ip = p.Address();
    if (self_v6_only) {
      if (ip.Is6()) out.push_back(ip);
    } else if (ip.Is4() || (ip.Is6() && (!has4 || want_aaaa))) {
      out.push_back(ip);
    }
  }
  return out;
}

bool selfIsIPv6Only(const netmap::NetworkMap& nm) {
  const veldcfg::Node* self = nm.SelfNode.get();
  if (!self) return false;
  bool has4 = false, has6 = false;
  for (const auto& p : self->Addresses) {
    has4 = has4 || p.Address().Is4();
    has6 = has6 || p.Address().Is6();
  }
  // A self node without addresses is not IPv6-only.
  return has6 && !has4;
}

dnsRoutes useWithExitNodeRoutes(const dnsRoutes& routes) {
  // Nil stays nil, while a table that was set but loses all its entries comes back empty.
  if (routes.IsNil()) return {};
  dnsRoutes out = dnsRoutes::Empty();
  for (const auto& [suffix, resolvers] : routes) {
    if (resolvers.empty()) {
      // An empty list is kept because it is a route in its own right, the form also used below for
      // the veldnet's root domains and extra names.
      out.insert_or_assign(suffix, veldcfg::ResolverList::Empty());
      continue;
    }
    veldcfg::ResolverList kept;
    for (const auto& r : resolvers) {
      if (r && r->UseWithExitNode) kept.push_back(r);
    }
    // A suffix whose resolvers are all unmarked disappears, unlike one that had none: [marked,
    // unmarked] becomes [marked], and [unmarked] is dropped.
    if (!kept.empty()) out.insert_or_assign(suffix, std::move(kept));
  }
  return out;
}

std::shared_ptr<dns::Config> dnsConfigForNetmap(const netmap::NetworkMap* nm, const peerMap& peers,
                                                const ipn::Prefs& prefs, bool key_expired, std::string_view goos,
                                                const dnsRoutes* extra_routes, const logger::Logf& logf) {
  if (!nm) return nullptr;
  auto dcfg = std::make_shared<dns::Config>();
  // An expired key gives a default config rather than null, so callers can tell it from having no
  // map.
  if (key_expired) return dcfg;

  dcfg->AcceptDNS = prefs.CorpDNS;
  dcfg->Routes = dcfg->Routes.Empty();
  dcfg->Hosts = dcfg->Hosts.Empty();
  const bool v6_only = selfIsIPv6Only(*nm);
  dcfg->OnlyIPv6 = v6_only;
  const bool want_aaaa = nm->AllCaps.Contains(kCapVeldDNSAAAA);

  if (goos == "windows") {
    // The nodes' names are gathered and put in order in one pass: a big
    // veldnet's hosts go in without a search each. A name two nodes share
    // keeps the later node's addresses.
    std::vector<dns::HostMap::value_type> hosts;
    // One more than the peers, for the self node.
    hosts.reserve(peers.size() + 1);
    auto add_node = [&](const veldcfg::Node* n) {
      if (!n || n->Addresses.empty() || n->Name.empty()) return;
      auto fqdn = dnsname::ToFQDN(n->Name);
      if (!fqdn.ok()) return;
      hosts.emplace_back(std::move(*fqdn), dns::HostAddrs(veldDNSAddrs(n->Addresses.vec(), v6_only, want_aaaa)));
    };
    add_node(nm->SelfNode.get());
    for (const auto& [id, p] : peers) add_node(p.get());
    dcfg->Hosts = dns::HostMap::FromEntries(std::move(hosts));
  }

  std::vector<FQDN> extra_names;
  std::vector<std::pair<FQDN, Addr>> extra_addrs;
  for (const veldcfg::DNSRecord& rec : nm->DNS.ExtraRecords) {
    if (rec.Type != "" && rec.Type != "A" && rec.Type != "AAAA") continue;
    auto ip = platform::net::ParseAddr(rec.Value);
    if (!ip.ok()) continue;
    auto fqdn = dnsname::ToFQDN(rec.Name);
    if (!fqdn.ok()) continue;
    extra_addrs.emplace_back(*fqdn, *ip);
    // A name with several addresses is listed once here, while each address goes into extra_addrs.
    if (std::find(extra_names.begin(), extra_names.end(), *fqdn) == extra_names.end()) extra_names.push_back(*fqdn);
  }
  dcfg->Hosts.Append(std::move(extra_addrs));

  // Hosts are already filled in at this point, so turning DNS off drops only search domains,
  // routes and resolvers.
  if (!prefs.CorpDNS) return dcfg;

  for (const std::string& dom : nm->DNS.Domains) {
    auto fqdn = dnsname::ToFQDN(dom);
    if (!fqdn.ok()) {
      platform::log::PeerBug(logf, "ipnlocal.dns.searchDomain", "non-FQDN search domain %q", dom);
      continue;
    }
    dcfg->SearchDomains.push_back(std::move(*fqdn));
  }

  if (nm->DNS.Proxied) {
    for (FQDN& root : veldDNSRootDomains(*nm)) dcfg->Routes.insert_or_assign(root, veldcfg::ResolverList::Empty());
  } else {
    dcfg->VeldDNSHostsUnrouted = nm->SelfNode.valid();
  }

  auto add_uncovered_extras = [&] {
    // Run this after setRoutes, since it looks at the routes in place. Names added here count for
    // later ones: once "db.example." is a route, "x.db.example." needs none.
    for (const FQDN& name : extra_names) {
      bool covered = false;
      for (const auto& [route, resolvers] : dcfg->Routes) {
        if (routeCovers(route, name)) {
          covered = true;
          break;
        }
      }
      if (!covered) dcfg->Routes.insert_or_assign(name, veldcfg::ResolverList::Empty());
    }
  };

  const auto [doh_url, can_proxy] = exitNodeCanProxyDNS(nm, peers, prefs.ExitNodeID);
  if (can_proxy) {
    for (const auto& r : nm->DNS.Resolvers) {
      if (r && r->UseWithExitNode) dcfg->DefaultResolvers.push_back(r);
    }
    // The exit node's own DoH address is used only if the map marks no resolver for use with an
    // exit node.
    if (dcfg->DefaultResolvers.empty()) {
      auto r = std::make_shared<dnstype::Resolver>();
      r->Addr = doh_url;
      dcfg->DefaultResolvers.push_back(std::move(r));
    }
    setRoutes(*dcfg, useWithExitNodeRoutes(nm->DNS.Routes), logf);
    if (extra_routes) setRoutes(*dcfg, useWithExitNodeRoutes(*extra_routes), logf);
    add_uncovered_extras();
    return dcfg;
  }

  if (!nm->DNS.Resolvers.empty()) {
    // Resolvers from the map take precedence over those of a WireGuard exit node.
    dcfg->DefaultResolvers = nm->DNS.Resolvers;
  } else if (auto [wg, ok] = wireguardExitNodeDNSResolvers(peers, prefs.ExitNodeID); ok) {
    dcfg->DefaultResolvers = std::move(wg);
  }
  setRoutes(*dcfg, nm->DNS.Routes, logf);
  if (extra_routes) setRoutes(*dcfg, *extra_routes, logf);
  add_uncovered_extras();
  // Fallback resolvers step in only when an exit node is chosen and nothing else supplied a
  // default; without an exit node the list may stay empty.
  if (dcfg->DefaultResolvers.empty() && !prefs.ExitNodeID.IsEmpty()) {
    for (const auto& r : nm->DNS.FallbackResolvers) dcfg->DefaultResolvers.push_back(r);
  }
  return dcfg;
}

}  // namespace vd::ipnlocal
