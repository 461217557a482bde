/*
 * Decides how DNS is resolved while an exit node is in use, from the peer map and the network map
 * alone. An ordinary exit node is asked over its peer API: it is looked up by stable ID, checked
 * for DNS support, and its base address is extended to a query URL. A WireGuard-only exit node has
 * no such URL and supplies a list of resolvers instead. On the answering side, a filter set
 * decides which names may be resolved for others. Missing data gives an empty result, not an
 * error.
 */
#include "ipn/ipnlocal/exitdns.h"

#include "platform/net/addr_port.h"
#include "platform/strings/strings.h"
#include "util/dnsname/dnsname.h"

namespace vd::ipnlocal {

namespace {

// The capability version from which every peer answers DNS on its peer API.
constexpr veldcfg::CapabilityVersion kPeerAPIDNSProxyCapVer = 26;

// Walks the whole map, as it is not keyed by stable ID. The pointer leads into the peer map's
// node, so it must not outlive that. Callers turn away an empty ID first, which could otherwise
// match a peer that has none.
const veldcfg::Node* peerByStableID(const peerMap& peers, const veldcfg::StableNodeID& id) {
  for (const auto& [nid, p] : peers) {
    if (p.valid() && p.get()->StableID == id) return p.get();
  }
  return nullptr;
}

// The first single address of the family.
platform::net::Addr firstSingle(const veldcfg::Node& n, bool v4) {
  for (const platform::net::Prefix& p : n.Addresses) {
    // Wider prefixes are routes, not addresses of the node, so a /24 is passed over.
    if (p.IsSingleIP() && p.Address().Is4() == v4) return p.Address();
  }
  return {};
}

}  // namespace

// Port 0 means that the peer does not offer the API for that family. If a service is listed twice,
// the later entry wins.
std::pair<uint16_t, uint16_t> peerAPIPorts(const veldcfg::Node* n) {
  if (!n || !n->Hostinfo.valid()) return {0, 0};
  uint16_t p4 = 0, p6 = 0;
  for (const veldcfg::Service& s : n->Hostinfo.get()->Services) {
    if (s.Proto == "peerapi4") p4 = s.Port;
    if (s.Proto == "peerapi6") p6 = s.Port;
  }
  return {p4, p6};
}

std::string peerAPIURL(const platform::net::Addr& ip, uint16_t port) {
  if (port == 0 || !ip.IsValid()) return {};
  return "http://" + platform::net::AddrPortFrom(ip, port).String();
}

// A family is usable only if this node has an address in it and the peer has a port for it. IPv4
// is tried first.
std::string peerAPIBase(const netmap::NetworkMap* nm, const veldcfg::Node* peer) {
  if (!nm || !peer || !peer->Hostinfo.valid()) return {};
  bool have4 = false, have6 = false;
  if (const veldcfg::Node* self = nm->SelfNode.get()) {
    for (const platform::net::Prefix& p : self->Addresses) {
      if (!p.IsSingleIP()) continue;
      have4 = have4 || p.Address().Is4();
      have6 = have6 || p.Address().Is6();
    }
  }
  const auto [p4, p6] = peerAPIPorts(peer);
  if (have4 && p4 != 0) return peerAPIURL(firstSingle(*peer, true), p4);
  if (have6 && p6 != 0) return peerAPIURL(firstSingle(*peer, false), p6);
  return {};
}

bool peerCanProxyDNS(const veldcfg::Node& peer) {
  // A recent enough peer qualifies without any host info; an older one must list the proxy service
  // with a port other than 0.
  if (peer.Cap >= kPeerAPIDNSProxyCapVer) return true;
  if (!peer.Hostinfo.valid()) return false;
  for (const veldcfg::Service& s : peer.Hostinfo.get()->Services) {
    if (s.Proto == "peerapi-dns-proxy" && s.Port != 0) return true;
  }
  return false;
}

std::pair<std::string, bool> exitNodeCanProxyDNS(const netmap::NetworkMap* nm, const peerMap& peers,
                                                 const veldcfg::StableNodeID& exit_node_id) {
  if (exit_node_id.IsEmpty()) return {};
  const veldcfg::Node* p = peerByStableID(peers, exit_node_id);
  if (!p || !peerCanProxyDNS(*p)) return {};
  // Without a base, "/dns-query" alone would be no URL to ask.
  const std::string base = peerAPIBase(nm, p);
  if (base.empty()) return {};
  return {base + "/dns-query", true};
}

std::pair<veldcfg::ResolverList, bool> wireguardExitNodeDNSResolvers(const peerMap& peers,
                                                                     const veldcfg::StableNodeID& exit_node_id) {
  if (exit_node_id.IsEmpty()) return {};
  const veldcfg::Node* p = peerByStableID(peers, exit_node_id);
  if (!p || !p->rare->IsWireGuardOnly || p->rare->ExitNodeDNSResolvers.empty()) return {};
  veldcfg::ResolverList out = veldcfg::ResolverList::Empty();
  for (const auto& r : p->rare->ExitNodeDNSResolvers) {
    // Copies each resolver, so changes to the result do not reach the peer's node.
    if (r) out.push_back(std::make_shared<dnstype::Resolver>(*r));
  }
  return {std::move(out), true};
}

bool exitNodeFilteredSetAllows(const veldcfg::DNSConfig& dns, std::string_view name) {
  // Names compare in lower case with one trailing dot removed on both
  // sides: the entry "blocked.example" refuses "Blocked.Example." too.
  auto canonical = [](std::string_view s) {
    std::string out = platform::strings::Lower(s);
    if (out.ends_with('.')) out.pop_back();
    return out;
  };
  const std::string lower = canonical(name);
  for (const std::string& entry : dns.ExitNodeFilteredSet) {
    if (entry.empty()) continue;
    const std::string e = canonical(entry);
    // An entry with a leading dot covers names by suffix; one without matches only the exact name,
    // so "blocked.example" does not refuse "a.blocked.example".
    if (e.starts_with('.') ? dnsname::HasSuffix(lower, e) : e == lower) return false;
  }
  return true;
}

}  // namespace vd::ipnlocal
