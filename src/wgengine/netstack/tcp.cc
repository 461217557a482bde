// TCP connections that peers open to the node: admission of each attempt
// under a per-client limit (on the stack's core thread), then, on a task of
// the attempt's own, the choice of who serves it. The handshake completes
// only once a server side exists: a client nobody serves gets a reset.
#include "net/vdaddr/vdaddr.h"
#include "platform/io/io.h"
#include "platform/net/dial.h"
#include "platform/fmt/fmt.h"
#include "proxymap/proxymap.h"
#include "wgengine/netstack/impl.h"
#include "wgengine/netstack/impl_internal.h"

namespace vd::netstack {

using platform::Error;
using platform::netstack::AcceptOptions;
using platform::netstack::EndpointID;
using platform::netstack::TCPRequest;

namespace {

// Copies from src to dst until the end or an error; the error, none on a
// clean end.
Error Copy(platform::net::Conn& dst, platform::net::Conn& src) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto r = src.Read(buf);
    if (r.n > 0) {
      if (auto w = dst.Write(std::span(buf).first(r.n)); w.err) return w.err;
    }
    if (r.err) return platform::Is(r.err, platform::io::ErrEOF) ? Error() : r.err;
  }
}

}  // namespace

void Impl::OnTCPRequest(std::shared_ptr<TCPRequest> req) {
  const EndpointID& id = req->ID();
  const Addr local = id.Local.Address().Unmap();
  const Addr client = id.Remote.Address().Unmap();
  if (!local.IsValid()) {
    logf_("netstack: could not parse local address for incoming connection");
    req->Decline(true);
    return;
  }
  if (!client.IsValid()) {
    logf_("netstack: could not parse remote address for incoming connection");
    req->Decline(true);
    return;
  }
  // The stack swallows a retransmitted SYN of a held attempt itself, so
  // every call here is a new attempt.
  int64_t n;
  {
    platform::MutexLock l(mu_);
    int64_t& count = conns_in_flight_by_client_[client];
    n = count;
    if (n < kMaxInFlightConnectionAttemptsPerClient) {
      count++;
      packets_in_flight_.insert({id.Local, id.Remote});
    }
  }
  if (K().debug()) logf_("[v2] netstack: in-flight connections for client %v: %d", client.String(), n);
  if (n >= kMaxInFlightConnectionAttemptsPerClient) {
    logf_("netstack: ignoring a new TCP connection from %v to %v because the client already has %d in-flight "
          "connections",
          client.String(), local.String(), n);
    K().forward_dropped_per_client->Add(1);
    per_client_dropped_.fetch_add(1, std::memory_order_relaxed);
    // As for a segment to no endpoint: a reset.
    req->Decline(true);
    return;
  }
  // An address outside the node's own keeps registered while the flow lives.
  const bool took_ref = !addrs_->IsLocalIP(local) && !addrs_->IsVIPServiceIP(local);
  if (took_ref) addrs_->AddSubnetAddress(local);
  flow_wg_.Go([this, req = std::move(req), took_ref]() mutable { AcceptTCP(std::move(req), took_ref); });
}

void Impl::DecrementInFlightTCPForward(const EndpointID& id, const Addr& client) {
  platform::MutexLock l(mu_);
  packets_in_flight_.erase({id.Local, id.Remote});
  auto it = conns_in_flight_by_client_.find(client);
  if (it != conns_in_flight_by_client_.end() && --it->second <= 0) conns_in_flight_by_client_.erase(it);
}

