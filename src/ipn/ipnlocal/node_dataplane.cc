// The node view's data-plane operations: the control plane's rules and the
// capabilities they grant, the route manager's settings and routes, the
// WireGuard configuration of a peer, the DNS configuration and the host
// answers of the in-node resolver, and the lookups of the engine and the
// dialer. Each takes mu_ for its own duration, once; osRoutes and the
// filter read published snapshots without it.

#include <algorithm>

#include "ipn/ipnlocal/dnsconfig.h"
#include "ipn/ipnlocal/exitdns.h"
#include "ipn/ipnlocal/filterbuild.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/log/bug.h"
#include "platform/strings/strings.h"

namespace vd::ipnlocal {

namespace {

// The one capability a node marked UnsignedPeerAPIOnly may hold towards
// this node: reaching its peer API for ingress.
const veldcfg::PeerCapability kPeerCapIngress(veldcfg::kPeerCapabilityIngress);
// Read in two places by veldDNSSubdomainHost: from AllCaps for the self node, from the node's own
// CapMap for a peer.
const veldcfg::NodeCapability kCapDNSSubdomainResolve = "dns-subdomain-resolve";
// Looked up in the self node's AllCaps and handed to veldDNSAddrs as a flag when a host name is
// answered.
const veldcfg::NodeCapability kCapVeldDNSAAAA = "velddns-aaaa";

}  // namespace

void nodeBackend::setPacketFilter(json::List<veldcfg::FilterRule> rules,
                                  std::shared_ptr<const std::vector<filtertype::Match>> matches) {
  // Rules and matches are swapped under one lock, so a reader holding mu_ sees both from the same
  // update.
  platform::MutexLock lock(mu_);
  packetFilterRules_ = std::move(rules);
  packetFilter_ = std::move(matches);
}

// Returns a shared pointer to const data, so the matches a caller holds stay valid when
// setPacketFilter installs others.
std::shared_ptr<const std::vector<filtertype::Match>> nodeBackend::PacketFilter() {
  platform::MutexLock lock(mu_);
  return packetFilter_;
}

// Tests the matches passed in, not packetFilter_, so a list can be checked against the current
// peers whether or not it is installed.
bool nodeBackend::unlockedNodesPermitted(const std::vector<filtertype::Match>& matches) {
  platform::MutexLock lock(mu_);
  return packetFilterPermitsUnlockedNodes(peers_, matches);
}

// The caller holds mu_. The result is nullopt when there is no map, no filter or nothing left for
// an unsigned node. The filter decides first; the source node's UnsignedPeerAPIOnly mark can then
// only narrow its answer.
std::optional<veldcfg::PeerCapMap> nodeBackend::capsLocked(const platform::net::Addr& src,
                                                          const platform::net::Addr& dst) {
  const std::shared_ptr<const filter::Filter> f = filterAtomic_.Load();
  if (!netMap_ || !f) return std::nullopt;
  std::optional<veldcfg::PeerCapMap> caps = f->CapsWithValues(src, dst);
  const veldcfg::Node* n = nodeByAddrLocked(src);
  // A source that is no node, such as an address behind a subnet router, keeps the filter's answer
  // unchanged, as does a node without the mark.
  if (!n || !n->UnsignedPeerAPIOnly) return caps;
  if (!caps) return std::nullopt;
  auto ingress = caps->find(kPeerCapIngress);
  if (ingress == caps->end()) return std::nullopt;
  // A new map with the one entry, so that whatever else the filter granted is dropped: {cap/a,
  // ingress} becomes {ingress}.
  veldcfg::PeerCapMap only;
  only.insert_or_assign(kPeerCapIngress, ingress->second);
  return only;
}

// Capabilities of src towards this node itself. The destination is the self node's first single-IP
// address of src's family, so an IPv6 source is judged by grants to the IPv6 address and not by
// those to the IPv4 one.
veldcfg::PeerCapMap nodeBackend::PeerCaps(const platform::net::Addr& src) {
  platform::MutexLock lock(mu_);
  if (!netMap_ || !netMap_->SelfNode.valid()) return {};
  for (const platform::net::Prefix& p : netMap_->SelfNode.get()->Addresses) {
    if (!p.IsSingleIP() || p.Address().BitLen() != src.BitLen()) continue;
    // The first address that fits settles the answer, and a nullopt becomes an empty map: callers
    // cannot tell "no filter" from "nothing granted".
    return capsLocked(src, p.Address()).value_or(veldcfg::PeerCapMap());
  }
  return {};
}

std::optional<veldcfg::PeerCapMap> nodeBackend::PeerCapsForIP(const platform::net::Addr& src,
                                                             const platform::net::Addr& dst) {
  platform::MutexLock lock(mu_);
  return capsLocked(src, dst);
}

// Like PeerCapsForIP, but the destination is the service's first address of src's family. No map,
// no service addresses, an unknown service and a missing family each give nullopt.
std::optional<veldcfg::PeerCapMap> nodeBackend::PeerCapsForService(const platform::net::Addr& src,
                                                                  const veldcfg::ServiceName& service) {
  platform::MutexLock lock(mu_);
  if (!netMap_) return std::nullopt;
  const auto services = netMap_->GetVIPServiceIPMap();
  if (!services) return std::nullopt;
  auto it = services->find(service);
  if (it == services->end()) return std::nullopt;
  for (const platform::net::Addr& dst : it->second) {
    if (dst.BitLen() == src.BitLen()) return capsLocked(src, dst);
  }
  return std::nullopt;
}

// Asks the node's own CapMap, not the packet filter that PeerCaps uses. An address that belongs to
// no node has no capability here.
bool nodeBackend::srcHasCap(const platform::net::Addr& src, std::string_view cap) {
  if (cap.empty()) return false;
  platform::MutexLock lock(mu_);
  const veldcfg::Node* n = nodeByAddrLocked(src);
  if (!n || n->UnsignedPeerAPIOnly) return false;
  return n->CapMap.contains(veldcfg::NodeCapability(cap));
}

wgengine::NetLogSource::NodeInfo nodeBackend::netLogNodeByAddr(const platform::net::Addr& ip) {
  platform::MutexLock lock(mu_);
  const veldcfg::Node* node = nodeByAddrLocked(ip);
  if (!node) return {};
  wgengine::NetLogSource::NodeInfo out;
  // A found node is either the self node, told apart by its pointer, or an entry of peers_. The
  // at() relies on the address index and peers_ being updated together. The view, not the raw
  // pointer, goes out, because the pointer is only good under mu_.
  out.Node = node == netMap_->SelfNode.get() ? netMap_->SelfNode : peers_.at(node->ID);
  out.found = true;
  if (auto u = userProfiles_.find(out.Node.get()->User); u != userProfiles_.end()) out.User = u->second;
  return out;
}

routemanager::PeersWithRouteChanges nodeBackend::updateRouteManagerPrefs(const veldcfg::StableNodeID& exit_node,
                                                                         bool exit_node_selected, bool route_all,
                                                                         bool one_cgnat) {
  platform::MutexLock lock(mu_);
  // Stays zero when no exit node is named or when the named one is not among the peers.
  // ExitNodeSelected is passed on separately, so a selected but absent exit node still differs
  // from none selected.
  veldcfg::NodeID exit_id;
  if (!exit_node.IsEmpty()) {
    if (const veldcfg::NodeView* p = peerByStableIDLocked(exit_node)) exit_id = p->get()->ID;
  }
  // Both settings go into one mutation, so the single Commit reports the peers whose routes
  // changed from the combined effect.
  routemanager::Mutation mut = routeMgr_.Begin();
  mut.SetPrefs(routemanager::Prefs{.ExitNodeID = exit_id, .ExitNodeSelected = exit_node_selected, .RouteAll = route_all});
  mut.SetVeldnetConfig(routemanager::VeldnetConfig{.DisableIPv4 = false, .OneCGNAT = one_cgnat});
  return mut.Commit();
}

routemanager::PeersWithRouteChanges nodeBackend::updateRouteManagerExtras(const extraAllowedIPsFunc& hook) {
  platform::MutexLock lock(mu_);
  std::vector<veldcfg::NodeID> ids;
  ids.reserve(peers_.size());
  for (const auto& [id, p] : peers_) ids.push_back(id);
  routemanager::Mutation mut = routeMgr_.Begin();
  // The hook runs with mu_ held and must not call back into methods that take it.
  mut.SetExtraAllowedIPs(hook(ids));
  return mut.Commit();
}

std::vector<platform::net::Prefix> nodeBackend::osRoutes() const {
  std::vector<platform::net::Prefix> out;
  if (const auto set = routeMgr_.OSRoutes()) out = set->Prefixes();
  // Sorted, so that callers can compare two results without depending on the set's own order.
  vdaddr::SortPrefixes(out);
  return out;
}

std::pair<wgcfg::PeerConfig, bool> nodeBackend::PeerWGConfig(const key::NodePublic& k) {
  platform::MutexLock lock(mu_);
  const veldcfg::Node* n = nodeByKeyLocked(k);
  if (!n) return {};
  auto p = peers_.find(n->ID);
  // Only peers get a configuration: the self node's key ends here or above with false, since the
  // self node is not in peers_.
  if (p == peers_.end()) return {};
  const bool hybrid = hybridCapable(*p->second.get());
  auto [allowed, ok] = routeMgr_.PeerAllowedIPs(n->ID);
  if (!ok) return {};
  wgcfg::PeerConfig pc;
  pc.AllowedIPs = std::move(allowed);
  pc.Hybrid = hybrid;
  return {std::move(pc), true};
}

std::shared_ptr<dns::Config> nodeBackend::dnsConfigForNetmap(
    const ipn::Prefs& prefs, bool key_expired, std::string_view goos,
    const json::Map<std::string, veldcfg::ResolverList>* extra_routes) {
  platform::MutexLock lock(mu_);
  // The lock covers the whole computation, so map and peers belong together. The qualifier picks
  // the free function; the bare name would find this method.
  return ipnlocal::dnsConfigForNetmap(netMap_.get(), peers_, prefs, key_expired, goos, extra_routes, logf_);
}

std::pair<std::string, bool> nodeBackend::exitNodeCanProxyDNS(const veldcfg::StableNodeID& exit_node) {
  platform::MutexLock lock(mu_);
  return ipnlocal::exitNodeCanProxyDNS(netMap_.get(), peers_, exit_node);
}

std::string nodeBackend::PeerAPIBase(const veldcfg::NodeView& peer) {
  platform::MutexLock lock(mu_);
  return peerAPIBase(netMap_.get(), peer.get());
}

// Short host names (no dot left once the trailing one is gone) are not
// answered here.
const veldcfg::Node* nodeBackend::nodeByFQDNLocked(const dnsname::FQDN& name) const {
  std::string_view s = name.str();
  // "ROUTER.otter.veld.net." is looked up as "router.otter.veld.net", while "router." shrinks to
  // "router", has no dot and is turned down before the index is asked.
  if (s.ends_with('.')) s.remove_suffix(1);
  const std::string key = platform::strings::Lower(s);
  if (key.find('.') == std::string::npos) return nullptr;
  return nodeByNameLocked(key);
}

std::pair<std::vector<platform::net::Addr>, bool> nodeBackend::veldDNSHostAddrs(const dnsname::FQDN& name) {
  platform::MutexLock lock(mu_);
  const veldcfg::Node* n = nodeByFQDNLocked(name);
  // A node without addresses is reported as not found, not as a name with an empty answer.
  if (!n || n->Addresses.empty()) return {};
  return {veldDNSAddrs(n->Addresses.vec(), selfIsIPv6Only(*netMap_), netMap_->AllCaps.Contains(kCapVeldDNSAAAA)),
          true};
}

std::pair<dnsname::FQDN, bool> nodeBackend::veldDNSPTR(const platform::net::Addr& ip) {
  platform::MutexLock lock(mu_);
  const veldcfg::Node* n = nodeByAddrLocked(ip);
  if (!n) return {};
  auto fqdn = dnsname::ToFQDN(n->Name);
  // A node name that does not form a valid FQDN gives no PTR answer.
  if (!fqdn.ok()) return {};
  return {std::move(*fqdn), true};
}

bool nodeBackend::veldDNSSubdomainHost(const dnsname::FQDN& name) {
  platform::MutexLock lock(mu_);
  const veldcfg::Node* n = nodeByFQDNLocked(name);
  if (!n) return false;
  if (n == netMap_->SelfNode.get()) return netMap_->AllCaps.Contains(kCapDNSSubdomainResolve);
  return n->CapMap.contains(kCapDNSSubdomainResolve);
}

// A node's exact address wins over routes. Otherwise the outbound table decides, read as a
// published snapshot after the lock is released. The self node's address gives this node's own
// key.
std::pair<key::NodePublic, bool> nodeBackend::lookupPeerByIP(const platform::net::Addr& ip) {
  {
    platform::MutexLock lock(mu_);
    if (const veldcfg::Node* n = nodeByAddrLocked(ip)) return {n->Key, true};
  }
  const auto table = routeMgr_.Outbound();
  if (!table) return {};
  const routemanager::PeerRoutePtr* route = table->Lookup(ip);
  if (!route || !*route) return {};
  return {(*route)->Key, true};
}

std::pair<wgengine::PeerForIP, bool> nodeBackend::PeerForIP(const platform::net::Addr& ip) {
  platform::MutexLock lock(mu_);
  if (vdaddr::IsVeldrosinIP(ip)) {
    if (const veldcfg::Node* n = nodeByAddrLocked(ip)) {
      const bool is_self = netMap_->SelfNode.valid() && netMap_->SelfNode.get()->ID == n->ID;
      const veldcfg::NodeView view = is_self ? netMap_->SelfNode : peers_.at(n->ID);
      return {wgengine::PeerForIP{.Node = view, .IsSelf = is_self, .Route = platform::net::PrefixFrom(ip, ip.BitLen())},
              true};
    }
  }
  const auto table = routeMgr_.Outbound();
  if (!table) return {};
  const auto match = table->LookupPrefix(ip);
  if (!match || !match->second || !*match->second) return {};
  const platform::net::Prefix matched = match->first;
  // The table yields a key, which is mapped back to the current node under mu_; a key that the
  // index or peers_ no longer knows counts as no match.
  const veldcfg::Node* n = nodeByKeyLocked((*match->second)->Key);
  if (!n) return {};
  auto p = peers_.find(n->ID);
  if (p == peers_.end()) return {};
  return {wgengine::PeerForIP{.Node = p->second, .IsSelf = false, .Route = matched}, true};
}

std::pair<std::string, bool> nodeBackend::lookupPeerWireGuardString(const std::string& s) {
  platform::MutexLock lock(mu_);
  const veldcfg::Node* n = nodeByWGStringLocked(s);
  if (!n) return {};
  return {n->Key.ShortString(), true};
}

namespace {

// The node's address for a dial network: by the family its name ends in,
// else IPv4 first.
std::pair<platform::net::Addr, bool> nodeAddrForNetwork(const veldcfg::Node& n, std::string_view network) {
  const bool want4 = network.ends_with('4'), want6 = network.ends_with('6');
  // The first address of the other family, kept only when the network names none. With "tcp" an
  // IPv6 address waits here until an IPv4 one is found or the list ends.
  platform::net::Addr other;
  for (const platform::net::Prefix& p : n.Addresses) {
    const platform::net::Addr& a = p.Address();
    if (a.Is4() && !want6) return {a, true};
    if (a.Is6() && want6) return {a, true};
    if (!want4 && !want6 && !other.IsValid()) other = a;
  }
  if (other.IsValid()) return {other, true};
  return {};
}

}  // namespace

std::pair<platform::net::Addr, bool> nodeBackend::resolveVeldDNS(const std::string& name, std::string_view network) {
  platform::MutexLock lock(mu_);
  // A node of that name settles the answer: if it lacks the wanted family, the extra records are
  // not tried.
  if (const veldcfg::Node* n = nodeByNameLocked(name)) return nodeAddrForNetwork(*n, network);
  auto rec = extraDNS_.find(name);
  if (rec == extraDNS_.end()) return {};
  const platform::net::Addr& a = rec->second;
  // An extra record holds one address, so a network of the other family finds nothing: an IPv6
  // record is no answer for "udp4".
  if (network.ends_with('4') && !a.Is4()) return {};
  if (network.ends_with('6') && !a.Is6()) return {};
  return {a, true};
}

}  // namespace vd::ipnlocal
