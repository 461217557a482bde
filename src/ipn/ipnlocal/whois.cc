// Who stands behind a remote address or a node key: the answers the peer
// API, served content and the local API's identity route build on. They come
// from the current node view; a connection proxied through the userspace
// stack arrives with a substitute local address, which the proxy address
// mapper turns back into the peer's.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/package.h"
#include "platform/fmt/fmt.h"

namespace vd::ipnlocal {

namespace {

// A lookup that found nothing.
WhoIsAnswer notFound() { return {veldcfg::NodeView(), veldcfg::UserProfile{}, false}; }

}  // namespace

WhoIsAnswer LocalBackend::WhoIs(std::string_view proto, const platform::net::AddrPort& ipp) {
  const platform::net::AddrPort addr(ipp.Address().Unmap(), ipp.Port());
  // The reason of a failed lookup, logged only when asked for.
  auto fail = [&](const std::string& reason) {
    if (knobs().DebugWhoIs()) logf("whois(%q, %v) :%s", proto, addr, reason);
    return notFound();
  };

  backendLock lock(mu);
  std::shared_ptr<nodeBackend> nb = currentNode();
  auto [nid, found] = nb->NodeByAddr(addr.Address());
  if (!found) {
    std::optional<platform::net::Addr> real;
    if (addr.Port() != 0) {
      proxymap::Mapper& mapper = sys.ProxyMapper();
      auto ask = [&](std::string_view p) {
        if (real) return;
        auto [ip, ok] = mapper.WhoIsIPPort(p, addr);
        if (ok) real = ip;
      };
      if (proto.empty()) {
        ask("tcp");
        ask("udp");
      } else {
        ask(proto);
      }
    }
    if (!real) return fail(platform::Sprintf("no IP found in ProxyMapper for %v", addr));
    std::tie(nid, found) = nb->NodeByAddr(*real);
    if (!found) return fail(platform::Sprintf("no node for proxymapped IP %v", *real));
  }
  if (!nb->NetMap()) return fail("no netmap");
  auto [node, have_node] = nb->NodeByID(nid);
  if (!have_node) return notFound();
  auto [up, have_user] = nb->UserByID(node.User());
  if (!have_user) return fail(platform::Sprintf("no userprofile for node %v", node.Key()));
  return {node, up.AsStruct(), true};
}

WhoIsAnswer LocalBackend::WhoIsNodeKey(const key::NodePublic& k) {
  std::shared_ptr<nodeBackend> nb = currentNode();
  auto [nid, found] = nb->NodeByKey(k);
  if (!found) return notFound();
  auto [node, have_node] = nb->NodeByID(nid);
  if (!have_node) return notFound();
  auto [up, have_user] = nb->UserByID(node.User());
  return {node, have_user ? up.AsStruct() : veldcfg::UserProfile{}, true};
}

veldcfg::PeerCapMap LocalBackend::PeerCaps(const platform::net::Addr& src) { return currentNode()->PeerCaps(src); }

veldcfg::PeerCapMap LocalBackend::PeerCapsForIP(const platform::net::Addr& src, const platform::net::Addr& dst) {
  return currentNode()->PeerCapsForIP(src, dst).value_or(veldcfg::PeerCapMap());
}

veldcfg::PeerCapMap LocalBackend::PeerCapsForService(const platform::net::Addr& src,
                                                     const veldcfg::ServiceName& service) {
  return currentNode()->PeerCapsForService(src, service).value_or(veldcfg::PeerCapMap());
}

std::pair<veldcfg::NodeView, bool> LocalBackend::PeerByID(veldcfg::NodeID id) { return currentNode()->NodeByID(id); }

std::pair<veldcfg::UserProfileView, bool> LocalBackend::UserProfile(veldcfg::UserID id) {
  return currentNode()->UserByID(id);
}

}  // namespace vd::ipnlocal
