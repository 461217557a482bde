// dohClient: the HTTP client of one DNS-over-HTTPS server, kept by the
// forwarder per server for its life. It reaches the server only at the
// addresses it is given (300 ms apart, in the usual race order), speaks TLS
// 1.3 at least with the certificate verified for the URL's host, and sends
// every request over one HTTP/2 connection when the server offers it
// (HTTP/1.1 with at most one idle connection otherwise). A connection idle
// for 10 s is closed; the response head is due within 10 s.
//
// Thread-safe: any number of exchanges run at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/netx/netx.h"
#include "platform/context/context.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/http2/http2.h"
#include "platform/sync/mutex.h"
#include "platform/tls/tls.h"
#include "vdtime/clock.h"

namespace vd::dns::resolver {

class dohClient : public std::enable_shared_from_this<dohClient> {
 public:
  // dial dials literal "ip:port" addresses (fixed for the client's life);
  // roots are the certificate roots (unset: the machine's).
  dohClient(platform::http::URL url, std::vector<platform::net::AddrPort> addrs, netx::DialFunc dial,
            std::optional<platform::tls::CertPool> roots, vdtime::DefaultClock clock);
  ~dohClient();
  dohClient(const dohClient&) = delete;
  dohClient& operator=(const dohClient&) = delete;

  // One exchange; the response's body must be read or closed, then Done
  // called (which starts the idle clock of an HTTP/2 connection).
  platform::Result<platform::http::Response> Do(const platform::Context& ctx, platform::http::Request& req)
      EXCLUDES(mu_);
  void Done() EXCLUDES(mu_);

  // The addresses dialled, for tests.
  const std::vector<platform::net::AddrPort>& Addrs() const { return addrs_; }
  // Connections made so far (TLS handshakes run), for tests.
  uint64_t DialsForTest() const EXCLUDES(mu_);

 private:
  platform::Result<std::unique_ptr<platform::net::Conn>> dialTLS(const platform::Context& ctx);
  platform::Result<std::shared_ptr<platform::http2::ClientConn>> h2Conn(const platform::Context& ctx, bool* h1)
      EXCLUDES(mu_);

  const platform::http::URL url_;
  const std::vector<platform::net::AddrPort> addrs_;
  const netx::DialFunc dial_;
  platform::tls::Config tls_;
  const vdtime::DefaultClock clock_;
  platform::http::Transport h1_;

  mutable platform::Mutex mu_;
  // Serialises the dial of a new HTTP/2 connection, so that concurrent
  // exchanges share the one that comes out of it.
  platform::Mutex dial_mu_ ACQUIRED_BEFORE(mu_);
  std::shared_ptr<platform::http2::ClientConn> h2_ GUARDED_BY(mu_);
  bool h1Only_ GUARDED_BY(mu_) = false;  // the server chose HTTP/1.1
  std::shared_ptr<vdtime::TimerController> idle_ GUARDED_BY(mu_);
  uint64_t dials_ GUARDED_BY(mu_) = 0;
};

}  // namespace vd::dns::resolver
