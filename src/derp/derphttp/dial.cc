// Turning a relay region into an open stream: the walk over the region's
// nodes, the IPv4/IPv6 race to one node, CONNECT through an HTTP proxy, and
// the TLS settings a node asks for.
#include "derp/derphttp/client.h"
#include "derp/derphttp/upgrade.h"
#include "derp/derphttp/watch.h"
#include "feature/hooks.h"
#include "net/netns/netns.h"
#include "net/tlsdial/expected.h"
#include "net/tlsdial/tlsdial.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"

namespace vd::derphttp {

using platform::Errorf;
using platform::NewError;
namespace bufio = platform::bufio;
namespace http = platform::http;
namespace tls = platform::tls;

namespace {

// The budget for one node, shared by both families and counted from before the IPv4 delay: a
// delayed IPv4 dial has 1300 ms left of its 1500.
constexpr platform::Duration kNodeDialTimeout = 1500 * platform::Millisecond;
constexpr platform::Duration kIPv4Delay = 200 * platform::Millisecond;
constexpr std::string_view kHashPrefix = "sha256-raw:";

std::string TargetString(const veldcfg::DERPRegion& r) {
  return platform::Sprintf("region %d (%v)", r.RegionID, r.RegionCode);
}

// True for an empty field; otherwise the field must be an address of the
// family: any other text switches the family off for the node.
bool shouldDialProto(const std::string& s, bool v4) {
  if (s.empty()) return true;
  Result<net::Addr> a = net::ParseAddr(s);
  // Text that is no address, such as "none", fails to parse and gives false, as does "::1" in the
  // IPv4 field.
  return a && (v4 ? a->Is4() : a->Is6());
}

const std::string& firstStr(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

int NodePort(const veldcfg::DERPNode& n) {
  if (n.DERPPort != 0) return n.DERPPort;
  return useHTTPS() ? 443 : 3340;
}

struct Attempt {
  // Starts as an error, so an Attempt can exist before its dial has an outcome.
  Result<std::unique_ptr<net::Conn>> conn = NewError("not dialed");
};

}  // namespace

DialFunc Client::dialContext() {
  if (test_dial_) return test_dial_;
  // Captures dialer_ itself rather than this, so the returned function does not refer back to the
  // client.
  return [d = dialer_](const Context& ctx, const std::string& network, const std::string& address) {
    return d->DialContext(ctx, network, address);
  };
}

// Tries the nodes one after another in map order and stops at the first connection. If nodes A and
// B are both dialed and fail, A's error is the one returned.
Result<Client::Dialed> Client::dialRegion(const Context& ctx, const veldcfg::DERPRegion& region) {
  if (region.Nodes.empty()) return Errorf("no nodes for %s", TargetString(region));
  Error first_err;
  for (const std::shared_ptr<veldcfg::DERPNode>& n : region.Nodes) {
    if (!n) continue;  // a map that did not come through the map session may hold one
    if (n->STUNOnly) {
      if (!first_err) first_err = Errorf("no non-STUNOnly nodes for %s", TargetString(region));
      continue;
    }
    Result<std::unique_ptr<net::Conn>> c = dialNode(ctx, *n);
    // The node travels with the connection because the TLS settings are taken from the node that
    // answered, not from the region.
    if (c) return Dialed{std::move(*c), n};
    if (!first_err) first_err = c.error();
  }
  return first_err;
}

Result<std::unique_ptr<net::Conn>> Client::dialNode(const Context& caller_ctx, const veldcfg::DERPNode& node) {
  // The proxy question comes first, asked as for an https URL of the node's host. A hook error or
  // an empty answer falls through to the direct dial. The proxy path runs under the caller's
  // context, without kNodeDialTimeout.
  if (auto [proxy_for, ok] = feature::HookProxyFromEnvironment().GetOk(); ok) {
    http::Request req;
    req.url.scheme = "https";
    req.url.host = node.HostName;
    req.url.path = "/";
    req.host = node.HostName;
    Result<std::optional<http::URL>> proxy = proxy_for(req);
    if (proxy && *proxy) return dialNodeUsingProxy(caller_ctx, node, **proxy);
  }

  std::pair<Context, platform::CancelFunc> timed = platform::WithTimeout(caller_ctx, kNodeDialTimeout);
  const Context ctx = timed.first;
  const platform::CancelFunc cancel = timed.second;
  const DialFunc dial = dialContext();
  const std::string port = std::to_string(NodePort(node));
  // Results have room for every attempt, and the attempts end before this
  // returns, so nothing they dialed is left behind.
  platform::Chan<Attempt> results(2);
  platform::WaitGroup attempts;
  int started = 0;
  auto start = [&](const std::string& primary, const char* network, bool v4) {
    const std::string& dst = firstStr(primary, node.HostName);
    if (Result<net::Addr> ip = net::ParseAddr(dst); ip && (v4 ? ip->Is6() : ip->Is4())) return;
    ++started;
    const std::shared_ptr<const AddressFamilySelector> sel = addrFamSelAtomic_.Load();
    // Only IPv4 is ever held back, and only when a selector is loaded and prefers IPv6. With no
    // selector both families start at once.
    const bool delay = v4 && sel && sel->PreferIPv6();
    // dst is copied because the reference it comes from ends with start(). The other captures
    // refer to locals of dialNode, which is why the function must wait for the attempts before it
    // returns.
    attempts.Go([&, dst, network, delay] {
      if (delay) {
        auto [timer, fired] = clock_.NewTimer(kIPv4Delay);
        bool ended = false;
        platform::Select(platform::OnRecv(fired), platform::OnEvent(ctx.Done(), [&] { ended = true; }));
        // Leaving without a result cannot stall the loop below: ctx is done, and that ends the
        // loop as well.
        if (ended) {
          (void)timer->Stop();
          return;  // given up quietly: the race is over
        }
      }
      Attempt a;
      a.conn = dial(ctx, network, net::JoinHostPort(dst, port));
      (void)results.TrySend(std::move(a));  // room for every attempt
    });
  };
  if (shouldDialProto(node.IPv4, true)) start(node.IPv4, "tcp4", true);
  if (shouldDialProto(node.IPv6, false)) start(node.IPv6, "tcp6", false);
  if (started == 0) return NewError("both IPv4 and IPv6 are explicitly disabled for node");

  Result<std::unique_ptr<net::Conn>> out = NewError("no attempt finished");
  Error first_err;
  int failures = 0;
  // The first success wins. A failure ends the race only when it is the last one outstanding: with
  // two attempts started and IPv6 refused at once, failures is 1 and the loop goes on waiting for
  // IPv4.
  for (bool done = false; !done;) {
    platform::Select(
        platform::OnRecv(results,
                         [&](std::optional<Attempt> a) {
                           if (!a) return;  // never closed
                           if (a->conn) {
                             out = std::move(a->conn);
                             done = true;
                             return;
                           }
                           if (!first_err) first_err = a->conn.error();
                           if (++failures == started) {
                             out = first_err;
                             done = true;
                           }
                         }),
        platform::OnEvent(ctx.Done(), [&] {
          out = ctx.Err();
          done = true;
        }));
  }
  // Must come before Wait: it wakes an IPv4 attempt still in its delay and tells a running dial to
  // give up. Without it the winner would be held back until the slower attempt ended by itself.
  cancel();
  // After this no attempt can send any more, so the drain below sees every leftover result.
  attempts.Wait();
  // A second connection that made it meanwhile is not needed.
  while (std::optional<Attempt> extra = results.TryRecv()) {
    if (extra->conn) (void)(*extra->conn)->Close();
  }
  return out;
}

// Opens a stream to the proxy, asks it with CONNECT for the node's host and port, and on a 200
// returns that same stream, which from then on carries the node's bytes.
Result<std::unique_ptr<net::Conn>> Client::dialNodeUsingProxy(const Context& ctx, const veldcfg::DERPNode& node,
                                                              const http::URL& proxy) {
  // The name is pasted into the request line and the Host header, so a line break in it would add
  // header lines of its own. The check runs before anything is dialed.
  if (!ValidHostHeader(node.HostName)) return Errorf("derphttp: invalid DERP node hostname %q", node.HostName);
  // The proxy is reached with the plain system dialer.
  const bool proxy_tls = proxy.scheme == "https";
  std::string proxy_port = proxy.Port();
  if (proxy_port.empty()) proxy_port = proxy_tls ? "443" : "80";
  Result<std::unique_ptr<net::Conn>> dialed =
      net::Dial(ctx, "tcp", net::JoinHostPort(proxy.Hostname(), proxy_port));
  if (!dialed) return dialed.error();
  std::unique_ptr<net::Conn> conn = std::move(*dialed);
  if (proxy_tls) {
    tls::Config cfg;
    cfg.server_name = proxy.Hostname();
    conn = tls::Client(std::move(conn), cfg);
  }
  CloseOnDone watch(ctx, conn.get());
  // Once the context has ended, its error is reported instead of whatever the stream returned.
  auto ctx_or = [&](Error err) { return ctx.Err() ? ctx.Err() : err; };

  const std::string target = net::JoinHostPort(node.HostName, std::to_string(NodePort(node)));
  std::string auth;
  if (auto [auth_for, ok] = feature::HookProxyGetAuthHeader().GetOk(); ok) {
    Result<std::string> v = auth_for(proxy);
    if (!v) {
      // Failing to get the header is not fatal: the CONNECT goes out without it, and the proxy
      // decides.
      logf_("derphttp: error getting proxy auth header for %v: %v", proxy.Redacted(), v.error());
    } else if (!v->empty()) {
      auth = platform::Sprintf("Proxy-Authorization: %s\r\n", *v);
    }
  }
  // auth brings its own line end, so an empty one leaves no gap: the request then ends with the
  // Host line and the blank line.
  const std::string req = platform::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n%s\r\n", target, target, auth);
  if (Error err = conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size())).err) {
    return ctx_or(err);
  }
  // The relay sends nothing before the client's first bytes, so nothing
  // past the answer is in this reader when it is dropped.
  bufio::Reader br(conn.get(), 4096);
  // A body limit of 0 reads the head alone; a refusal's body is not fetched.
  Result<ResponseHead> resp = ReadResponse(br, 0);
  if (!resp) {
    if (ctx.Err()) return ctx.Err();
    logf_("derphttp: CONNECT dial to %s: %v", target, resp.error());
    return resp.error();
  }
  logf_("derphttp: CONNECT dial to %s: %v", target, resp->status_text);
  if (resp->status != 200) {
    // The proxy's password stays out of the error (and the log it reaches).
    return Errorf("invalid response status from HTTP proxy %s on CONNECT to %s: %v", proxy.Redacted(), target,
                  resp->status_text);
  }
  // The watch was given a raw pointer to conn, so it has to let go before the stream passes to the
  // caller. A false answer means the stream is not handed out.
  if (!watch.Release()) return ctx_or(net::ErrClosed);
  return conn;
}

