// Relay latency when no STUN answer came: one HTTPS request to a relay node
// of each region that still lacks a latency, and in parallel one ICMP echo
// to each such region's first node.
#include <cerrno>
#include <string>
#include <vector>

#include "derp/derphttp/client.h"
#include "net/netcheck/netcheck.h"
#include "net/netcheck/report_state.h"
#include "net/ping/ping.h"
#include "platform/fmt/fmt.h"
#include "platform/http/client.h"
#include "platform/net/errors.h"

namespace vd::netcheck {

namespace {

constexpr Duration kICMPTimeout = platform::Second;
constexpr Duration kHTTPSTimeout = 5 * platform::Second;
// The most of a latency answer's body that is read (and dropped).
constexpr size_t kMaxLatencyBody = 8 << 10;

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
  logf("netcheck: UDP is blocked, trying HTTPS");
  for (const veldcfg::DERPRegion* reg : need) {
    wg.Go([&, reg] {
      Result<HTTPSLatency> r = measureHTTPSLatency(rs.ctx, *reg);
      if (!r) {
        logf("[v1] netcheck: measuring HTTPS latency of %v (%d): %v", reg->RegionCode, reg->RegionID, r.error());
        return;
      }
      platform::MutexLock lock(rs.mu);
      Report& rep = rs.b.report();
      rep.RegionLatency.Min(reg->RegionID, r->latency);
      if (r->remote.Is4()) rep.IPv4 = true;
      if (r->remote.Is6()) rep.IPv6 = true;
    });
  }
  wg.Wait();
}

Result<Client::HTTPSLatency> Client::measureHTTPSLatency(const Context& parent, const veldcfg::DERPRegion& reg) {
  M().https_measure->Add(1);
  auto [ctx, cancel] = platform::WithTimeout(parent, kHTTPSTimeout);
  const cancelOnReturn cancel_on_return{cancel};

  // A region client that only dials; it never speaks the relay protocol.
  std::unique_ptr<derphttp::Client> dc = derphttp::Client::NewNetcheckClient(logFunc(), NetMon);
  Result<derphttp::RegionTLSConn> dialed = dc->DialRegionTLS(ctx, reg);
  if (!dialed) return dialed.error();
  std::unique_ptr<platform::tls::Conn> conn = std::move(dialed->tls);
  const std::shared_ptr<const veldcfg::DERPNode> node = dialed->node;

  const platform::net::NetAddr remote = conn->RemoteAddr();
  const platform::net::Addr ip = remote.IPPort().Address().Unmap();
  if (!remote.Network().starts_with("tcp") || !ip.IsValid()) {
    return platform::Errorf("no unexpected RemoteAddr %#v", remote.String());
  }

  // The transport carries the one request over the connection just made and
  // opens none of its own. It asks for that connection on the caller's
  // task, inside Do.
  platform::http::Transport tr;
  tr.disable_keep_alives = true;
  tr.dial = [](const Context&, const std::string&, const std::string&)
      -> Result<std::unique_ptr<platform::net::Conn>> { return platform::NewError("unexpected DialContext dial"); };
  tr.dial_tls = [&conn](const Context&, const std::string&, const std::string&)
      -> Result<std::unique_ptr<platform::net::Conn>> {
    if (!conn) return platform::NewError("only one conn expected");
    return std::unique_ptr<platform::net::Conn>(std::move(conn));
  };
  platform::http::Client hc(&tr);
  Result<platform::http::Request> req =
      platform::http::NewRequest("GET", "https://" + node->HostName + "/derp/latency-check");
  if (!req) return req.error();
  // On the monotonic clock, as the STUN probes are timed: a wall clock set
  // back or held still by a test would give no latency at all.
  const Time start = Time::Now();
  Result<platform::http::Response> resp = hc.Do(ctx, *req);
  if (!resp) return resp.error();
  const Duration latency = Time::Now().Sub(start);
  struct CloseBody {
    platform::http::Body& body;
    ~CloseBody() { (void)body.Close(); }  // the connection goes with the transport anyway
  } close_body{*resp->body};
  if (resp->status_code > 299) {
    return platform::Errorf("unexpected status code: %d (%s)", resp->status_code, resp->status);
  }
  uint8_t buf[4096];
  for (size_t left = kMaxLatencyBody; left > 0;) {
    platform::io::IoResult got = resp->body->Read(std::span(buf, std::min(left, sizeof(buf))));
    left -= got.n;
    if (got.err == platform::io::ErrEOF) break;
    if (got.err) return got.err;
  }
  return HTTPSLatency{latency, ip};
}

void Client::measureAllICMPLatency(reportState& rs, const std::vector<const veldcfg::DERPRegion*>& regions) {
  if (regions.empty()) return;
  auto bounded = platform::WithTimeout(rs.ctx, kICMPTimeout);
  const Context ctx = bounded.first;  // a plain name: the region tasks capture it
  const cancelOnReturn cancel_on_return{bounded.second};
  std::unique_ptr<ping::Pinger> pinger = ping::Pinger::New(ctx, logFunc(), ping::FromListenConfig(listener()));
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
}

}  // namespace vd::netcheck
