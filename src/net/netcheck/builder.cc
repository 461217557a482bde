/*
 * Gathers STUN answers in one Report and reads it back to decide which probes still matter. Each
 * answer updates latencies and addresses, and probeWouldHelp judges by those fields. The free
 * functions keep no state and only read relay map data.
 */
#include "net/netcheck/builder.h"

#include "platform/net/addr.h"

namespace vd::netcheck {

std::optional<Duration> reportBuilder::addNodeLatency(DERPRegionID region, const AddrPort& mapped, Duration d) {
  Report& r = report_;
  r.UDP = true;
  r.RegionLatency.Min(region, d);
  std::optional<Duration> stop;
  // Once more than enough_ regions have answered, no stop is returned. With enough_ 3 and
  // latencies of 10, 20 and 30 ms, stop is 30 ms if incremental, else 60 ms.
  if (r.RegionLatency.size() == enough_) {
    Duration largest;
    for (const auto& [id, l] : r.RegionLatency) largest = std::max(largest, l);
    stop = incremental_ ? largest : largest * 2;
  }
  const platform::net::Addr ip = mapped.Address();
  if (ip.Is6()) {
    r.IPv6CanSend = true;
    r.IPv6 = true;
    r.RegionV6Latency.Min(region, d);
    r.GlobalV6 = mapped;
    ++r.GlobalV6Counters[mapped];
  } else if (ip.Is4()) {
    r.IPv4CanSend = true;
    r.IPv4 = true;
    r.RegionV4Latency.Min(region, d);
    ++r.GlobalV4Counters[mapped];
    // Later IPv4 answers are compared with the first; a mismatch sets true, and later matches
    // can't undo it.
    if (!gotEP4_.IsValid()) {
      gotEP4_ = mapped;
      r.GlobalV4 = mapped;
    } else if (mapped != gotEP4_) {
      r.MappingVariesByDestIP.Set(true);
    } else if (r.MappingVariesByDestIP.str().empty()) {
      r.MappingVariesByDestIP.Set(false);
    }
  }
  return stop;
}

void reportBuilder::noteSent(probeProto p) {
  if (p == probeProto::probeIPv4) report_.IPv4CanSend = true;
  if (p == probeProto::probeIPv6) report_.IPv6CanSend = true;
}

bool reportBuilder::probeWouldHelp(const probe& p, DERPRegionID region) const {
  const Report& r = report_;
  if (!r.RegionLatency.contains(region)) return true;
  if (p.proto == probeProto::probeIPv6 && r.RegionV6Latency.empty()) return true;
  // The flag stays unset until a second IPv4 answer, so even a measured region is worth probing
  // again.
  if (p.proto == probeProto::probeIPv4 && r.MappingVariesByDestIP.str().empty()) return true;
  return false;
}

nodeAddr nodeAddrPortLiteral(const veldcfg::DERPNode& n, int port, probeProto proto) {
  if (port < 0 || port > 65535) return {};
  if (port == 0) port = 3478;
  const uint16_t p = static_cast<uint16_t>(port);
  if (proto != probeProto::probeIPv4 && proto != probeProto::probeIPv6) return {};
  const bool v4 = proto == probeProto::probeIPv4;
  auto parse = [&](const std::string& text) -> nodeAddr {
    auto a = platform::net::ParseAddr(text);
    // Unparsable or wrong-family text leaves needs_lookup false, so a bad literal doesn't ask for
    // a name lookup.
    if (!a || a->Is4() != v4) return {};
    return {AddrPort(*a, p), false, p};
  };
  if (!n.STUNTestIP.empty()) return parse(n.STUNTestIP);
  const std::string& text = v4 ? n.IPv4 : n.IPv6;
  if (!text.empty()) return parse(text);
  return {AddrPort(), true, p};
}

std::pair<const veldcfg::DERPRegion*, const veldcfg::DERPNode*> namedNode(const veldcfg::DERPMap& dm,
                                                                          const std::string& name) {
  for (const auto& [id, reg] : dm.Regions) {
    if (!reg) continue;
    for (const auto& n : reg->Nodes) {
      // Both pointers are borrowed from dm and must not outlive its entries.
      if (n && n->Name == name) return {reg.get(), n.get()};
    }
  }
  return {nullptr, nullptr};
}

}  // namespace vd::netcheck
