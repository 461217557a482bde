/*
 * Chooses a URL by intersection: the self node's single-address prefixes say which families this
 * node can use, and the peer's advertised ports and own addresses say which of those lead to it.
 * IPv4 is tried first, and a family lacking any of the three falls through to the next.
 */
#include "ipn/ipnlocal/peerapi_base.h"

#include <optional>

#include "platform/fmt/fmt.h"
#include "platform/net/addr_port.h"

namespace vd::ipnlocal {

std::pair<uint16_t, uint16_t> peerAPIPorts(const veldcfg::NodeView& peer) {
  // Starts as {0, 0}, which callers read as not advertised; if a service is listed twice, the last
  // entry wins.
  std::pair<uint16_t, uint16_t> ports;
  if (!peer.valid() || !peer.Hostinfo().valid()) return ports;
  for (const veldcfg::Service& s : peer.Hostinfo().Services()) {
    if (s.Proto == "peerapi4") ports.first = s.Port;
    if (s.Proto == "peerapi6") ports.second = s.Port;
  }
  return ports;
}

std::string peerAPIURL(const platform::net::Addr& ip, uint16_t port) {
  return platform::Sprintf("http://%v", platform::net::AddrPort(ip, port));
}

std::string peerAPIBase(const netmap::NetworkMap* nm, const veldcfg::NodeView& peer) {
  if (!nm || !peer.valid() || !peer.Hostinfo().valid()) return {};
  bool have4 = false, have6 = false;
  if (nm->SelfNode.valid()) {
    for (const platform::net::Prefix& p : nm->SelfNode.Addresses()) {
      // A wider prefix does not count as having an address of that family.
      if (!p.IsSingleIP()) continue;
      (p.Address().Is4() ? have4 : have6) = true;
    }
  }
  auto [port4, port6] = peerAPIPorts(peer);
  auto first = [&](bool want4) -> std::optional<platform::net::Addr> {
    for (const platform::net::Prefix& p : peer.Addresses()) {
      if (p.IsSingleIP() && p.Address().Is4() == want4) return p.Address();
    }
    return std::nullopt;
  };
  if (have4 && port4 != 0) {
    if (auto ip = first(true)) return peerAPIURL(*ip, port4);
  }
  if (have6 && port6 != 0) {
    if (auto ip = first(false)) return peerAPIURL(*ip, port6);
  }
  return {};
}

}  // namespace vd::ipnlocal
