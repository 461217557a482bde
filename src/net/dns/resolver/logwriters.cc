#include "net/dns/resolver/logwriters.h"

#include <string>

namespace vd::dns::resolver {

namespace {

bool IsArpa(std::string_view s) { return s.ends_with(".arpa."); }

}  // namespace

void WriteDNSResolver(LogWriter& w, const dnstype::Resolver& r) {
  w.Write(r.Addr);
  if (r.BootstrapResolution.empty()) return;
  w.WriteByte('(');
  for (const auto& a : r.BootstrapResolution) w.Write(a.String());
  w.WriteByte(')');
}

void WriteDNSResolvers(LogWriter& w, const ResolverList& rs) {
  w.WriteByte('[');
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i > 0) w.WriteByte(' ');
    if (rs[i]) WriteDNSResolver(w, *rs[i]);
  }
  w.WriteByte(']');
}

void WriteDomainsCountingArpa(LogWriter& w, std::span<const dnsname::FQDN> domains) {
  w.WriteByte('[');
  bool first = true;
  int arpa = 0;
  for (const dnsname::FQDN& d : domains) {
    if (IsArpa(d.str())) {
      ++arpa;
      continue;
    }
    if (!first) w.WriteByte(' ');
    first = false;
    w.Write(d.str());
  }
  w.WriteByte(']');
  if (arpa > 0) w.Write("+" + std::to_string(arpa) + "arpa");
}

void WriteRoutes(LogWriter& w, const RouteMap& routes) {
  w.WriteByte('{');
  bool first = true;
  int arpa = 0;
  // std::map keeps the suffixes in byte order.
  for (const auto& [suffix, rs] : routes) {
    if (IsArpa(suffix.str())) {
      ++arpa;
      continue;
    }
    if (!first) w.WriteByte(' ');
    first = false;
    w.Write(suffix.str());
    w.WriteByte(':');
    WriteDNSResolvers(w, rs);
  }
  w.WriteByte('}');
  if (arpa > 0) w.Write("+" + std::to_string(arpa) + "arpa");
}

}  // namespace vd::dns::resolver
