/*
 * Reads the host's interfaces, addresses, default route and proxy settings into one snapshot, and
 * compares and prints such snapshots. getState fills the interface maps first, then the default
 * route, and the proxy settings last, because that step looks at whether an interface is up. Equal
 * answers whether two snapshots differ, and InterfaceDiff spells out the differences as text.
 * String is only a summary that leaves out interfaces of little interest, so equal summaries do
 * not mean equal snapshots. The free functions taking pointers accept null.
 */
#include "net/netmon/state.h"

#include <algorithm>

#include "feature/hooks.h"
#include "ipn/prefs.h"
#include "platform/fmt/fmt.h"

namespace vd::netmon {

using platform::Sprintf;

bool State::HasIP(const Addr& ip) const {
  for (const auto& [name, pfxs] : InterfaceIPs)
    for (const Prefix& p : pfxs)
      if (p.Address() == ip) return true;
  return false;
}

bool Equal(const State* a, const State* b) {
  // Two absent snapshots are equal; an absent one differs from any real one, even an empty one.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

bool State::Equal(const State& o) const {
  if (HaveV6 != o.HaveV6 || HaveV4 != o.HaveV4 || IsExpensive != o.IsExpensive ||
      DefaultRouteInterface != o.DefaultRouteInterface || HTTPProxy != o.HTTPProxy || PAC != o.PAC)
    return false;
  if (Interface.size() != o.Interface.size() || InterfaceIPs.size() != o.InterfaceIPs.size()) return false;
  for (const auto& [name, iface] : Interface) {
    auto it = o.Interface.find(name);
    if (it == o.Interface.end() || !iface.Equal(it->second)) return false;
  }
  static const std::vector<Prefix> kNone;
  for (const auto& [name, pfxs] : InterfaceIPs) {
    auto it = o.InterfaceIPs.find(name);
    // A name missing on the other side is treated as having an empty list.
    const std::vector<Prefix>& other = it == o.InterfaceIPs.end() ? kNone : it->second;
    // The lists are compared in order, so the same addresses in a different sequence make the
    // snapshots unequal.
    if (pfxs != other) return false;
  }
  return true;
}

// These wrappers spare callers a null check: an absent snapshot prints as "<nil>" and answers
// false. ChangeDelta relies on this kind of tolerance, as its old state is absent for the first
// snapshot.
std::string String(const State* s) { return s == nullptr ? std::string("<nil>") : s->String(); }
bool AnyInterfaceUp(const State* s) { return s != nullptr && s->AnyInterfaceUp(); }
bool HasIP(const State* s, const Addr& ip) { return s != nullptr && s->HasIP(ip); }
bool HasPAC(const State* s) { return s != nullptr && s->HasPAC(); }

namespace {

// The reference points into s, or to a static empty list for an unknown name, so it must not
// outlive s.
const std::vector<Prefix>& IPsOf(const State& s, const std::string& name) {
  static const std::vector<Prefix> kNone;
  auto it = s.InterfaceIPs.find(name);
  return it == s.InterfaceIPs.end() ? kNone : it->second;
}

// Whether the summary lists the interface.
bool Summarised(const State& s, const std::string& name, const netmon::Interface& iface) {
  if (!iface.Iface) return false;
  // The default-route interface is listed even when it is down or has no addresses, but not
  // without a record.
  if (name == s.DefaultRouteInterface) return true;
  for (const Prefix& p : IPsOf(s, name)) {
    const Addr a = p.Address();
    if (a.IsLinkLocalUnicast() || a.IsLoopback()) continue;
    // Past the link-local and loopback addresses, one more address is enough for an interface that
    // is up; one that is down needs a global or private address. An up interface with only
    // fe80::1/64 is therefore left out.
    if (iface.IsUp() || a.IsGlobalUnicast() || a.IsPrivate()) return true;
  }
  return false;
}

const char* FamilyDigit(const Addr& a) { return a.Is6() ? "6" : "4"; }

std::string PrefixList(const std::vector<Prefix>& ps) {
  std::string out = "[";
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) out += ' ';
    out += ps[i].String();
  }
  out += ']';
  return out;
}

// Two digits per byte, so the bytes 0, 26, 255 give "00:1a:ff"; no bytes give an empty string.
std::string HardwareText(const std::vector<uint8_t>& hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i) out += ':';
    out += Sprintf("%02x", hw[i]);
  }
  return out;
}

}  // namespace

