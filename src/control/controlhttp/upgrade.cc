#include "control/controlhttp/upgrade.h"

#include "control/controlbase/client.h"
#include "feature/hooks.h"
#include "net/dnscache/dialer.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/netutil/netutil.h"
#include "net/tlsdial/tlsdial.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"

namespace vd::controlhttp {

using platform::Errorf;
namespace http = platform::http;
namespace tls = platform::tls;

namespace {

// Standard base64 with padding.
std::string Base64(std::span<const uint8_t> b) {
  std::string quoted = platform::json::Marshal(platform::json::Bytes(b.begin(), b.end()));
  return quoted.substr(1, quoted.size() - 2);
}

std::string CurveText(tls::CurveID id) {
  switch (id) {
    case tls::CurveP256: return "CurveP256";
    case tls::CurveP384: return "CurveP384";
    case tls::CurveP521: return "CurveP521";
    case tls::X25519: return "X25519";
    case tls::X25519MLKEM768: return "X25519MLKEM768";
    default: return platform::Sprintf("CurveID(%d)", id);
  }
}

bool LargeOrPostQuantum(tls::CurveID id) {
  return id == tls::CurveP384 || id == tls::CurveP521 || id == tls::MLKEM1024 || id == tls::SecP256r1MLKEM768 ||
         id == tls::X25519MLKEM768 || id == tls::SecP384r1MLKEM1024;
}

struct RawUpgraded {
  std::unique_ptr<net::Conn> conn;
  tls::CurveID curve = 0;
};

std::shared_ptr<dnscache::Resolver> ResolverFor(const Dialer& d, const std::string& host, net::Addr addr) {
  if (addr.IsValid()) {
    auto r = std::make_shared<dnscache::Resolver>();
    r->SingleHost = host;
    r->SingleHostStaticResult = {addr};
    r->Logf = d.Logf;
    return r;
  }
  if (d.DNSCache) return d.DNSCache;
  auto r = std::make_shared<dnscache::Resolver>();
  r->Forward = dnscache::SharedResolver()->Forward;
  dnsfallback::Options fb;
  fb.logf = d.Logf;
  fb.netMon = d.NetMon;
  r->LookupIPFallback = dnsfallback::MakeLookupFunc(std::move(fb));
  r->UseLastGood = true;
  r->Logf = d.Logf;
  return r;
}

// The HTTP exchange of an attempt: the switched connection and the TLS
// group it was negotiated with.
Result<RawUpgraded> tryURLUpgrade(const Dialer& d, const Context& ctx, const std::string& url, net::Addr addr,
                                  const std::string& ace, const controlbase::Initiation& init, TLSMode mode) {
  Result<http::URL> u = http::ParseURL(url);
  if (!u) return u.error();
  if (!ace.empty()) return platform::NewError("feature not included in this build");
  netx::DialFunc base = d.SystemDial;
  if (!base) {
    base = [](const Context& c, const std::string& network, const std::string& address) {
      return platform::net::Dial(c, network, address);
    };
  }
  std::unique_ptr<http::Transport> tr = netutil::NewDefaultTransport();
  struct CloseIdle {
    http::Transport& t;
    ~CloseIdle() { t.CloseIdleConnections(); }
  } close_idle{*tr};
  // Proxies come from proxy support, when the program has it; without it
  // the attempt connects directly.
  tr->proxy = d.proxyFunc ? d.proxyFunc : http::ProxyFunc(feature::HookProxyFromEnvironment().GetOrNil());
  if (auto [set, ok] = feature::HookProxySetTransportGetProxyConnectHeader().GetOk(); ok) set(*tr);
  tr->dial = dnscache::Dialer(std::move(base), ResolverFor(d, u->Hostname(), addr));
  tr->tls_handshake_timeout = 5 * platform::Second;

  // HTTP/1.1 only: no application protocols offered.
  tls::Config base_cfg;
  base_cfg.root_cas = d.ExtraRootCAs;
  tls::Config cfg = tlsdial::Config(d.HealthTracker, &base_cfg);
  if (!cfg.insecure_skip_verify || !cfg.verify_connection) platform::Fatal("unexpected");
  if (mode == TLSMode::kPostQuantum) {
    cfg.min_version = tls::VersionTLS13;
    cfg.curve_preferences.assign(std::begin(kPQCurves), std::end(kPQCurves));
  }
  auto curve = std::make_shared<std::atomic<tls::CurveID>>(0);
  cfg.verify_connection = VerifierWrapper(d, mode, std::move(cfg.verify_connection), curve);
  tr->tls_config = std::move(cfg);

  Result<http::Request> req = http::NewRequest("POST", url);
  if (!req) return req.error();
  req->header.Set("Upgrade", std::string(kUpgradeHeaderValue));
  req->header.Set("Connection", "upgrade");
  req->header.Set(std::string(kHandshakeHeaderName), Base64(init));
  Result<http::Response> resp = tr->RoundTrip(ctx, *req);
  if (!resp) return resp.error();
  if (resp->status_code != http::StatusSwitchingProtocols) {
    (void)resp->body->Close();  // the status is the error to report
    return Errorf("unexpected HTTP response: %s", resp->status);
  }
  if (!resp->upgraded) return platform::NewError("httptrace didn't provide a connection");
  if (std::string got = resp->header.Get("Upgrade"); got != kUpgradeHeaderValue) {
    (void)resp->upgraded->Close();  // the protocol is the error to report
    return Errorf("server switched to unexpected protocol %q", got);
  }
  return RawUpgraded{std::move(resp->upgraded), curve->load()};
}

}  // namespace

std::function<Error(const tls::ConnectionState&)> VerifierWrapper(
    const Dialer& d, TLSMode mode, std::function<Error(const tls::ConnectionState&)> inner,
    std::shared_ptr<std::atomic<tls::CurveID>> curve) {
  return [&d, mode, inner = std::move(inner), curve = std::move(curve)](const tls::ConnectionState& cs) -> Error {
    curve->store(cs.curve_id);
    if (mode == TLSMode::kPostQuantum && !LargeOrPostQuantum(cs.curve_id)) {
      return Errorf("TLS connection did not negotiate a post-quantum or P-384/P-521 key exchange (got %v)",
                    CurveText(cs.curve_id));
    }
    // The handshake authenticates control: a certificate that fails is
    // worth a line, not a failed attempt.
    if (Error err = inner(cs); err && d.Logf && !d.omitCertErrorLogging) {
      d.Logf("warning: TLS cert verification for %q failed: %v", d.Hostname, err);
    }
    return {};
  };
}

Result<Upgraded> DialURL(const Dialer& d, const Context& ctx, const std::string& url, net::Addr addr,
                         const std::string& ace, TLSMode mode) {
  Result<controlbase::Deferred> def = controlbase::ClientDeferred(d.MachineKey, d.ControlKey, d.ProtocolVersion);
  if (!def) return def.error();
  Result<RawUpgraded> up = tryURLUpgrade(d, ctx, url, addr, ace, def->initiation, mode);
  if (!up) return up.error();
  Result<std::unique_ptr<controlbase::Conn>> c = std::move(def->cont)(ctx, std::move(up->conn));
  if (!c) return c.error();
  return Upgraded{std::make_unique<ClientConn>(std::move(*c)), up->curve};
}

}  // namespace vd::controlhttp
