// The result of one network check (Report) and its small operations.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/addr_port.h"
#include "platform/time/time.h"
#include "types/opt/opt.h"
#include "veldcfg/derpmap.h"
#include "veldcfg/ids.h"

namespace vd::netcheck {

using platform::Duration;
using platform::Time;
using platform::net::AddrPort;
using veldcfg::DERPRegionID;

// Relay region -> latency. Every latency map of a report keeps the smallest
// value seen per region.
class RegionLatency : public std::map<DERPRegionID, Duration> {
 public:
  using std::map<DERPRegionID, Duration>::map;

  // Orders two region IDs for a minimum search: a region with a latency
  // before one without; then the smaller latency; then the smaller ID. 0
  // only when a == b.
  int Compare(DERPRegionID a, DERPRegionID b) const;
  // Records d for r when r has none yet or d is smaller.
  void Min(DERPRegionID r, Duration d);
};

struct Report {
  // When the report was stored: the check's end, UTC.
  Time Now;
  // At least one STUN answer arrived.
  bool UDP = false;
  bool IPv6 = false;
  bool IPv4 = false;
  // An IPv6 (IPv4) STUN request went out whole, or such an answer arrived.
  bool IPv6CanSend = false;
  bool IPv4CanSend = false;
  // The host could open a UDP IPv6 socket on [::1]:0.
  bool OSHasIPv6 = false;
  // A relay node answered an ICMP echo.
  bool ICMPv4 = false;
  // "true" when two IPv4 answers reported different public address-and-port
  // pairs, "false" when a second answer matched the first.
  opt::Bool MappingVariesByDestIP;
  // Whether the gateway answered each port-mapping protocol; unset when no
  // port-mapping probe ran.
  opt::Bool UPnP, PMP, PCP;
  // The chosen home region, 0 = none.
  DERPRegionID PreferredDERP = 0;
  // Best latency per region by any method, and by IPv4 and IPv6 STUN.
  netcheck::RegionLatency RegionLatency;
  netcheck::RegionLatency RegionV4Latency;
  netcheck::RegionLatency RegionV6Latency;
  // How many STUN answers reported each public address and port.
  std::map<AddrPort, int> GlobalV4Counters;
  std::map<AddrPort, int> GlobalV6Counters;
  // The public address of the first IPv4 answer, of the latest IPv6 answer.
  AddrPort GlobalV4;
  AddrPort GlobalV6;
  // Set only by a captive-portal detector; none exists.
  opt::Bool CaptivePortal;

  // Per family: the main global address first (when set), then every other
  // address that more than one answer reported.
  std::pair<std::vector<AddrPort>, std::vector<AddrPort>> GetGlobalAddrs() const;
  // Any of UPnP, PMP and PCP is set.
  bool AnyPortMappingChecked() const;
};

using ReportPtr = std::shared_ptr<const Report>;

// A deep copy of r (a report is a plain value); none for none.
std::shared_ptr<Report> Clone(const ReportPtr& r);

// The text of the probe's summary line (after "report: "): reachability,
// mapping, addresses, the home region and, with one, the per-family
// latencies of every region of dm.
std::string ReportSummary(const Report& r, const veldcfg::DERPMap& dm, DERPRegionID forced);

}  // namespace vd::netcheck