std::unique_ptr<tls::Conn> Client::tlsClient(std::unique_ptr<net::Conn> conn, const veldcfg::DERPNode& node) {
  // Starts from the client's own TLSConfig when there is one, otherwise from null. The server name
  // is then overwritten with the node's.
  tls::Config cfg = tlsdial::Config(HealthTracker, TLSConfig ? &*TLSConfig : nullptr);
  cfg.server_name = node.HostName;
  // Done before CertName is applied, so that nothing set up below is cleared by it.
  if (node.InsecureForTests) cfg.verify_connection = nullptr;  // the builder's check goes
  if (!node.CertName.empty()) {
    // "sha256-raw:ab12" passes "ab12" on as the expected hash. Any other text is an expected
    // certificate name, and needs no setting when it equals the host name.
    if (node.CertName.starts_with(kHashPrefix)) {
      tlsdial::SetConfigExpectedCertHash(cfg, node.CertName.substr(kHashPrefix.size()));
    } else if (node.CertName != cfg.server_name) {
      tlsdial::SetConfigExpectedCert(cfg, node.CertName);
    }
  }
  return tls::Client(std::move(conn), std::move(cfg));
}

Result<RegionTLSConn> Client::DialRegionTLS(const Context& ctx, const veldcfg::DERPRegion& region) {
  Result<Dialed> d = dialRegion(ctx, region);
  if (!d) return Errorf("dialRegion(%d): %w", region.RegionID, d.error());
  // Taken before the move, which leaves d->conn empty. The TLS connection owns the stream from the
  // next line on, so this pointer is good only while that connection lives.
  net::Conn* tcp = d->conn.get();
  std::unique_ptr<tls::Conn> t = tlsClient(std::move(d->conn), *d->node);
  CloseOnDone watch(ctx, tcp);
  if (Error err = t->Handshake()) {
    (void)tcp->Close();
    return err;
  }
  // A handshake can succeed just as the context ends; the connection is then closed instead of
  // returned.
  if (!watch.Release() || ctx.Err()) {
    (void)tcp->Close();
    return ctx.Err() ? ctx.Err() : net::ErrClosed;
  }
  return RegionTLSConn{std::move(t), tcp, d->node};
}

}  // namespace vd::derphttp
