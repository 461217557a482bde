#include "net/netmon/interfaces.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "net/netaddr/netaddr.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "platform/log/log.h"

namespace vd::netmon {

namespace {

bool ForceAllIPv6Endpoints() {
  static const auto knob = envknob::RegisterBool("VD_DEBUG_FORCE_ALL_IPV6_ENDPOINTS");
  return knob();
}

bool DisableLikelyHomeRouterIPSelf() {
  static const auto knob = envknob::RegisterBool("VD_DEBUG_DISABLE_LIKELY_HOME_ROUTER_IP_SELF");
  return knob();
}

const Prefix& GlobalUnicastV6() {
  static const Prefix p = platform::net::MustParsePrefix("2000::/3");
  return p;
}

const Prefix& PrivateV6() {
  static const Prefix p = platform::net::MustParsePrefix("fc00::/7");
  return p;
}

}  // namespace

void RegisterKnobs() {
  (void)ForceAllIPv6Endpoints();
  (void)DisableLikelyHomeRouterIPSelf();
}

Result<std::vector<sys::OSAddr>> Interface::Addrs() const {
  if (AltAddrs) return *AltAddrs;
  if (Iface) return Iface->Addrs;
  return std::vector<sys::OSAddr>();
}

bool Interface::Equal(const Interface& o) const {
  if (static_cast<bool>(Iface) != static_cast<bool>(o.Iface)) return false;
  if (Desc != o.Desc) return false;
  const size_t na = AltAddrs ? AltAddrs->size() : 0, nb = o.AltAddrs ? o.AltAddrs->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i) {
    const sys::OSAddr &a = (*AltAddrs)[i], &b = (*o.AltAddrs)[i];
    if (a.Network() != b.Network() || a.String() != b.String()) return false;
  }
  if (Iface) {
    const sys::IfaceRecord &a = *Iface, &b = *o.Iface;
    if (a.Index != b.Index || a.MTU != b.MTU || a.Name != b.Name || a.Flags != b.Flags ||
        a.HardwareAddr != b.HardwareAddr)
      return false;
  }
  return true;
}

Result<InterfaceList> netInterfaces() {
  auto recs = sys::Interfaces();
  if (!recs.ok()) return recs.error();
  InterfaceList out;
  out.reserve(recs->size());
  for (sys::IfaceRecord& r : *recs) {
    Interface i;
    i.Iface = std::make_shared<const sys::IfaceRecord>(std::move(r));
    out.push_back(std::move(i));
  }
  return out;
}

std::optional<Prefix> ConvertAddr(const sys::OSAddr& a) {
  switch (a.kind) {
    case sys::OSAddr::Kind::kIPNet: {
      auto p = netaddr::FromStdIPNet(a.ip, a.mask);
      if (!p) return std::nullopt;
      return *p;
    }
    case sys::OSAddr::Kind::kIP: {
      if (a.ip.size() != 4 && a.ip.size() != 16) return std::nullopt;
      Addr ip = Addr::FromSlice(a.ip);
      return platform::net::PrefixFrom(ip, ip.BitLen());
    }
    case sys::OSAddr::Kind::kOther:
      break;
  }
  return std::nullopt;
}

namespace {

Result<std::vector<Prefix>> Prefixes(const Interface& iface) {
  auto addrs = iface.Addrs();
  if (!addrs.ok()) return addrs.error();
  std::vector<Prefix> out;
  out.reserve(addrs->size());
  for (const sys::OSAddr& a : *addrs)
    if (auto p = ConvertAddr(a)) out.push_back(*p);
  return out;
}

}  // namespace

Error ForeachInterface(const InterfaceList& ifs, const InterfaceFunc& fn) {
  for (const Interface& iface : ifs) {
    auto pfxs = Prefixes(iface);
    if (!pfxs.ok()) return pfxs.error();
    std::sort(pfxs->begin(), pfxs->end(),
              [](const Prefix& a, const Prefix& b) { return a.Address() < b.Address(); });
    fn(iface, *pfxs);
  }
  return Error();
}

Error ForeachInterface(const InterfaceFunc& fn) {
  auto ifs = netInterfaces();
  if (!ifs.ok()) return ifs.error();
  return ForeachInterface(*ifs, fn);
}

