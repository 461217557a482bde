#include "ipn/ipnlocal/routerconfig.h"

#include <algorithm>

#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"

namespace vd::ipnlocal {

namespace {

// The hardware-address block of the hypervisor's virtual adapters.
bool isHypervisorAdapter(const netmon::Interface& iface) {
  if (!iface.Iface) return false;
  const std::vector<uint8_t>& hw = iface.Iface->HardwareAddr;
  return hw.size() == 6 && hw[0] == 0x00 && hw[1] == 0x15 && hw[2] == 0x5d;
}

// Neither a node address nor a single address: a network of the machine.
bool isMachineNetwork(const Prefix& pfx) { return !vdaddr::IsVeldrosinIP(pfx.Address()) && !pfx.IsSingleIP(); }

platform::Result<std::vector<Prefix>> prefixesOf(prefixtable::IPSetBuilder& b) {
  auto set = b.Build();
  if (!set.ok()) return set.error();
  return set->Prefixes();
}

}  // namespace

Prefix unmapIPPrefix(const Prefix& p) { return platform::net::PrefixFrom(p.Address().Unmap(), p.Bits()); }

platform::Result<interfaceClasses> internalAndExternalInterfacesFrom(const netmon::InterfaceList& ifs,
                                                                     std::string_view goos) {
  prefixtable::IPSetBuilder internal, external;
  platform::Error err = netmon::ForeachInterfaceAddress(ifs, [&](const netmon::Interface& iface, const Prefix& pfx) {
    if (!isMachineNetwork(pfx)) return;
    if (iface.IsLoopback() || (goos == "windows" && isHypervisorAdapter(iface))) {
      internal.AddPrefix(pfx);
    } else {
      external.AddPrefix(pfx);
    }
  });
  if (err) return err;
  auto in = prefixesOf(internal);
  if (!in.ok()) return in.error();
  auto ex = prefixesOf(external);
  if (!ex.ok()) return ex.error();
  return interfaceClasses{std::move(*in), std::move(*ex)};
}

platform::Result<interfaceClasses> internalAndExternalInterfaces() {
  auto ifs = netmon::GetInterfaceList();
  if (!ifs.ok()) return ifs.error();
  return internalAndExternalInterfacesFrom(*ifs, kDataPlaneGOOS);
}

platform::Result<interfaceRouteSet> interfaceRoutesFrom(const netmon::InterfaceList& ifs) {
  prefixtable::IPSetBuilder b;
  interfaceRouteSet out;
  platform::Error err = netmon::ForeachInterfaceAddress(ifs, [&](const netmon::Interface&, const Prefix& pfx) {
    if (!isMachineNetwork(pfx)) return;
    out.hosts.push_back(pfx.Address());
    b.AddPrefix(pfx);
  });
  if (err) return err;
  auto set = b.Build();
  if (!set.ok()) return set.error();
  out.routes = std::move(*set);
  return out;
}

platform::Result<interfaceRouteSet> interfaceRoutes() {
  auto ifs = netmon::GetInterfaceList();
  if (!ifs.ok()) return ifs.error();
  return interfaceRoutesFrom(*ifs);
}

std::vector<dnsname::FQDN> veldDNSRootDomains(const netmap::NetworkMap& nm) {
  std::vector<dnsname::FQDN> out;
  const std::string suffix = nm.VeldDNSSuffix();
  if (suffix.empty()) return out;
  auto fqdn = dnsname::ToFQDN(suffix);
  if (!fqdn.ok()) return out;
  out.reserve(66);
  out.push_back(std::move(*fqdn));
  auto add = [&out](std::string name) {
    if (auto f = dnsname::ToFQDN(std::move(name)); f.ok()) out.push_back(std::move(*f));
  };
  add("0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.");
  for (int i = 64; i <= 127; i++) add(platform::Sprintf("%d.100.in-addr.arpa.", i));
  return out;
}

router::Config buildRouterConfig(const wgcfg::Config& wg, const ipn::Prefs& prefs, const netmap::NetworkMap* nm,
                                 const routerInputs& in, const logger::Logf& logf) {
  router::Config rs;
  const auto [no_stateful, no_stateful_set] = prefs.NoStatefulFiltering.Get();
  rs.LocalAddrs = platform::json::List<Prefix>::Empty();
  for (const Prefix& p : wg.Addresses) rs.LocalAddrs.push_back(unmapIPPrefix(p));
  rs.SubnetRoutes = platform::json::List<Prefix>::Empty();
  for (const Prefix& p : prefs.AdvertiseRoutes) rs.SubnetRoutes.push_back(unmapIPPrefix(p));
  rs.SNATSubnetRoutes = !prefs.NoSNAT;
  rs.StatefulFiltering = no_stateful_set && !no_stateful;
  rs.NetfilterMode = prefs.NetfilterMode;
  rs.Routes = platform::json::List<Prefix>(in.osRoutes);
  rs.NetfilterKind = prefs.NetfilterKind;
  rs.RemoveCGNATDropRule = nm && nm->AllCaps.Contains(veldcfg::NodeCapability("disable-linux-cgnat-drop-rule"));
  rs.LocalRoutes = platform::json::List<Prefix>::Empty();
  rs.ServiceAddrs = platform::json::List<Prefix>::Empty();

  if (!prefs.ExitNodeID.IsEmpty() || prefs.ExitNodeIP.IsValid()) {
    bool have4 = false, have6 = false;
    for (const Prefix& r : rs.Routes) {
      have4 = have4 || r == vdaddr::AllIPv4();
      have6 = have6 || r == vdaddr::AllIPv6();
      if (have4 && have6) break;
    }
    if (!have4) rs.Routes.push_back(vdaddr::AllIPv4());
    if (!have6) rs.Routes.push_back(vdaddr::AllIPv6());
    interfaceClasses ifs;
    if (auto got = in.interfaces(); got.ok()) {
      ifs = std::move(*got);
    } else {
      logf("failed to discover interface ips: %v", got.error());
    }
    for (const Prefix& p : ifs.internal) rs.LocalRoutes.push_back(p);
    auto& external_to = prefs.ExitNodeAllowLANAccess ? rs.LocalRoutes : rs.Routes;
    for (const Prefix& p : ifs.external) external_to.push_back(p);
    logf("allowing exit node access to local IPs: %v", rs.LocalRoutes.vec());
  }

  bool has4 = false, has6 = false;
  for (const Prefix& p : rs.LocalAddrs) {
    has4 = has4 || p.Address().Is4();
    has6 = has6 || p.Address().Is6();
  }
  if (has4) rs.Routes.push_back(platform::net::PrefixFrom(vdaddr::VeldrosinServiceIP(), 32));
  if (has6) rs.Routes.push_back(platform::net::PrefixFrom(vdaddr::VeldrosinServiceIPv6(), 128));
  if (nm) {
    if (auto services = nm->GetIPVIPServiceMap()) {
      for (const auto& [ip, name] : *services) {
        if ((ip.Is4() && has4) || (ip.Is6() && has6)) {
          const Prefix p = platform::net::PrefixFrom(ip, ip.BitLen());
          rs.Routes.push_back(p);
          rs.ServiceAddrs.push_back(p);
        }
      }
    }
  }
  std::sort(rs.ServiceAddrs.begin(), rs.ServiceAddrs.end(), [](const Prefix& a, const Prefix& b) {
    if (a.Address() != b.Address()) return a.Address() < b.Address();
    return a.Bits() < b.Bits();
  });
  for (const Prefix& p : in.extraRoutes) rs.Routes.push_back(p);
  return rs;
}

}  // namespace vd::ipnlocal