void Impl::AcceptTCP(std::shared_ptr<TCPRequest> req, bool took_ref) {
  const EndpointID id = req->ID();
  if (K().debug()) logf_("[v2] TCP ForwarderRequest: %s", StringifyTEI(id));
  const Addr client = id.Remote.Address().Unmap();
  const Addr dst = id.Local.Address().Unmap();
  const uint16_t port = id.Local.Port();

  // Every way out gives the admission back (unless the connection maker
  // did) and the address reference; a request left undecided is reset.
  bool decremented = false;
  struct Cleanup {
    Impl* self;
    const EndpointID& id;
    const Addr& client;
    const Addr& dst;
    bool& decremented;
    bool took_ref;
    std::shared_ptr<TCPRequest>& req;
    ~Cleanup() {
      req.reset();
      if (!decremented) self->DecrementInFlightTCPForward(id, client);
      if (took_ref) self->addrs_->RemoveSubnetAddress(dst);
    }
  } cleanup{this, id, client, dst, decremented, took_ref, req};

  const bool service = IsServiceIP(dst);
  const bool via = IsVia(dst);
  const bool in_ranges = !via && vdaddr::IsVeldrosinIP(dst);
  Addr dial = via ? vdaddr::UnmapVia(dst) : dst;
  const AddrPort client_ap(client, id.Remote.Port());
  const AddrPort dst_ap(dst, port);
  const std::shared_ptr<const Backend> lb = lb_.Load();

  if (via && (!lb || !lb->ShouldForwardToVia || !lb->ShouldForwardToVia(dst))) {
    K().via_host_scoped_dropped->Add(1);
    logf_("netstack: rejecting TCP connection to host-scoped 4via6 target %v from %v", AddrPort(dial, port).String(),
          client_ap.String());
    req->Decline(true);
    return;
  }

  // Completes the handshake; null (the client reset) when that fails.
  auto make = [&](AcceptOptions opts) -> std::unique_ptr<platform::net::Conn> {
    opts.KeepAlive = true;
    if (platform::Duration d = K().keepalive_idle(); d > platform::Duration()) opts.KeepAliveIdle = d;
    if (platform::Duration d = K().keepalive_interval(); d > platform::Duration()) opts.KeepAliveInterval = d;
    auto c = req->Accept(opts);
    if (!c.ok()) {
      logf_("CreateEndpoint error for %s: %v", StringifyTEI(id), c.error().Message());
      req->Decline(true);
      return nullptr;
    }
    DecrementInFlightTCPForward(id, client);
    decremented = true;
    return std::move(*c);
  };

  if (service && port == 53) {
    if (!dns_) {
      req->Decline(true);
      return;
    }
    if (auto c = make({})) dns_->HandleTCPConn(std::move(c), client_ap);
    return;
  }
  if (lb && lb->TCPHandlerForFlow) {
    TCPFlow flow = lb->TCPHandlerForFlow(client_ap, dst_ap);
    if (flow.handler) {
      if (auto c = make(flow.accept)) flow.handler(std::move(c));
      return;
    }
    if (flow.claimed) {
      req->Decline(true);
      return;
    }
  }
  bool register_client = addrs_->IsLocalIP(dst);
  if (service) {
    if (!loopback_port_ || *loopback_port_ != port) {
      req->Decline(true);
      return;
    }
    dial = dst.Is6() ? platform::net::MustParseAddr("::1") : platform::net::MustParseAddr("127.0.0.1");
  } else {
    if (addrs_->IsVIPServiceIP(dst)) {
      req->Decline(true);
      return;
    }
    if (in_ranges) dial = platform::net::MustParseAddr("127.0.0.1");
  }
  // A client that hangs up while the server is dialled ends the dial.
  auto [fctx, fcancel] = platform::WithCancel(ctx_);
  req->OnHangUp([this, cancel = fcancel, id] {
    if (K().debug()) logf_("[v2] netstack: forwardTCP notifyCh fired; canceling context for %s", StringifyTEI(id));
    cancel();
  });
  const bool handled = ForwardTCP(fctx, make, client, AddrPort(dial, port), register_client);
  req->OnHangUp(nullptr);
  fcancel();
  if (!handled) req->Decline(true);
}

bool Impl::ForwardTCP(const platform::Context& ctx,
                      const std::function<std::unique_ptr<platform::net::Conn>(AcceptOptions)>& make,
                      const Addr& client, const AddrPort& dial, bool register_client) {
  if (K().debug()) logf_("[v2] netstack: forwarding incoming connection to %s", dial.String());
  // The client's hang-up and the instance's end cancel ctx, and the dial.
  auto backend = platform::net::Dial(ctx, "tcp", dial.String());
  if (!backend.ok()) {
    logf_("netstack: could not connect to local backend server at %s: %v", dial.String(), backend.error().Message());
    return false;
  }
  std::unique_ptr<platform::net::Conn> server = std::move(*backend);
  AddrPort mapped;
  if (register_client) {
    const AddrPort la = server->LocalAddr().IPPort();
    mapped = AddrPort(la.Address().Unmap(), la.Port());
    if (Error err = pm_->RegisterIPPortIdentity("tcp", mapped, client)) {
      logf_("netstack: could not register TCP mapping %s: %v", mapped.String(), err.Message());
      return false;
    }
  }
  std::unique_ptr<platform::net::Conn> c = make({});
  if (c) {
    platform::WaitGroup copies;
    Error to_backend, to_client;
    copies.Go([&] {
      if (Error err = Copy(*server, *c)) to_backend = platform::NewError("client -> backend: " + err.Message());
      if (Error err = server->CloseWrite()) logf_("client -> backend close connection: %v", err.Message());
    });
    copies.Go([&] {
      if (Error err = Copy(*c, *server)) to_client = platform::NewError("backend -> client: " + err.Message());
      if (Error err = c->CloseWrite()) logf_("backend -> client close connection: %v", err.Message());
    });
    copies.Wait();
    for (const Error& err : {to_backend, to_client}) {
      if (err) logf_("proxy connection closed with error: %v", err.Message());
    }
    logf_("[v2] netstack: forwarder connection to %s closed", dial.String());
    // Closing ends the flow; its errors say nothing more.
    (void)c->Close();
  }
  if (register_client) pm_->UnregisterIPPortIdentity("tcp", mapped);
  (void)server->Close();  // as above
  return true;
}

platform::Result<std::unique_ptr<platform::net::Conn>> Impl::DialContextTCPWithBind(const platform::Context& ctx,
                                                                                  const Addr& local,
                                                                                  const AddrPort& remote) {
  if (Error err = ctx.Err()) return err;
  return stack_->DialTCP(AddrPort(local, 0), remote, ctx.Deadline().value_or(platform::Time()));
}

}  // namespace vd::netstack
