// The network probe: one check (GetReport) measures whether UDP gets through,
// which address families work, the public address and port the NAT gives the
// node's UDP socket and whether it changes with the destination, and the
// latency to every relay region; it then picks the home relay. One Client
// serves one node and runs at most one check at a time.
//
// The owner (the peer transport) sends the check's STUN requests from its
// own sockets through SendPacket and hands every STUN datagram those sockets
// receive to ReceiveSTUNPacket, so the mapping measured is the one of the
// node's own port.
//
// Tasks of one check: the caller's, one per plan entry and one per probe,
// the timers, and the fallback's measurements; all have ended when GetReport
// returns. Lock order: the client's mu and a check's mu are never held
// together; answer handlers run with no lock held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "net/netcheck/history.h"
#include "net/netcheck/plan.h"
#include "net/netcheck/report.h"
#include "net/dnscache/resolver.h"
#include "net/netmon/monitor.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "net/stun/stun.h"
#include "platform/context/context.h"
#include "platform/io/io.h"
#include "platform/net/dial.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "veldcfg/derpmap.h"
#include "vdtime/clock.h"

namespace vd::netcheck {

using platform::Context;
using platform::Error;
using platform::Result;

struct GetReportOpts {
  // Region -> time of its last received frame; may be absent. Called with
  // the client's lock held: it must not call back into the probe.
  LastDERPActivityFunc GetLastDERPActivity;
  // No STUN and no ICMP, only HTTPS latency.
  bool OnlyTCP443 = false;
  // No HTTPS or ICMP fallback.
  bool OnlySTUN = false;
};

// Sends one UDP datagram from the node's data socket of the destination's
// family: (bytes written, error).
using SendPacketFunc = std::function<platform::io::IoResult(std::span<const uint8_t>, const AddrPort&)>;

struct reportState;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Configuration, set before the first check and only read afterwards.
  // Required: its snapshot says whether the host has IPv4 and IPv6.
  std::shared_ptr<netmon::Monitor> NetMon;
  // Verbose lines; also waits for up to 100 regions instead of 3.
  bool Verbose = false;
  // Unset: the process's standard log.
  logger::Logf Logf;
  // The wall clock; unset: the system clock.
  std::function<Time()> TimeNow;
  SendPacketFunc SendPacket;
  // No port-mapping probe (tests: IN_VD_TEST).
  bool SkipExternalNetwork = false;
  // Asked once per check which mapping services the gateway answers; may be
  // absent.
  std::shared_ptr<portmappertype::Client> PortMapper;
  // Resolve relay host names through a caching resolver of the client's own.
  bool UseDNSCache = false;

  // Runs one check, full or incremental, bounded by 5 s: the report, which
  // stays in the history (treat it as read-only), or an error when the
  // options, the relay map or the monitor are missing or a check runs.
  Result<ReportPtr> GetReport(const Context& ctx, std::shared_ptr<const veldcfg::DERPMap> dm,
                              const GetReportOpts* opts) EXCLUDES(mu_);

  // Every datagram classified as STUN, from the owner's receive task, at
  // any time; answers outside a check are dropped.
  void ReceiveSTUNPacket(std::span<const uint8_t> pkt, const AddrPort& src) EXCLUDES(mu_);

  // The smallest latency per region over the reports of the last 305 s.
  netcheck::RegionLatency RecentRegionLatency() EXCLUDES(mu_);
  // Makes later reports prefer region when it is measured or active; 0
  // removes the override.
  void SetForcePreferredDERP(DERPRegionID region) EXCLUDES(mu_);

 private:
  friend struct reportState;
  Time timeNow() const { return TimeNow ? TimeNow() : Time::Now(); }
  // Logf, or the standard log when it is unset.
  logger::Logf logFunc() const { return Logf ? Logf : logger::StdLogf(); }
  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    logFunc()(format, args...);
  }
  bool verbose() const;
  template <class... A>
  void vlogf(std::string_view format, const A&... args) const {
    if (verbose()) logf(format, args...);
  }

  // A node's address for a probe of the family, resolving its host name
  // when the family's text is empty; invalid when it has none.
  AddrPort nodeAddrPort(const Context& ctx, const veldcfg::DERPNode& n, int port, probeProto proto);
  // Which mapping services the gateway answers, into the check's report
  // (its own task).
  void probePortMapServices(reportState& rs);
  // When no STUN answer came: relay latency over HTTPS and ICMP.
  void measureLatencyWithoutUDP(reportState& rs);
  struct HTTPSLatency {
    Duration latency;
    platform::net::Addr remote;  // the relay node's address, IPv4 unmapped
  };
  // The time of one HTTPS request to a node of the region over a connection
  // already made, bounded by 5 s on top of ctx.
  Result<HTTPSLatency> measureHTTPSLatency(const Context& ctx, const veldcfg::DERPRegion& reg);
  void measureAllICMPLatency(reportState& rs, const std::vector<const veldcfg::DERPRegion*>& regions);

  Result<ReportPtr> getReport(const Context& ctx, std::shared_ptr<const veldcfg::DERPMap> dm,
                              const GetReportOpts* opts) EXCLUDES(mu_);
  ReportPtr finishAndStoreReport(reportState& rs, const veldcfg::DERPMap& dm) EXCLUDES(mu_);
  bool osHasIPv6(const Context& ctx) const;
  // The listen configuration of the probe's own sockets: bound by the
  // network monitor's rules.
  platform::net::ListenConfig listener() const;
  // The client's caching resolver, made on first use.
  std::shared_ptr<dnscache::Resolver> resolver() EXCLUDES(mu_);

  const vdtime::DefaultClock clock_{};

  platform::Mutex mu_;
  reportHistory history_ GUARDED_BY(mu_);
  Time lastFull_ GUARDED_BY(mu_);
  std::shared_ptr<reportState> curState_ GUARDED_BY(mu_);
  DERPRegionID forcePreferredDERP_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<dnscache::Resolver> resolver_ GUARDED_BY(mu_);
};

// Registers VD_DEBUG_NETCHECK; the program's start calls it.
void RegisterKnobs();
// Creates the probe's client metrics; the program's start calls it.
void RegisterMetrics();

}  // namespace vd::netcheck
