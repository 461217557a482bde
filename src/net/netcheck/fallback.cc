// Relay latency when no STUN answer came: one HTTPS request to a relay node
// of each region that still lacks a latency, and in parallel one ICMP echo
// to each such region's first node.
#include <cerrno>
#include <string>
#include <vector>

#include "net/netcheck/netcheck.h"
#include "net/netcheck/report_state.h"
#include "net/ping/ping.h"
#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"

namespace vd::netcheck {

namespace {

constexpr Duration kICMPTimeout = platform::Second;

struct icmpResult {
  Duration latency;
  bool measured = false;
  Error err;
};

}  // namespace

void Client::measureLatencyWithoutUDP(reportState& rs) {
  std::vector<const veldcfg::DERPRegion*> need;
  {
    platform::MutexLock lock(rs.mu);
    for (const auto& [id, reg] : rs.dm->Regions) {
      if (!reg || rs.b.report().RegionLatency.contains(reg->RegionID)) continue;
      if (!veldcfg::CanServeDERP(veldcfg::DERPRegionView(reg.get())) || reg->Avoid || reg->NoMeasureNoHome) continue;
      need.push_back(reg.get());
    }
  }
  if (need.empty()) return;
  platform::WaitGroup wg;
  if (!rs.opts.OnlyTCP443) wg.Go([&] { measureAllICMPLatency(rs, need); });
  wg.Wait();
}

void Client::measureAllICMPLatency(reportState& rs, const std::vector<const veldcfg::DERPRegion*>& regions) {
  if (regions.empty()) return;
  auto bounded = platform::WithTimeout(rs.ctx, kICMPTimeout);
  const Context ctx = bounded.first;
  std::unique_ptr<ping::Pinger> pinger =
      ping::Pinger::New(ctx, Logf ? Logf : logger::StdLogf(), ping::FromListenConfig(listener()));
  logf("UDP is blocked, trying ICMP");
  platform::WaitGroup wg;
  for (const veldcfg::DERPRegion* reg : regions) {
    wg.Go([&, reg] {
      icmpResult r;
      if (reg->Nodes.empty()) {
        r.err = platform::Errorf("no nodes for region %d (%v)", reg->RegionID, reg->RegionCode);
      } else if (const veldcfg::DERPNode& node = *reg->Nodes[0]; node.STUNPort >= 0) {
        const AddrPort addr = nodeAddrPort(ctx, node, 0, probeProto::probeIPv4);
        if (!addr.IsValid()) {
          r.err = platform::Errorf("no address for node %v (v4-for-icmp)", node.Name);
        } else {
          auto d = pinger->Send(ctx, addr.Address(),
                                std::span(reinterpret_cast<const uint8_t*>(node.Name.data()), node.Name.size()));
          if (d) {
            r.latency = *d;
            r.measured = true;
          } else if (!platform::net::IsErrno(d.error(), EPERM)) {
            // Without the right to raw ICMP there is nothing to measure.
            r.err = d.error();
          }
        }
      }
      if (r.err) {
        logf("[v1] measuring ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID, r.err);
        return;
      }
      if (!r.measured) return;
      logf("[v1] ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID, r.latency);
      platform::MutexLock lock(rs.mu);
      Report& rep = rs.b.report();
      rep.RegionLatency.Min(reg->RegionID, r.latency);
      rep.IPv4 = true;
      rep.ICMPv4 = true;
    });
  }
  wg.Wait();
  (void)pinger->Close();  // the sockets' close errors say nothing about the measurements
  bounded.second();
}

}  // namespace vd::netcheck
