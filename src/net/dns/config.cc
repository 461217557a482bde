/*
 * Derives facts from a Config, such as which service addresses to offer and whether routes cover
 * the hosts, and compares and prints OSConfig values. The questions about a Config read its fields
 * and change nothing, apart from the debug knob that serviceIPs also consults. The writers append
 * to a LogWriter piece by piece, sharing the small list helpers at the top.
 */
#include "net/dns/config.h"

#include <algorithm>

#include "envknob/envknob.h"
#include "net/dns/publicdns/publicdns.h"
#include "net/vdaddr/vdaddr.h"

namespace vd::dns {

namespace {

// Returns the getter, not the value: DualStack()() at the point of use reads the knob.
const envknob::KnobGetter<bool>& DualStack() {
  static const auto k = envknob::RegisterBool("VD_DEBUG_VELD_DNS_DUAL_STACK");
  return k;
}

template <class List>
void WriteList(LogWriter& w, const List& l) {
  w.WriteByte('[');
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) w.WriteByte(' ');
    w.Write(platform::Sprintf("%v", l[i]));
  }
  w.WriteByte(']');
}

std::string HostEntryText(const HostEntry& e) {
  std::string s = "&{Addr:" + e.Addr.String() + " Hosts:[";
  for (size_t i = 0; i < e.Hosts.size(); ++i) {
    if (i > 0) s += ' ';
    s += e.Hosts[i];
  }
  return s + "]}";
}

// "[&{Addr:... Hosts:[...]} ...]".
void WriteHostEntries(LogWriter& w, const platform::json::List<std::shared_ptr<HostEntry>>& hosts) {
  w.WriteByte('[');
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) w.WriteByte(' ');
    // A null entry prints nothing but keeps its separator, so a null followed by one entry gives
    // "[ &{...}]".
    if (hosts[i]) w.Write(HostEntryText(*hosts[i]));
  }
  w.WriteByte(']');
}

}  // namespace

// Called for the registrations alone, so the getters are dropped; DualStack keeps its own in a
// static that serviceIPs reuses.
void RegisterKnobs() {
  (void)DualStack();
  (void)envknob::RegisterOptBool("VD_DEBUG_SCOPE_QUAD100_MACOS");
  (void)envknob::RegisterBool("VD_DEBUG_CONFIGURE_WSL");
  (void)envknob::RegisterBool("VD_DEBUG_DISABLE_HOSTS_FILE_UPDATES");
}

std::vector<Addr> Config::serviceIPs(std::optional<bool> force_ipv4_only_knob) const {
  // Tested first, so no knob can bring the IPv4 address back.
  if (OnlyIPv6) return {vdaddr::VeldrosinServiceIPv6()};
  // A missing knob value counts as not set: only an explicit true, with the debug knob off,
  // reaches the IPv4-only return.
  if (DualStack()() || !force_ipv4_only_knob || !*force_ipv4_only_knob) {
    return {vdaddr::VeldrosinServiceIP(), vdaddr::VeldrosinServiceIPv6()};
  }
  return {vdaddr::VeldrosinServiceIP()};
}

bool Config::hasDefaultIPResolversOnly() const {
  // An empty resolver list answers false instead of passing the loop unchecked.
  if (DefaultResolvers.empty() || Routes.size() != 0) return false;
  for (const auto& r : DefaultResolvers) {
    // A null entry and a resolver without an IP and port both end as nullopt and fail the test
    // below.
    std::optional<platform::net::AddrPort> ipp = r ? r->IPPort() : std::nullopt;
    // A server spoken to over DNS over HTTPS only is no plain resolver.
    if (!ipp || ipp->Port() != 53 || publicdns::IPIsDoHOnlyServer(ipp->Address())) return false;
  }
  return true;
}

bool Config::hasHostsWithoutSplitDNSRoutes() const {
  if (VeldDNSHostsUnrouted) return true;
  for (const auto& [host, ips] : Hosts) {
    bool covered = false;
    for (const auto& [suffix, rs] : Routes) {
      if (suffix.Contains(host)) {
        covered = true;
        break;
      }
    }
    // One uncovered host settles it; without routes, any host at all gives true.
    if (!covered) return true;
  }
  return false;
}

std::vector<FQDN> Config::matchDomains() const {
  std::vector<FQDN> out;
  for (const auto& [suffix, rs] : Routes) out.push_back(suffix);
  // Makes the result independent of the map's iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

void Config::WriteToBufioWriter(LogWriter& w) const {
  w.Write("{DefaultResolvers:");
  resolver::WriteDNSResolvers(w, DefaultResolvers.vec());
  w.Write(" Routes:");
  resolver::RouteMap routes;
  for (const auto& [suffix, rs] : Routes) routes[suffix] = rs.vec();
  resolver::WriteRoutes(w, routes);
  w.Write(" SearchDomains:");
  WriteList(w, SearchDomains);
  w.Write(" Hosts:" + std::to_string(Hosts.size()) + "}");
}

bool OSConfig::IsZero() const {
  // Resolvers count here, though Equal leaves them out.
  return Hosts.empty() && Nameservers.empty() && SearchDomains.empty() && MatchDomains.empty() && Resolvers.empty();
}

bool OSConfig::Equal(const OSConfig& o) const {
  if (Hosts.size() != o.Hosts.size()) return false;
  for (size_t i = 0; i < Hosts.size(); ++i) {
    const HostEntry* a = Hosts[i].get();
    const HostEntry* b = o.Hosts[i].get();
    // Entries are compared by content, not by pointer; two nulls match, a null and an entry do
    // not.
    if ((a == nullptr) != (b == nullptr)) return false;
    if (a != nullptr && (a->Addr != b->Addr || a->Hosts.vec() != b->Hosts.vec())) return false;
  }
  return Nameservers.vec() == o.Nameservers.vec() && SearchDomains.vec() == o.SearchDomains.vec() &&
         MatchDomains.vec() == o.MatchDomains.vec();
}

void OSConfig::WriteToBufioWriter(LogWriter& w) const {
  w.WriteByte('{');
  if (!Hosts.empty()) {
    w.Write("Hosts:");
    WriteHostEntries(w, Hosts);
    w.WriteByte(' ');
  }
  if (!Nameservers.empty()) {
    w.Write("Nameservers:");
    WriteList(w, Nameservers);
    w.WriteByte(' ');
  }
  if (!SearchDomains.empty()) {
    w.Write("SearchDomains:");
    WriteList(w, SearchDomains);
    w.WriteByte(' ');
  }
  if (!MatchDomains.empty()) {
    w.Write("MatchDomains:");
    resolver::WriteDomainsCountingArpa(w, MatchDomains.vec());
  }
  w.WriteByte('}');
}

void WriteOSConfig(LogWriter& w, const OSConfig* c) {
  if (c == nullptr) {
    w.Write("<nil>");
    return;
  }
  c->WriteToBufioWriter(w);
}

// Unlike WriteToBufioWriter, keeps empty parts and lists every match domain: an empty value prints
// "{Nameservers:[] SearchDomains:[] MatchDomains:[] Hosts:[]}".
void VdFormat(platform::Formatter& f, const OSConfig& c, const platform::FormatSpec&) {
  std::string s;
  LogWriter w(s);
  w.Write("{Nameservers:");
  WriteList(w, c.Nameservers);
  w.Write(" SearchDomains:");
  WriteList(w, c.SearchDomains);
  w.Write(" MatchDomains:");
  WriteList(w, c.MatchDomains);
  w.Write(" Hosts:");
  WriteHostEntries(w, c.Hosts);
  w.WriteByte('}');
  f.Write(s);
}

}  // namespace vd::dns