Error ForeachInterfaceAddress(const InterfaceList& ifs, const InterfaceAddressFunc& fn) {
  for (const Interface& iface : ifs) {
    auto pfxs = Prefixes(iface);
    if (!pfxs.ok()) return pfxs.error();
    for (const Prefix& p : *pfxs) fn(iface, p);
  }
  return Error();
}

Error ForeachInterfaceAddress(const InterfaceAddressFunc& fn) {
  auto ifs = netInterfaces();
  if (!ifs.ok()) return ifs.error();
  return ForeachInterfaceAddress(*ifs, fn);
}

bool isUsableV4(const Addr& a) {
  if (!a.Is4() || a.IsLoopback()) return false;
  if (a.IsLinkLocalUnicast()) {
    const std::string env = hostinfo::GetEnvType();
    return env == "az" || env == "lm";
  }
  return true;
}

bool isUsableV6(const Addr& a) {
  if (GlobalUnicastV6().Contains(a)) return true;
  if (!a.Is6()) return false;
  if (!a.IsPrivate()) return false;
  return !vdaddr::VeldrosinULARange().Contains(a);
}

bool isVeldrosinInterface(std::string_view name) { return name == "Veldrosin" || name.starts_with("veldrosin"); }

bool isProblematicInterface(std::string_view name) {
  return name.starts_with("zt") || name == "wt0" || name.find("ZeroTier") != std::string_view::npos;
}

Result<std::string> VeldrosinInterfaceName() { return platform::NewError("Veldrosin interface name not set"); }
Result<int> VeldrosinInterfaceIndex() { return platform::NewError("Veldrosin interface index not set"); }

Result<LocalAddrs> LocalAddresses() {
  auto ifs = netInterfaces();
  if (!ifs.ok()) return ifs.error();
  return LocalAddresses(*ifs);
}

Result<LocalAddrs> LocalAddresses(const InterfaceList& ifs) {
  std::vector<Addr> regular4, regular6, linklocal4, ula6, loopback;
  for (const Interface& iface : ifs) {
    if (!iface.IsUp() || isProblematicInterface(iface.Name())) continue;
    auto addrs = iface.Addrs();
    if (!addrs.ok()) return addrs.error();
    std::unordered_map<Prefix, int> subnets;
    for (const sys::OSAddr& oa : *addrs) {
      if (oa.kind != sys::OSAddr::Kind::kIPNet) continue;
      auto pfx = ConvertAddr(oa);
      if (!pfx) continue;
      const Addr ip = pfx->Address();
      if (vdaddr::IsVeldrosinIP(ip)) continue;
      if (ip.IsLoopback() || iface.IsLoopback()) {
        loopback.push_back(ip);
      } else if (ip.IsLinkLocalUnicast()) {
        if (ip.Is4()) linklocal4.push_back(ip);
      } else if (ip.Is6() && PrivateV6().Contains(ip)) {
        ula6.push_back(ip);
      } else if (ip.Is4()) {
        regular4.push_back(ip);
      } else {
        auto subnet = ip.PrefixOf(pfx->Bits());
        Prefix key = subnet.ok() ? *subnet : Prefix();
        int& seen = subnets[key];
        if (ForceAllIPv6Endpoints() || seen < 2) regular6.push_back(ip);
        ++seen;
      }
    }
  }
  if (regular4.empty() && regular6.empty()) {
    regular4 = std::move(linklocal4);
    regular6 = std::move(ula6);
  }
  LocalAddrs out;
  out.regular = std::move(regular4);
  out.regular.insert(out.regular.end(), regular6.begin(), regular6.end());
  std::sort(out.regular.begin(), out.regular.end());
  out.loopback = std::move(loopback);
  std::sort(out.loopback.begin(), out.loopback.end());
  return out;
}

