// Peer reachability and latency. A "peerapi" ping is an HTTP request to the
// peer's peer API that the backend makes itself; every other kind goes to
// the packet engine, whose first result is the answer.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/exitdns.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/vddial/vddial.h"
#include "platform/chan/chan.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/http/client.h"

namespace vd::ipnlocal {

namespace {

// How long a peer API ping may take as a whole.
constexpr platform::Duration kPeerAPIPingTimeout = 10 * platform::Second;

}  // namespace

platform::Result<ipnstate::PingResult> LocalBackend::Ping(const platform::Context& ctx, const platform::net::Addr& ip,
                                                          std::string_view type, int size) {
  if (type == "peerapi") {
    const platform::Time t0 = clock.Now();
    PeerAPIPing p = pingPeerAPI(ctx, ip);
    if (p.err && ctx.Err()) return ctx.Err();
    ipnstate::PingResult res;
    res.IP = res.NodeIP = ip.String();
    res.LatencySeconds = clock.Since(t0).Seconds();
    res.PeerAPIURL = p.base;
    if (p.err) res.Err = p.err.Message();
    if (p.peer.valid()) res.NodeName = std::string(p.peer.Name());
    return res;
  }

  // The engine may call back more than once, from any task: only the first
  // result is kept, and the callback never waits.
  platform::Chan<ipnstate::PingResult> results(1);
  e->Ping(ip, veldcfg::PingType(type), size, [results](const ipnstate::PingResult& r) { (void)results.TrySend(r); });
  std::optional<ipnstate::PingResult> got;
  platform::Select(platform::OnRecv(results, [&](std::optional<ipnstate::PingResult> r) { got = std::move(r); }),
                   platform::OnEvent(ctx.Done(), [] {}));
  if (got) return *std::move(got);
  return ctx.Err();
}

LocalBackend::PeerAPIPing LocalBackend::pingPeerAPI(const platform::Context& parent, const platform::net::Addr& ip) {
  auto [ctx, cancel] = platform::WithTimeout(parent, kPeerAPIPingTimeout);
  struct CancelOnExit {
    platform::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  PeerAPIPing out;
  std::shared_ptr<nodeBackend> nb = currentNode();
  auto [nid, found] = nb->NodeByAddr(ip);
  if (found) std::tie(out.peer, found) = nb->PeerByID(nid);
  if (!found) {
    out.peer = {};
    out.err = platform::Errorf("no peer found with Veldrosin IP %v", ip);
    return out;
  }
  if (out.peer.Expired()) {
    out.err = platform::NewError("peer's node key has expired");
    return out;
  }
  std::shared_ptr<const netmap::NetworkMap> nm = nb->NetMap();
  out.base = peerAPIBase(nm.get(), out.peer.get());
  if (out.base.empty()) {
    out.err = platform::Errorf("no PeerAPI base found for peer %v (%v)", out.peer.ID(), ip);
    return out;
  }
  platform::Result<platform::http::Request> req = platform::http::NewRequest("HEAD", out.base);
  if (!req) {
    out.err = req.error();
    return out;
  }
  // One exchange: the peer API client follows no redirects.
  platform::Result<platform::http::Response> res = dialer->PeerAPIHTTPClient().Do(ctx, *req);
  if (!res) {
    out.err = res.error();
    return out;
  }
  // A HEAD answer has no body; closing it only releases the connection.
  (void)res->body->Close();
  if (res->status_code != 200) out.err = platform::Errorf("HTTP status %v", res->status);
  return out;
}

}  // namespace vd::ipnlocal
