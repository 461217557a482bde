#include "net/netcheck/report.h"

#include "platform/fmt/fmt.h"

namespace vd::netcheck {

int RegionLatency::Compare(DERPRegionID a, DERPRegionID b) const {
  if (a == b) return 0;
  auto ia = find(a), ib = find(b);
  if (ia != end() && ib == end()) return -1;
  if (ia == end() && ib != end()) return 1;
  if (ia != end() && ia->second != ib->second) return ia->second < ib->second ? -1 : 1;
  return a < b ? -1 : 1;
}

void RegionLatency::Min(DERPRegionID r, Duration d) {
  auto [it, added] = emplace(r, d);
  if (!added && d < it->second) it->second = d;
}

namespace {

void AppendGlobal(std::vector<AddrPort>& out, const AddrPort& main, const std::map<AddrPort, int>& counters) {
  if (main.IsValid()) out.push_back(main);
  for (const auto& [ap, n] : counters) {
    if (n > 1 && ap != main) out.push_back(ap);
  }
}

// One letter per port-mapping protocol: the letter for "true", nothing for
// "false", "_" when unset, "x" for anything else.
std::string_view ConciseOptBool(const opt::Bool& b, std::string_view letter) {
  if (b.str() == "true") return letter;
  if (b.str() == "false") return "";
  if (b.str().empty()) return "_";
  return "x";
}

}  // namespace

std::pair<std::vector<AddrPort>, std::vector<AddrPort>> Report::GetGlobalAddrs() const {
  std::pair<std::vector<AddrPort>, std::vector<AddrPort>> out;
  AppendGlobal(out.first, GlobalV4, GlobalV4Counters);
  AppendGlobal(out.second, GlobalV6, GlobalV6Counters);
  return out;
}

bool Report::AnyPortMappingChecked() const {
  return !UPnP.str().empty() || !PMP.str().empty() || !PCP.str().empty();
}

std::shared_ptr<Report> Clone(const ReportPtr& r) {
  if (!r) return nullptr;
  return std::make_shared<Report>(*r);
}

std::string ReportSummary(const Report& r, const veldcfg::DERPMap& dm, DERPRegionID forced) {
  using platform::Sprintf;
  std::string s = Sprintf("udp=%v", r.UDP);
  if (!r.IPv4) s += Sprintf(" v4=%v", r.IPv4);
  if (!r.UDP) s += Sprintf(" icmpv4=%v", r.ICMPv4);
  s += Sprintf(" v6=%v", r.IPv6);
  if (!r.IPv6) s += Sprintf(" v6os=%v", r.OSHasIPv6);
  s += Sprintf(" mapvarydest=%v", r.MappingVariesByDestIP.str());
  if (r.AnyPortMappingChecked()) {
    s += Sprintf(" portmap=%v%v%v", ConciseOptBool(r.UPnP, "U"), ConciseOptBool(r.PMP, "M"),
                 ConciseOptBool(r.PCP, "C"));
  } else {
    s += " portmap=?";
  }
  if (r.GlobalV4.IsValid()) s += Sprintf(" v4a=%s", r.GlobalV4);
  if (r.GlobalV6.IsValid()) s += Sprintf(" v6a=%s", r.GlobalV6);
  if (!r.CaptivePortal.str().empty()) s += Sprintf(" captiveportal=%v", r.CaptivePortal.str());
  if (forced != 0) s += Sprintf(" force=%v", forced);
  s += Sprintf(" derp=%v", r.PreferredDERP);
  if (r.PreferredDERP != 0) {
    s += " derpdist=";
    bool first = true;
    auto item = [&](DERPRegionID id, const char* fam, Duration d) {
      if (!first) s += ",";
      first = false;
      s += Sprintf("%d%s:%v", id, fam, d.Round(platform::Millisecond));
    };
    for (DERPRegionID id : dm.RegionIDs()) {
      if (auto it = r.RegionV4Latency.find(id); it != r.RegionV4Latency.end()) item(id, "v4", it->second);
      if (auto it = r.RegionV6Latency.find(id); it != r.RegionV6Latency.end()) item(id, "v6", it->second);
    }
  }
  return s;
}

}  // namespace vd::netcheck
