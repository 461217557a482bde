#include "net/netcheck/plan.h"

#include <algorithm>

#include "platform/fmt/fmt.h"
#include "platform/net/addr.h"

namespace vd::netcheck {

using platform::Millisecond;
using veldcfg::DERPNode;
using veldcfg::DERPRegion;

std::string String(probeProto p) {
  switch (p) {
    case probeProto::probeIPv4:
      return "v4";
    case probeProto::probeIPv6:
      return "v6";
    case probeProto::probeHTTPS:
      return "https";
  }
  return "?";
}

bool nodeMight4(const DERPNode& n) {
  if (n.IPv4.empty()) return true;
  auto a = platform::net::ParseAddr(n.IPv4);
  return a && a->Is4();
}

bool nodeMight6(const DERPNode& n) {
  if (n.IPv6.empty()) return true;
  auto a = platform::net::ParseAddr(n.IPv6);
  return a && a->Is6();
}

namespace {

std::string Key(DERPRegionID id, probeProto p) { return platform::Sprintf("region-%d-%s", id, String(p)); }

// A node answers STUN on a test address, or is the loopback node of a test.
bool AlwaysProbed(const DERPNode& n) { return !n.STUNTestIP.empty() || n.IPv4 == "127.0.0.1"; }

void Store(probePlan& plan, DERPRegionID id, std::vector<probe> p4, std::vector<probe> p6) {
  if (!p4.empty()) plan[Key(id, probeProto::probeIPv4)] = std::move(p4);
  if (!p6.empty()) plan[Key(id, probeProto::probeIPv6)] = std::move(p6);
}

Duration LatencyOf(const Report* r, DERPRegionID id) {
  if (!r) return Duration();
  auto it = r->RegionLatency.find(id);
  return it == r->RegionLatency.end() ? Duration() : it->second;
}

}  // namespace

std::vector<const DERPRegion*> sortRegions(const veldcfg::DERPMap& dm, const Report* last, DERPRegionID preferred) {
  std::vector<const DERPRegion*> out;
  for (const auto& [id, reg] : dm.Regions) {
    if (!reg || reg->NoMeasureNoHome) continue;
    if (reg->Avoid && id != preferred) continue;
    out.push_back(reg.get());
  }
  std::stable_sort(out.begin(), out.end(), [&](const DERPRegion* a, const DERPRegion* b) {
    const Duration la = LatencyOf(last, a->RegionID), lb = LatencyOf(last, b->RegionID);
    if (la == Duration() || lb == Duration()) return la != Duration() && lb == Duration();
    return la < lb;
  });
  return out;
}

probePlan makeProbePlan(const veldcfg::DERPMap& dm, const netmon::State& if_state, const Report* last,
                        DERPRegionID preferred) {
  if (!last || last->RegionLatency.empty()) return makeProbePlanInitial(dm, if_state);
  probePlan plan;
  const bool had4 = !last->RegionV4Latency.empty();
  const bool had6 = !last->RegionV6Latency.empty();
  const bool dual = if_state.HaveV6 && had4 && had6;
  const DERPRegionID home = preferred;
  bool home_seen = home == 0;
  const std::vector<const DERPRegion*> ranked = sortRegions(dm, last, home);
  for (size_t i = 0; i < ranked.size(); ++i) {
    const DERPRegion& reg = *ranked[i];
    const bool is_home = reg.RegionID == home;
    if (i >= 3) {
      if (home_seen) break;
      if (!is_home) continue;
    }
    bool send4, send6;
    int tries;
    if (i < 2 || is_home) {
      send4 = if_state.HaveV4;
      send6 = if_state.HaveV6;
      tries = 2;
    } else {
      tries = 1;
      if (dual) {
        send4 = i % 2 == 0;
        send6 = i % 2 == 1;
      } else {
        send4 = if_state.HaveV4;
        send6 = if_state.HaveV6;
      }
    }
    if (!is_home && i >= 2 && !had6) send6 = false;
    if (is_home) tries = 4;

    std::vector<probe> p4, p6;
    Duration base = LatencyOf(last, reg.RegionID) * 120 / 100;
    if (base == Duration()) base = 200 * Millisecond;
    for (int k = 0; k < tries; ++k) {
      if (reg.Nodes.empty()) continue;
      if (k > 0 && !had6) send6 = false;
      const DERPNode* n = reg.Nodes[static_cast<size_t>(k) % reg.Nodes.size()].get();
      if (!n) continue;
      Duration delay = base * k;
      if (k > 1) delay += 50 * Millisecond * k;
      if (n->IPv4 != "none" && (send4 || AlwaysProbed(*n))) p4.push_back({delay, n->Name, probeProto::probeIPv4});
      if (n->IPv6 != "none" && (send6 || AlwaysProbed(*n))) p6.push_back({delay, n->Name, probeProto::probeIPv6});
    }
    Store(plan, reg.RegionID, std::move(p4), std::move(p6));
    if (is_home) home_seen = true;
  }
  return plan;
}

probePlan makeProbePlanInitial(const veldcfg::DERPMap& dm, const netmon::State& if_state) {
  probePlan plan;
  for (const auto& [id, reg] : dm.Regions) {
    if (!reg || reg->Nodes.empty() || reg->NoMeasureNoHome) continue;
    std::vector<probe> p4, p6;
    for (size_t k = 0; k < 3; ++k) {
      const DERPNode* n = reg->Nodes[k % reg->Nodes.size()].get();
      if (!n) continue;
      const Duration delay = 100 * Millisecond * static_cast<int64_t>(k);
      if (n->IPv4 != "none" && ((if_state.HaveV4 && nodeMight4(*n)) || AlwaysProbed(*n))) {
        p4.push_back({delay, n->Name, probeProto::probeIPv4});
      }
      if (n->IPv6 != "none" && ((if_state.HaveV6 && nodeMight6(*n)) || AlwaysProbed(*n))) {
        p6.push_back({delay, n->Name, probeProto::probeIPv6});
      }
    }
    Store(plan, reg->RegionID, std::move(p4), std::move(p6));
  }
  return plan;
}

}  // namespace vd::netcheck