namespace {

// The platform's home-router lookup over the IPv4 route table.
std::pair<Addr, bool> PlatformHomeRouter() {
  auto rows = sys::RouteTable(sys::kFamilyV4);
  if (!rows.ok()) {
    platform::log::Printf("routerIP/GetIPForwardTable2 error: %v", rows.error());
    return {Addr(), false};
  }
  std::unordered_map<uint32_t, uint32_t> if_metric;
  auto metric_of = [&](uint32_t idx) -> uint32_t {
    if (auto it = if_metric.find(idx); it != if_metric.end()) return it->second;
    auto m = sys::InterfaceMetric(sys::kFamilyV4, idx);
    uint32_t v = 0;
    if (!m.ok()) {
      platform::log::Printf("routerIP/luid.IPInterface error: %v", m.error());
    } else {
      v = *m;
    }
    if_metric[idx] = v;
    return v;
  };
  Addr best;
  uint32_t best_metric = 0;
  uint32_t best_if = 0;
  int candidates = 0;
  for (const sys::RouteRow& r : *rows) {
    if (r.loopback || r.dst_len != 0 || !(r.dst.Unmap() == platform::net::IPv4Unspecified())) continue;
    const Addr hop = r.next_hop.Unmap();
    if (!hop.IsValid()) continue;
    ++candidates;
    if (candidates == 1) {
      best = hop;
      best_metric = r.metric;
      best_if = r.if_index;
      continue;
    }
    if (candidates == 2) best_metric += metric_of(best_if);
    const uint32_t m = r.metric + metric_of(r.if_index);
    if (m < best_metric || (m == best_metric && hop < best)) {
      best = hop;
      best_metric = m;
      best_if = r.if_index;
    }
  }
  if (!best.IsValid() || !best.IsPrivate()) return {Addr(), false};
  return {best, true};
}

}  // namespace

HomeRouter LikelyHomeRouterIP() {
  const auto found = PlatformHomeRouter();
  if (!found.second) return HomeRouter();
  const Addr gw = found.first;
  // The platform lookup supplies no own address, so the override of
  // VD_DEBUG_DISABLE_LIKELY_HOME_ROUTER_IP_SELF has nothing to discard here.
  (void)DisableLikelyHomeRouterIPSelf();
  Addr self;
  (void)ForeachInterfaceAddress([&](const Interface& iface, const Prefix& pfx) {
    if (self.IsValid() || !iface.IsUp()) return;
    const Addr ip = pfx.Address();
    if (!ip.Is4()) return;
    if (pfx.Contains(gw) && gw.IsPrivate() && ip.IsPrivate()) self = ip;
  });
  return HomeRouter{gw, self, self.IsValid()};
}

Result<std::optional<sys::IfRow>> GetWindowsDefault(int family) {
  auto rows = sys::RouteTable(family);
  if (!rows.ok()) return rows.error();
  std::unordered_map<uint32_t, uint32_t> if_metric;
  std::optional<sys::IfRow> best;
  uint32_t lowest = 0xFFFFFFFFu;
  for (const sys::RouteRow& r : *rows) {
    if (r.dst_len != 0) continue;
    uint32_t im;
    if (auto it = if_metric.find(r.if_index); it != if_metric.end()) {
      im = it->second;
    } else {
      auto m = sys::InterfaceMetric(family, r.if_index);
      if (!m.ok()) continue;
      im = if_metric[r.if_index] = *m;
    }
    const uint32_t metric = r.metric + im;  // unsigned: wraps like the platform's sum
    if (metric >= lowest) continue;
    auto row = sys::InterfaceRow(r.if_index);
    if (!row.ok() || !row->OperUp || row->SoftwareLoopback || row->SystemTunnelAdapter) continue;
    best = *row;
    lowest = metric;
  }
  return best;
}

Result<DefaultRouteDetails> defaultRoute() {
  auto row = GetWindowsDefault(sys::kFamilyV4);
  if (!row.ok()) return row.error();
  DefaultRouteDetails d;
  if (!*row) return d;
  d.InterfaceName = (*row)->Alias;
  d.InterfaceDesc = (*row)->Description;
  d.InterfaceIndex = static_cast<int>((*row)->InterfaceIndex);
  return d;
}

Result<bool> HasCGNATInterface() {
  bool found = false;
  Error err = ForeachInterface([&](const Interface& iface, const std::vector<Prefix>& pfxs) {
    if (found || !iface.IsUp() || isVeldrosinInterface(iface.Name())) return;
    for (const Prefix& p : pfxs) {
      if (vdaddr::CGNATRange().Overlaps(p)) {
        found = true;
        return;
      }
    }
  });
  if (err) return err;
  return found;
}

std::string FlagsText(uint32_t f) {
  static const char* const kNames[] = {"up", "broadcast", "loopback", "pointtopoint", "multicast", "running"};
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (!(f & (1u << i))) continue;
    if (!out.empty()) out += '|';
    out += kNames[i];
  }
  return out.empty() ? std::string("0") : out;
}

}  // namespace vd::netmon