std::string State::String() const {
  std::string out = Sprintf("interfaces.State{defaultRoute=%v ", DefaultRouteInterface);
  if (auto it = Interface.find(DefaultRouteInterface); it != Interface.end() && !it->second.Desc.empty())
    out += Sprintf("(%s) ", it->second.Desc);
  out += "ifs={";
  // Holds pointers into the Interface map, which stay valid because nothing here changes the map.
  std::vector<const std::pair<const std::string, netmon::Interface>*> listed;
  for (const auto& e : Interface)
    if (Summarised(*this, e.first, e.second)) listed.push_back(&e);
  // Interfaces that are up come first, each group ordered by name, which keeps the text the same
  // for the same snapshot.
  std::stable_sort(listed.begin(), listed.end(), [](const auto* a, const auto* b) {
    if (a->second.IsUp() != b->second.IsUp()) return a->second.IsUp();
    return a->first < b->first;
  });
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i) out += ' ';
    const auto& [name, iface] = *listed[i];
    if (!iface.IsUp()) {
      out += name + ":down";
      continue;
    }
    out += name + ":[";
    bool first = true;
    for (const Prefix& p : IPsOf(*this, name)) {
      const Addr a = p.Address();
      // Skipped before the separator is written, so a multicast address leaves no stray space.
      if (a.IsMulticast()) continue;
      if (!first) out += ' ';
      first = false;
      if (a.IsLoopback()) {
        out += std::string("lo") + FamilyDigit(a);
      } else if (a.IsLinkLocalUnicast()) {
        out += std::string("llu") + FamilyDigit(a);
      } else {
        out += p.String();
      }
    }
    out += ']';
  }
  out += '}';
  if (IsExpensive) out += " expensive";
  if (!HTTPProxy.empty()) out += Sprintf(" httpproxy=%s", HTTPProxy);
  if (!PAC.empty()) out += Sprintf(" pac=%s", PAC);
  out += Sprintf(" v4=%v v6=%v}", HaveV4, HaveV6);
  return out;
}

// Collects one entry per difference and joins them with "; ". Two absent snapshots, or two without
// differences, give an empty string.
std::string InterfaceDiff(const State* o, const State* n) {
  if (o == nullptr && n == nullptr) return std::string();
  if (o == nullptr) return "old=nil";
  if (n == nullptr) return "new=nil";
  std::vector<std::string> d;
  if (o->HaveV6 != n->HaveV6) d.push_back(Sprintf("HaveV6: %v->%v", o->HaveV6, n->HaveV6));
  if (o->HaveV4 != n->HaveV4) d.push_back(Sprintf("HaveV4: %v->%v", o->HaveV4, n->HaveV4));
  if (o->IsExpensive != n->IsExpensive) d.push_back(Sprintf("IsExpensive: %v->%v", o->IsExpensive, n->IsExpensive));
  if (o->DefaultRouteInterface != n->DefaultRouteInterface)
    d.push_back(Sprintf("DefaultRoute: %q->%q", o->DefaultRouteInterface, n->DefaultRouteInterface));
  if (o->HTTPProxy != n->HTTPProxy) d.push_back(Sprintf("HTTPProxy: %q->%q", o->HTTPProxy, n->HTTPProxy));
  if (o->PAC != n->PAC) d.push_back(Sprintf("PAC: %q->%q", o->PAC, n->PAC));
  if (o->Interface.size() != n->Interface.size())
    d.push_back(Sprintf("numInterfaces: %d->%d", o->Interface.size(), n->Interface.size()));
  if (o->InterfaceIPs.size() != n->InterfaceIPs.size())
    d.push_back(Sprintf("numInterfaceIPs: %d->%d", o->InterfaceIPs.size(), n->InterfaceIPs.size()));
  for (const auto& [name, oi] : o->Interface) {
    auto it = n->Interface.find(name);
    if (it == n->Interface.end()) {
      d.push_back(Sprintf("if %s: removed", name));
      continue;
    }
    const netmon::Interface& ni = it->second;
    if (oi.Equal(ni)) continue;
    // Both records are dereferenced below, so the field comparison needs both to be present.
    if (oi.Iface && ni.Iface) {
      const sys::IfaceRecord &a = *oi.Iface, &b = *ni.Iface;
      if (a.Flags != b.Flags) d.push_back(Sprintf("if %s flags: %v->%v", name, FlagsText(a.Flags), FlagsText(b.Flags)));
      if (a.MTU != b.MTU) d.push_back(Sprintf("if %s MTU: %d->%d", name, a.MTU, b.MTU));
      if (a.Index != b.Index) d.push_back(Sprintf("if %s index: %d->%d", name, a.Index, b.Index));
      if (a.HardwareAddr != b.HardwareAddr)
        d.push_back(Sprintf("if %s hwaddr: %v->%v", name, HardwareText(a.HardwareAddr), HardwareText(b.HardwareAddr)));
    }
    if (oi.Desc != ni.Desc) d.push_back(Sprintf("if %s desc: %q->%q", name, oi.Desc, ni.Desc));
  }
  for (const auto& [name, ni] : n->Interface)
    if (!o->Interface.count(name)) d.push_back(Sprintf("if %s: added", name));
  for (const auto& [name, ops] : o->InterfaceIPs) {
    const std::vector<Prefix>& nps = IPsOf(*n, name);
    if (ops != nps) d.push_back(Sprintf("ips %s: %v->%v", name, PrefixList(ops), PrefixList(nps)));
  }
  for (const auto& [name, nps] : n->InterfaceIPs)
    if (!o->InterfaceIPs.count(name)) d.push_back(Sprintf("ips %s: added %v", name, PrefixList(nps)));
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) out += "; ";
    out += d[i];
  }
  return out;
}

