// UDP flows that peers start toward the node: the in-network DNS service on
// the service addresses, the flows the embedder's hook serves, and the rest
// forwarded through the host's UDP sockets until they fall idle.
#include "net/vdaddr/vdaddr.h"
#include "platform/net/dial.h"
#include "platform/net/errors.h"
#include "proxymap/proxymap.h"
#include "wgengine/netstack/impl.h"
#include "wgengine/netstack/impl_internal.h"

namespace vd::netstack {

using platform::Duration;
using platform::Error;
using platform::net::PacketConn;
using platform::netstack::UDPEndpoint;

namespace {

const Addr kLoopback4 = platform::net::MustParseAddr("127.0.0.1");
const Addr kLoopback6 = platform::net::MustParseAddr("::1");

}  // namespace

Duration Impl::UDPIdleTimeout(uint16_t dst_port) {
  return dst_port == 53 ? 30 * platform::Second : 2 * platform::Minute;
}

void Impl::OnUDPRequest(platform::netstack::UDPRequest& req) {
  const auto& id = req.ID();
  AddrPort dst(id.Local.Address().Unmap(), id.Local.Port());
  const AddrPort src(id.Remote.Address().Unmap(), id.Remote.Port());
  if (!dst.Address().IsValid()) {
    logf_("netstack: could not parse local address for incoming connection");
    return;
  }
  if (K().debug()) logf_("[v2] UDP ForwarderRequest: %v", StringifyTEI(id));
  if (!src.Address().IsValid()) return;

  bool dns = false;
  if (IsServiceIP(dst.Address())) {
    if (dst.Port() == 53) {
      dns = true;
    } else if (loopback_port_ && *loopback_port_ == dst.Port()) {
      dst = AddrPort(dst.Address().Is6() ? kLoopback6 : kLoopback4, dst.Port());
    } else {
      return;  // nothing serves it: dropped
    }
  }
  UDPConnHandler handler;
  const std::shared_ptr<const Backend> lb = dns ? nullptr : lb_.Load();
  if (lb && lb->UDPHandlerForFlow) {
    auto [h, intercept] = lb->UDPHandlerForFlow(src, dst);
    if (intercept && !h) return;
    if (intercept) handler = std::move(h);
  }
  auto ep = req.CreateEndpoint();
  if (!ep.ok()) {
    logf_("acceptUDP: could not create endpoint: %v", ep.error().Message());
    return;
  }
  // A flow to an address outside the node's own keeps it registered while
  // the flow lives.
  const Addr local = id.Local.Address().Unmap();
  const bool took_ref = !addrs_->IsLocalIP(local);
  if (took_ref) addrs_->AddSubnetAddress(local);
  flow_wg_.Go([this, src, dst, local, dns, took_ref, ep = std::move(*ep), h = std::move(handler)]() mutable {
    if (dns) {
      HandleDNSUDP(src, std::move(ep));
    } else if (h) {
      h(std::move(ep));
    } else {
      ForwardUDP(std::move(ep), src, dst);
    }
    if (took_ref) addrs_->RemoveSubnetAddress(local);
  });
}

void Impl::HandleDNSUDP(AddrPort client, std::unique_ptr<UDPEndpoint> c) {
  std::shared_ptr<UDPEndpoint> ep = std::move(c);
  DatagramPool::Handle buf = datagrams_.Get();
  // The flow waits kDNSFlowIdle for each next query; the clock's timer ends
  // the wait by putting the read deadline in the past.
  auto timer = clock_.AfterFunc(kDNSFlowIdle, [ep] {
    // A closed endpoint has no deadline to set; the flow is over anyway.
    (void)ep->SetReadDeadline(platform::Time::Now().Add(-platform::Second));
  });
  for (;;) {
    auto r = ep->ReadFrom(*buf);
    if (!r.ok()) {
      if (!platform::Is(r.error(), platform::net::ErrDeadlineExceeded)) logf_("dns udp read: %v", r.error().Message());
      break;
    }
    // A query that arrived as the wait ran out is still answered, and the
    // flow ends after it.
    const bool in_time = timer->Stop();
    auto reply = dns_ ? dns_->Query(std::span(*buf).first(r->n), "udp", client)
                      : platform::Result<std::vector<uint8_t>>(platform::NewError("no DNS service"));
    if (!reply.ok()) {
      logf_("dns udp query: %v", reply.error().Message());
      break;
    }
    // The wait for the next query starts as the reply leaves.
    if (in_time) timer->Reset(kDNSFlowIdle);
    // A reply that cannot be sent is the client's loss; it may ask again.
    (void)ep->WriteTo(*reply, r->addr);
    if (!in_time) break;
  }
  timer->Stop();
  // The buffer goes back before the endpoint closes: whoever sees the flow
  // end also finds its buffer free for the next one.
  buf.reset();
  (void)ep->Close();  // the flow ends either way
}

// One forwarded flow: the stack's endpoint toward the client and the host's
// socket toward the server.
struct Impl::UDPFlow {
  std::unique_ptr<UDPEndpoint> client;
  std::unique_ptr<PacketConn> host;
  AddrPort src, remote, bound;
  Duration timeout;
  platform::Time start;
  // When the last datagram was copied, as the clock's time since start.
  std::atomic<int64_t> last_ns{0};
  platform::Context ctx;
  platform::CancelFunc cancel;
  std::shared_ptr<vdtime::TimerController> timer;
};

void Impl::ForwardUDP(std::unique_ptr<UDPEndpoint> client, AddrPort src, AddrPort dst) {
  if (K().debug()) logf_("[v2] netstack: forwarding incoming UDP connection on port %v", dst.Port());
  const bool node_dst = addrs_->IsLocalIP(dst.Address());
  AddrPort remote, bind;
  if (node_dst) {
    remote = AddrPort(kLoopback4, dst.Port());
    bind = AddrPort(kLoopback4, src.Port());
  } else if (dst.Address() == kLoopback4 || dst.Address() == kLoopback6) {
    remote = dst;
    bind = AddrPort(dst.Address(), src.Port());
  } else {
    Addr to = dst.Address();
    if (IsVia(to)) {
      const std::shared_ptr<const Backend> lb = lb_.Load();
      if (!lb || !lb->ShouldForwardToVia || !lb->ShouldForwardToVia(to)) {
        K().via_host_scoped_dropped->Add(1);
        logf_("netstack: dropping UDP flow to host-scoped 4via6 target %v from %v",
              AddrPort(vdaddr::UnmapVia(to), dst.Port()).String(), src.String());
        (void)client->Close();  // the flow ends here
        return;
      }
      to = vdaddr::UnmapVia(to);
    }
    remote = AddrPort(to, dst.Port());
    bind = AddrPort(to.Is4() ? platform::net::IPv4Unspecified() : platform::net::IPv6Unspecified(), src.Port());
  }

  auto host = platform::net::ListenPacket("udp", bind.String());
  if (!host.ok()) {
    logf_("netstack: could not bind local port %v: %v, trying again with random port", src.Port(),
          host.error().Message());
    host = platform::net::ListenPacket("udp", AddrPort(bind.Address(), 0).String());
    if (!host.ok()) {
      logf_("netstack: could not create UDP socket, preventing forwarding to %v: %v", dst.String(),
            host.error().Message());
      (void)client->Close();  // the flow ends here
      return;
    }
  }
  auto f = std::make_shared<UDPFlow>();
  f->client = std::move(client);
  f->host = std::move(*host);
  f->src = src;
  f->remote = remote;
  const AddrPort la = f->host->LocalAddr().IPPort();
  f->bound = AddrPort(la.Address().Unmap(), la.Port());
  if (!f->bound.IsValid()) logf_("could not get backend local IP:port from %v:%v", la.Address().String(), la.Port());
  if (node_dst) {
    if (Error err = pm_->RegisterIPPortIdentity("udp", f->bound, src.Address())) {
      logf_("netstack: could not register UDP mapping %s: %v", f->bound.String(), err.Message());
      (void)f->host->Close();  // both sockets go; nothing was sent
      (void)f->client->Close();
      return;
    }
  }

  std::tie(f->ctx, f->cancel) = platform::WithCancel(ctx_);
  f->timeout = UDPIdleTimeout(dst.Port());
  f->start = clock_.Now();
  // The timer is armed once; each firing looks at the last datagram's time
  // and waits again for what is left, so a datagram costs one atomic store.
  std::weak_ptr<UDPFlow> weak = f;
  f->timer = clock_.AfterFunc(f->timeout, [this, weak] {
    auto f = weak.lock();
    if (!f) return;
    const Duration idle = clock_.Since(f->start) - Duration(f->last_ns.load(std::memory_order_relaxed));
    if (idle < f->timeout) {
      f->timer->Reset(f->timeout - idle);
      return;
    }
    logf_("netstack: UDP session between %s and %s timed out", f->bound.String(), f->remote.String());
    f->cancel();
  });

  flow_wg_.Go([this, f] { PacketCopy(*f, *f->host, *f->client, f->src); });
  flow_wg_.Go([this, f] { PacketCopy(*f, *f->client, *f->host, f->remote); });
  // The flow ends when it falls idle, a copy fails or the instance closes.
  f->ctx.Done().Wait();
  f->timer->Stop();
  if (node_dst) pm_->UnregisterIPPortIdentity("udp", f->bound);
  // Closing wakes the other copy; the flow's errors end here.
  (void)f->client->Close();
  (void)f->host->Close();
}

void Impl::PacketCopy(UDPFlow& f, PacketConn& from, PacketConn& to, AddrPort to_addr) {
  if (K().debug()) {
    logf_("[v2] netstack: startPacketCopy to %v (%s) from %s", to_addr.String(),
          &to == f.host.get() ? "host socket" : "netstack endpoint",
          &from == f.host.get() ? "host socket" : "netstack endpoint");
  }
  const bool from_host = &from == f.host.get();
  DatagramPool::Handle buf = datagrams_.Get();
  while (!f.ctx.Err()) {
    auto r = from.ReadFrom(*buf);
    if (!r.ok()) {
      if (!f.ctx.Err()) logf_("read packet from %s failed: %v", from.LocalAddr().String(), r.error().Message());
      break;
    }
    // The host's socket is not connected: only the server's datagrams
    // belong to the flow.
    if (from_host && AddrPort(r->addr.Address().Unmap(), r->addr.Port()) != f.remote) continue;
    // The time is taken before the write, so that whoever sees the
    // datagram arrive also sees the wait restarted.
    f.last_ns.store(clock_.Since(f.start).Nanoseconds(), std::memory_order_relaxed);
    udp_forwarded_.fetch_add(1, std::memory_order_relaxed);
    if (auto w = to.WriteTo(std::span(*buf).first(r->n), to_addr); w.err) {
      if (!f.ctx.Err()) logf_("write packet to %s failed: %v", to_addr.String(), w.err.Message());
      break;
    }
    if (K().debug()) logf_("[v2] wrote UDP packet %s -> %s", r->addr.String(), to_addr.String());
  }
  f.cancel();
}

platform::Result<std::unique_ptr<platform::net::PacketConn>> Impl::DialContextUDPWithBind(
    const platform::Context&, const Addr& local, const AddrPort& remote) {
  auto ep = stack_->ListenUDP(AddrPort(local, 0), remote);
  if (!ep.ok()) return ep.error();
  return std::unique_ptr<platform::net::PacketConn>(std::move(*ep));
}

}  // namespace vd::netstack
