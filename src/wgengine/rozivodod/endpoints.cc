/*
 * Builds the node's endpoint list for one discovery pass and offers helpers to parse, compare and
 * print such lists. collectEndpoints sends each source through one local filter that drops
 * invalid, omitted and repeated addresses. The tracker is consulted midway, so it remembers only
 * what was added before that call.
 */
#include "wgengine/rozivodod/endpoints.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/fmt/fmt.h"

namespace vd::rozivodod {

using veldcfg::Endpoint;
using veldcfg::EndpointType;

std::vector<Endpoint> collectEndpoints(const endpointSources& s, endpointTracker& tracker, mono::Time now) {
  std::vector<Endpoint> eps;
  std::set<AddrPort> listed;
  auto add = [&](const AddrPort& ap, EndpointType t) {
    if (!ap.IsValid()) return;
    if (t == EndpointType::EndpointLocal && s.omitLocal) return;
    // The first source to list an ip:port decides its type; a later source with the same ip:port
    // adds nothing.
    if (!listed.insert(ap).second) return;
    eps.push_back(Endpoint{ap, t});
  };
  if (s.portmap) add(*s.portmap, EndpointType::EndpointPortmapped);
  for (const auto& ap : s.globalV4) add(ap, EndpointType::EndpointSTUN);
  for (const auto& ap : s.globalV6) add(ap, EndpointType::EndpointSTUN);
  if (!s.globalV4.empty() && s.mappingVariesByDestIP && s.configuredPort != 0) {
    add(AddrPort(s.globalV4[0].Address(), s.configuredPort), EndpointType::EndpointSTUN4LocalPort);
  }
  for (const auto& ap : s.pretend) add(ap, EndpointType::EndpointExplicitConf);
  for (const auto& ip : s.cloudIPs) {
    if (ip.Is4() && s.port4 != 0) add(AddrPort(ip, s.port4), EndpointType::EndpointLocal);
    if (ip.Is6() && s.port6 != 0) add(AddrPort(ip, s.port6), EndpointType::EndpointLocal);
  }
  // Remembered endpoints are not entered among the listed ones.
  eps = tracker.update(now, std::move(eps));
  for (const auto& ap : s.staticEndpoints) add(ap, EndpointType::EndpointExplicitConf);
  if (s.bound4.Address().IsUnspecified()) {
    // Loopback serves only when there is no interface address and nothing was listed, remembered
    // endpoints included. With localAddrs empty but eps filled, the loop adds nothing.
    const auto& ips = s.localAddrs.empty() && eps.empty() ? s.loopbackAddrs : s.localAddrs;
    for (const auto& ip : ips) add(AddrPort(ip, s.bound4.Port()), EndpointType::EndpointLocal);
  } else {
    add(s.bound4, EndpointType::EndpointLocal);
  }
  return eps;
}

std::vector<AddrPort> parsePretendpoints(std::string_view value, const logger::Logf& logf) {
  std::vector<AddrPort> out;
  size_t pos = 0;
  // The limit counts valid entries, so text after the third is not parsed. After a trailing comma
  // pos equals the size, giving one empty entry.
  while (out.size() < 3 && pos <= value.size() && !value.empty()) {
    const size_t comma = value.find(',', pos);
    const std::string_view entry = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    auto ap = platform::net::ParseAddrPort(entry);
    if (ap.ok()) {
      out.push_back(*ap);
    } else {
      logf("ignoring invalid AddrPort %q in VD_DEBUG_PRETENDPOINT %q: %v", entry, value, ap.error());
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

bool endpointSetsEqual(const std::vector<Endpoint>& a, const std::vector<Endpoint>& b) {
  if (a == b) return true;
  if (a.size() != b.size()) return false;
  auto key = [](const Endpoint& e) { return std::make_pair(e.Addr, static_cast<int>(e.Type)); };
  // Multisets keep repeat counts, so {a, a, b} and {a, b, b} differ although their sizes match.
  std::multiset<std::pair<AddrPort, int>> sa, sb;
  for (const auto& e : a) sa.insert(key(e));
  for (const auto& e : b) sb.insert(key(e));
  return sa == sb;
}

std::string endpointsText(const std::vector<Endpoint>& eps) {
  std::string s;
  for (size_t i = 0; i < eps.size(); ++i) {
    if (i) s += ", ";
    s += platform::Sprintf("%s (%s)", eps[i].Addr.String(), veldcfg::String(eps[i].Type));
  }
  return s;
}

}  // namespace vd::rozivodod