Result<StatePtr> getState() {
  auto s = std::make_shared<State>();
  Error err = ForeachInterface([&](const netmon::Interface& iface, const std::vector<Prefix>& pfxs) {
    const std::string name(iface.Name());
    s->Interface[name] = iface;
    // Creates the entry even without addresses, so both maps hold the same names.
    auto& ips = s->InterfaceIPs[name];
    ips.insert(ips.end(), pfxs.begin(), pfxs.end());
    // Interfaces that are down or match isVeldrosinInterface are already recorded above; they just
    // do not count towards HaveV4 and HaveV6.
    if (!iface.IsUp() || isVeldrosinInterface(name)) return;
    for (const Prefix& p : pfxs) {
      const Addr a = p.Address();
      if (a.IsLoopback()) continue;
      s->HaveV6 = s->HaveV6 || isUsableV6(a);
      s->HaveV4 = s->HaveV4 || isUsableV4(a);
    }
  });
  if (err) return err;
  auto dr = defaultRoute();
  // A failed route lookup does not fail the snapshot; the default route name just stays empty.
  // Errors from the interface walk and the proxy step do fail it.
  if (dr.ok()) {
    s->DefaultRouteInterface = dr->InterfaceName;
    if (!dr->InterfaceDesc.empty()) {
      // Uses find, as indexing would add an empty interface when the route names one that was not
      // enumerated.
      if (auto it = s->Interface.find(dr->InterfaceName); it != s->Interface.end()) it->second.Desc = dr->InterfaceDesc;
    }
  }
  if (Error err = addProxySettings(*s, feature::HookProxyFromEnvironment().GetOrNil(), sys::PACLookup())) return err;
  return StatePtr(std::move(s));
}

Error addProxySettings(State& s, const ProxyLookup& proxy, sys::PACLookupFunc pac) {
  // With no interface up, neither lookup runs and the proxy fields keep their values, which are
  // empty for a snapshot from getState.
  if (!s.AnyInterfaceUp()) return {};
  // The request is not sent here; it only tells the proxy function which URL to choose a proxy
  // for.
  Result<platform::http::Request> req = platform::http::NewRequest("GET", std::string(ipn::kDefaultControlURL) + "/");
  if (!req.ok()) return req.error();
  if (proxy) {
    Result<std::optional<platform::http::URL>> u = proxy(*req);
    // A lookup error or an answer of "no proxy" leaves HTTPProxy untouched and is not reported to
    // the caller.
    if (u.ok() && u->has_value()) s.HTTPProxy = (*u)->String();
  }
  if (pac) s.PAC = pac();
  return {};
}

}  // namespace vd::netmon
