/*
 * Carries out DNS-over-HTTPS exchanges with one server. Do asks h2Conn for the shared HTTP/2
 * connection, which is dialled when there is none that can take a request; if the server
 * negotiates another protocol, this and later exchanges go through the HTTP/1.1 transport. Both
 * ways connect through dialTLS. Done starts an idle timer, and the next h2Conn call stops it. mu_
 * guards the state they share and is not held while dialling; dial_mu_ is held for the whole dial
 * of an HTTP/2 connection.
 */
#include "net/dns/resolver/doh.h"

#include "platform/fmt/fmt.h"
#include "platform/net/context_deadline.h"

namespace vd::dns::resolver {

namespace {

using platform::Error;
using platform::Result;

constexpr platform::Duration kDialStagger = 300 * platform::Millisecond;
constexpr platform::Duration kIdleTimeout = 10 * platform::Second;
constexpr platform::Duration kResponseHeaderTimeout = 10 * platform::Second;

}  // namespace

dohClient::dohClient(platform::http::URL url, std::vector<platform::net::AddrPort> addrs, netx::DialFunc dial,
                     std::optional<platform::tls::CertPool> roots, vdtime::DefaultClock clock)
    : url_(std::move(url)), addrs_(std::move(addrs)), dial_(std::move(dial)), clock_(std::move(clock)) {
  tls_.server_name = url_.Hostname();
  tls_.next_protos = {"h2", "http/1.1"};
  tls_.min_version = platform::tls::VersionTLS13;
  tls_.root_cas = std::move(roots);
  // The transport's address argument is ignored, as dialTLS races addrs_ instead.
  h1_.dial_tls = [this](const platform::Context& ctx, const std::string& network, const std::string&) {
    if (!network.starts_with("tcp")) return Result<std::unique_ptr<platform::net::Conn>>(
        platform::Errorf("unexpected network %q", network));
    return dialTLS(ctx);
  };
  h1_.max_idle_conns_per_host = 1;
  h1_.idle_conn_timeout = kIdleTimeout;
  h1_.response_header_timeout = kResponseHeaderTimeout;
}

dohClient::~dohClient() {
  std::shared_ptr<platform::http2::ClientConn> h2;
  {
    platform::MutexLock lock(mu_);
    // Taken out under the lock and closed after it, so that Close does not run with mu_ held.
    h2 = std::move(h2_);
    if (idle_) idle_->Stop();
  }
  if (h2) (void)h2->Close();
  h1_.CloseIdleConnections();
}

uint64_t dohClient::DialsForTest() const {
  platform::MutexLock lock(mu_);
  return dials_;
}

Result<std::unique_ptr<platform::net::Conn>> dohClient::dialTLS(const platform::Context& ctx) {
  // Only the given addresses are dialled: the server's name is never looked up.
  Result<netx::ConnPtr> tcp = netx::RaceDial(
      ctx, addrs_,
      [this](const platform::Context& c, const std::string& network, const std::string& address) {
        return dial_(c, network, address);
      },
      kDialStagger, clock_);
  if (!tcp.ok()) return tcp.error();
  {
    platform::MutexLock lock(mu_);
    // Counted once TCP is up and before the handshake, so a failed handshake counts too.
    ++dials_;
  }
  std::unique_ptr<platform::tls::Conn> tc = platform::tls::Client(std::move(*tcp), tls_);
  Error err;
  {
    // The end of ctx cuts the handshake short.
    const platform::net::ContextDeadline guard(ctx, *tc);
    // The guard lives just for the handshake: the connection goes on to serve exchanges with other
    // contexts.
    err = tc->Handshake();
  }
  if (err) {
    (void)tc->Close();
    return err;
  }
  return std::unique_ptr<platform::net::Conn>(std::move(tc));
}

Result<std::shared_ptr<platform::http2::ClientConn>> dohClient::h2Conn(const platform::Context& ctx, bool* h1) {
  // Besides testing, this stops the idle timer, since an exchange is about to start, and sets *h1.
  // Do looks at *h1 first and uses the returned pointer only when it is false.
  auto usable = [&]() REQUIRES(mu_) -> bool {
    if (idle_) {
      idle_->Stop();
      idle_.reset();
    }
    *h1 = h1Only_;
    return h1Only_ || (h2_ && h2_->CanTakeNewRequest());
  };
  {
    platform::MutexLock lock(mu_);
    if (usable()) return h2_;
  }
  platform::MutexLock dial_lock(dial_mu_);
  {
    // Checked again because another exchange may have finished its dial while this one waited for
    // dial_mu_: of three first exchanges at once, one dials and two share its connection. If that
    // dial fails, the next in line dials itself.
    platform::MutexLock lock(mu_);
    if (usable()) return h2_;
  }
  Result<std::unique_ptr<platform::net::Conn>> tc = dialTLS(ctx);
  if (!tc.ok()) return tc.error();
  // The cast holds because dialTLS makes its connections with tls::Client.
  auto* tls = static_cast<platform::tls::Conn*>(tc->get());
  if (tls->ConnectionState().negotiated_protocol != "h2") {
    // The server speaks HTTP/1.1 only: from now on the HTTP/1.1 transport
    // dials its own connections.
    (void)(*tc)->Close();
    platform::MutexLock lock(mu_);
    h1Only_ = true;
    *h1 = true;
    return std::shared_ptr<platform::http2::ClientConn>();
  }
  Result<std::unique_ptr<platform::http2::ClientConn>> cc = platform::http2::ClientConn::New(std::move(*tc));
  if (!cc.ok()) return cc.error();
  std::shared_ptr<platform::http2::ClientConn> fresh = std::move(*cc);
  std::shared_ptr<platform::http2::ClientConn> old;
  {
    platform::MutexLock lock(mu_);
    old = std::exchange(h2_, fresh);
  }
  if (old) (void)old->Close();
  return fresh;
}

Result<platform::http::Response> dohClient::Do(const platform::Context& ctx, platform::http::Request& req) {
  if (req.url.scheme != "https") return platform::Errorf("unexpected scheme %q", req.url.scheme);
  bool h1 = false;
  Result<std::shared_ptr<platform::http2::ClientConn>> cc = h2Conn(ctx, &h1);
  if (!cc.ok()) return cc.error();
  if (h1) return h1_.RoundTrip(ctx, req);
  // Over HTTP/2 the caller's context bounds the exchange (the forwarder's
  // query deadline is 10 s, as the response head's limit).
  return (*cc)->RoundTrip(ctx, req);
}

void dohClient::Done() {
  platform::MutexLock lock(mu_);
  // While other streams are open no timer is started; that is left to a later Done that finds
  // none.
  if (!h2_ || h2_->ActiveStreams() != 0) return;
  if (idle_) idle_->Stop();
  std::weak_ptr<platform::http2::ClientConn> w = h2_;
  // Weak pointers, so a pending timer keeps neither the client nor the connection alive.
  idle_ = clock_.AfterFunc(kIdleTimeout, [self = weak_from_this(), w] {
    std::shared_ptr<dohClient> client = self.lock();
    std::shared_ptr<platform::http2::ClientConn> c = w.lock();
    if (!client || !c) return;
    {
      platform::MutexLock lock(client->mu_);
      // A new exchange may have started, or the connection been replaced, between the timer firing
      // and this lock.
      if (client->h2_ != c || c->ActiveStreams() != 0) return;
      client->h2_.reset();
    }
    (void)c->Close();
  });
}

}  // namespace vd::dns::resolver
