#include "logpolicy/transport/transport.h"

#include <utility>

#include "envknob/envknob.h"
#include "feature/hooks.h"
#include "net/dnscache/dialer.h"
#include "net/dnscache/resolver.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/netns/netns.h"
#include "net/tlsdial/tlsdial.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/net/dial.h"
#include "util/testenv/testenv.h"

namespace vd::logpolicy {

using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Second;

namespace {

// Has no fields, so one instance can serve any number of uploaders at once.
class pretendSuccess final : public logtail::UploadTransport {
 public:
  Result<platform::http::Response> RoundTrip(const platform::Context&, platform::http::Request& req) override {
    // The body is drained before it is closed, as a real send would do; the results of both steps
    // are dropped because the answer is 200 either way.
    if (req.body) {
      (void)platform::http::ReadAll(*req.body);
      (void)req.body->Close();
    }
    platform::http::Response resp;
    resp.status_code = 200;
    resp.status = "200 OK";
    resp.content_length = 0;
    resp.body = platform::http::StringBody("");
    return resp;
  }
  void CloseIdleConnections() override {}
};

// The log dialer's own caching resolver: the shared resolver's upstream,
// and the last good answer when a fresh lookup fails.
std::shared_ptr<dnscache::Resolver> logResolver() {
  // Built on the first call and kept for the life of the process, so all log dialers share one
  // cache. C++ makes concurrent first callers wait for the initializer.
  static const std::shared_ptr<dnscache::Resolver> r = [] {
    auto res = std::make_shared<dnscache::Resolver>();
    res->Forward = dnscache::SharedResolver()->Forward;
    res->UseLastGood = true;
    return res;
  }();
  return r;
}

}  // namespace

std::shared_ptr<logtail::UploadTransport> NoopPretendSuccessTransport() {
  static const auto t = std::make_shared<pretendSuccess>();
  return t;
}

Result<netx::ConnPtr> dialContext(const platform::Context& ctx, const std::string& network,
                                  const std::string& address, const dialParts& p) {
  const platform::Time start = platform::Time::Now();
  auto conn = p.cached(ctx, network, address);
  if (conn.ok()) return conn;
  // Kept because a host outside the service must get this first error back, not one from the
  // fallback.
  const Error dialErr = conn.error();
  const Duration took = platform::Time::Now().Sub(start).Round(platform::Millisecond);
  // Splitting happens only after the cached dial has failed, and its own error replaces the dial
  // error when the address has no port.
  auto hp = platform::net::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  const std::string host = hp->first;
  if (!dnsfallback::IsVeldrosinHost(host)) return dialErr;
  p.logf("logtail: dial %q failed: %v (in %v), trying bootstrap...", address, dialErr, took);
  auto ips = p.bootstrap(ctx, host);
  if (!ips.ok()) return ips.error();
  // A lookup can succeed with no addresses; without this check the resolver below would be given
  // an empty answer list.
  if (ips->empty()) return platform::Errorf("no bootstrap DNS results for %q", host);
  // A resolver for this one dial, pinned to the host and its bootstrap answers. The dialer still
  // receives the original address, so "host:443" keeps its port while the name resolves from the
  // static list.
  auto one = std::make_shared<dnscache::Resolver>();
  one->SingleHost = host;
  one->SingleHostStaticResult = *ips;
  auto bootConn = dnscache::Dialer(p.direct, one)(ctx, network, address);
  if (!bootConn.ok()) return bootConn.error();
  p.logf("logtail: bootstrap dial succeeded");
  return bootConn;
}

netx::DialFunc MakeDialFunc(std::shared_ptr<netmon::Monitor> netMon, logger::Logf logf) {
  if (!netMon) netMon = netmon::Monitor::NewStatic();
  if (!logf) logf = logger::StdLogf();
  platform::net::Dialer d;
  d.timeout = 30 * Second;
  d.keep_alive = 30 * Second;
  std::shared_ptr<netns::Dialer> bound = netns::FromDialer(logf, netMon, d);
  dialParts p;
  // The lambda shares ownership of the bound dialer, which must outlive this function. The cached
  // dial below wraps the same function, so both routes leave through the same binding.
  p.direct = [bound](const platform::Context& ctx, const std::string& network, const std::string& address) {
    return bound->DialContext(ctx, network, address);
  };
  p.cached = dnscache::Dialer(p.direct, logResolver());
  dnsfallback::Options fo;
  fo.logf = logf;
  fo.netMon = netMon;
  p.bootstrap = dnsfallback::MakeLookupFunc(std::move(fo));
  p.logf = logf;
  // The returned function owns all the parts, so it stays usable after this call returns.
  return [p = std::move(p)](const platform::Context& ctx, const std::string& network, const std::string& address) {
    return dialContext(ctx, network, address, p);
  };
}

std::shared_ptr<logtail::UploadTransport> newRealTransport(const TransportOptions& opts) {
  auto netMon = opts.NetMon ? opts.NetMon : netmon::Monitor::NewStatic();
  auto tr = std::make_shared<platform::http::Transport>();
  std::optional<platform::tls::Config> base = opts.TLSClientConfig;
  if (!base) base.emplace();
  // Without an installed hook the proxy field stays as the transport's constructor left it.
  if (auto [proxy, ok] = feature::HookProxyFromEnvironment().GetOk(); ok) tr->proxy = proxy;
  if (auto [set, ok] = feature::HookProxySetTransportGetProxyConnectHeader().GetOk(); ok) set(*tr);
  // The platform client asks for no transparent compression: the uploader
  // compresses its bodies itself and the service's answers carry none.
  tr->dial = MakeDialFunc(netMon, opts.Logf ? opts.Logf : logger::StdLogf());
  tr->idle_conn_timeout = 3600 * Second;
  tr->max_idle_conns_per_host = 2;  // one host: two in all
  if (envknob::Bool("VD_DEBUG_FORCE_H1_LOGS")) {
    // The platform client speaks HTTP/1.1 only, so this drops the base
    // configuration and no more.
    base.reset();
  }
  tr->tls_config = tlsdial::Config(opts.Health, base ? &*base : nullptr);
  // These two lines must follow the assignment above, which replaces the whole configuration: a
  // minimum version or protocol list from the caller's base is overwritten here.
  tr->tls_config.next_protos.clear();
  tr->tls_config.min_version = platform::tls::VersionTLS13;
  return logtail::OverHTTP(std::move(tr));
}

std::shared_ptr<logtail::UploadTransport> TransportOptions::New() const {
  // Asked on each call to New, so a change of the knob affects transports made later and leaves
  // existing ones alone.
  if (testenv::InTest() || envknob::Bool("VD_NO_LOGS_NO_SUPPORT")) return NoopPretendSuccessTransport();
  return newRealTransport(*this);
}

}  // namespace vd::logpolicy
