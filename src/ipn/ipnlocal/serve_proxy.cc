/*
 * Turns the backend texts of the serve configuration into reverse proxies and keeps one proxy per
 * distinct text. setServeProxyHandlersLocked drives this: it builds proxies for new texts through
 * proxyHandlerForBackend and closes those the configuration no longer names. A request enters at
 * ServeHTTP, which picks either the ordinary transport or a plaintext HTTP/2 connection for gRPC;
 * both run the same rewrite step, which points the URL at the target and sets the forwarding,
 * identity and capability headers. Connections on both routes are opened by dial, so the Unix
 * socket checks hold for either. The transport and the shared HTTP/2 connection are created on
 * demand under transport_mu_.
 */
#include "ipn/ipnlocal/serve_proxy.h"

#include <sys/stat.h>

#include <set>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/local.h"
#include "net/vddial/vddial.h"
#include "platform/http2/http2.h"
#include "platform/json/json.h"
#include "platform/log/bug.h"
#include "platform/quote/quote.h"
#include "platform/strings/strings.h"
#include "safesocket/safesocket.h"

namespace vd::ipnlocal {

namespace http = platform::http;
using platform::Error;
using platform::Result;

const Error errVeldrosindSocket = platform::NewError("cannot proxy to veldrosind socket");

namespace {

// The page that documents the identity headers.
constexpr std::string_view kHeadersInfoURL = "https://veldrosin.example/kb/serve-identity-headers";

// Names that are stripped from a request before the identity headers are set. A header added to
// addVeldrosinIdentityHeaders must be listed here too, or a client's own copy of it would reach
// the backend whenever the code leaves it unset.
const std::vector<std::string>& identityHeaders() {
  static const std::vector<std::string> names = {"Veldrosin-User-Login", "Veldrosin-User-Name",
                                                 "Veldrosin-User-Profile-Pic", "Veldrosin-Devivi-Request",
                                                 "Veldrosin-Headers-Info"};
  return names;
}

// Compares device and inode after following symbolic links, so two spellings of a path, a symlink
// or a hard link all count as the same file. If either path cannot be examined, for example
// because it does not exist yet, the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether the transport of pr.in was TLS, per its serve context.
const serveHTTPContext* contextOf(const http::ProxyRequest& pr) { return serveHTTPContextOf(pr.in); }

// Accepts the bare type, a "+" suffix or parameters after ";". "application/grpc+proto" matches,
// while "application/grpc-web" does not, because the character after the prefix is "-".
bool isGRPCContentType(std::string_view ct) {
  constexpr std::string_view kGRPC = "application/grpc";
  if (!ct.starts_with(kGRPC)) return false;
  std::string_view rest = ct.substr(kGRPC.size());
  return rest.empty() || rest.front() == '+' || rest.front() == ';';
}

}  // namespace

std::pair<std::string, bool> expandProxyArg(std::string_view backend) {
  if (backend.empty()) return {"", false};
  for (std::string_view p : {"unix:", "http://", "https://"}) {
    if (backend.starts_with(p)) return {std::string(backend), false};
  }
  constexpr std::string_view kInsecure = "https+insecure://";
  if (backend.starts_with(kInsecure)) return {"https://" + std::string(backend.substr(kInsecure.size())), true};
  if (backend.find_first_not_of("0123456789") == std::string_view::npos) {
    return {"http://127.0.0.1:" + std::string(backend), false};
  }
  return {"http://" + std::string(backend), false};
}

// Text that needs encoding is encoded as a whole, its ASCII part included. For example "é" is the
// bytes C3 A9 and yields "=?utf-8?q?=C3=A9?=".
std::string encVeldrosinHeaderValue(std::string_view v) {
  if (!platform::quote::ValidUTF8(v)) return "";
  bool needs = false;
  for (char ch : v) {
    auto c = static_cast<uint8_t>(ch);
    // A tab alone does not force encoding, but once another character does, the loop below writes
    // the tab as "=09".
    if ((c < ' ' || c > '~') && c != '\t') needs = true;
  }
  if (!needs) return std::string(v);
  // Encoded words of at most 75 bytes: "=?utf-8?q?" + 63 + "?=", never
  // splitting a character; words are joined by a space.
  constexpr std::string_view kOpen = "=?utf-8?q?", kClose = "?=";
  constexpr size_t kMaxContent = 75 - kOpen.size() - kClose.size();
  static const char kHex[] = "0123456789ABCDEF";
  std::string out, word;
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out += kOpen;
    out += word;
    out += kClose;
    word.clear();
  };
  for (size_t i = 0; i < v.size();) {
    const size_t n = platform::quote::ValidRuneLength(v.substr(i));  // v is valid UTF-8
    std::string enc;
    for (size_t k = 0; k < n; ++k) {
      auto c = static_cast<uint8_t>(v[i + k]);
      // In Q encoding a space is written "_", so a literal "_" has to be escaped, as do "=" and
      // "?", which delimit escapes and encoded words.
      if (c == ' ') {
        enc += '_';
      } else if (c > ' ' && c <= '~' && c != '=' && c != '?' && c != '_') {
        enc += static_cast<char>(c);
      } else {
        enc += '=';
        enc += kHex[c >> 4];
        enc += kHex[c & 15];
      }
    }
    // The whole character moves to the next word when it does not fit. With "é" taking 6 bytes,
    // ten fit in 60 and the eleventh would make 66, over the limit of 63, so a new word starts.
    // The test for an empty word keeps an empty encoded word from being emitted.
    if (!word.empty() && word.size() + enc.size() > kMaxContent) flush();
    word += enc;
    i += n;
  }
  flush();
  return out;
}

// Underscore spellings count because backends that map headers to CGI-style variables cannot tell
// "Veldrosin_User_Login" from "Veldrosin-User-Login". Matching keys are copied into a list first,
// since deleting from the map while iterating over it would disturb the loop.
void delHeaderVariants(http::Header& h, const std::vector<std::string>& names) {
  std::vector<std::string> drop;
  for (const auto& [k, vs] : h) {
    std::string norm = k;
    for (char& c : norm) {
      if (c == '_') c = '-';
    }
    for (const std::string& n : names) {
      if (platform::strings::EqualFold(norm, n)) drop.push_back(k);
    }
  }
  for (const std::string& k : drop) h.Del(k);
}

// The forwarded host is the one the client asked for, taken from the incoming request because
// rewrite has already replaced the outgoing URL's host. Without a serve context only that header
// is set. X-Forwarded-For carries the address without its port.
void addProxyForwardedHeaders(http::ProxyRequest& pr) {
  pr.out.header.Set("X-Forwarded-Host", pr.in.host);
  const serveHTTPContext* sctx = contextOf(pr);
  if (sctx && sctx->TLS) pr.out.header.Set("X-Forwarded-Proto", "https");
  if (sctx && sctx->SrcAddr.IsValid()) pr.out.header.Set("X-Forwarded-For", sctx->SrcAddr.Address().String());
}

// The removal comes before the early returns, so a request without a known user goes out with no
// identity headers rather than with those the client sent.
void addVeldrosinIdentityHeaders(http::ProxyRequest& pr, const serveProxyDeps& deps) {
  delHeaderVariants(pr.out.header, identityHeaders());
  const serveHTTPContext* sctx = contextOf(pr);
  if (!sctx) return;
  if (sctx->Devivi) {
    pr.out.header.Set("Veldrosin-Devivi-Request", "?1");
    return;
  }
  if (!deps.who_is) return;
  auto [node, user, ok] = deps.who_is(sctx->SrcAddr);
  if (!ok || !node.valid()) return;
  // A tagged node speaks for no user.
  if (!node.get()->Tags.empty()) return;
  pr.out.header.Set("Veldrosin-User-Login", encVeldrosinHeaderValue(user.LoginName));
  pr.out.header.Set("Veldrosin-User-Name", encVeldrosinHeaderValue(user.DisplayName));
  pr.out.header.Set("Veldrosin-User-Profile-Pic", user.ProfilePicURL);
  pr.out.header.Set("Veldrosin-Headers-Info", std::string(kHeadersInfoURL));
}

// Sends the intersection of the accepted names and what the peer holds: with a and b accepted and
// b and c held, only b is sent. There is no header at all when no list was accepted or the peer
// holds nothing, which differs from the "{}" sent when it holds capabilities but none is accepted.
Error addAppCapabilitiesHeader(http::ProxyRequest& pr, const serveProxyDeps& deps) {
  delHeaderVariants(pr.out.header, {"Veldrosin-App-Capabilities"});
  const serveHTTPContext* sctx = contextOf(pr);
  if (!sctx || sctx->Devivi) return {};
  const auto* accepted = pr.in.ctx.Value(appCapsContextKey());
  if (!accepted || !deps.peer_caps) return {};
  veldcfg::PeerCapMap caps = deps.peer_caps(sctx->SrcAddr.Address());
  if (caps.empty()) return {};
  veldcfg::PeerCapMap filtered;
  for (const veldcfg::PeerCapability& name : *accepted) {
    auto it = caps.find(name);
    if (it != caps.end()) filtered[name] = it->second;
  }
  // An accepted list that matches nothing is an empty object, not the
  // encoding of an absent map ("null").
  std::string text = filtered.empty() ? "{}" : platform::json::Marshal(filtered);
  pr.out.header.Set("Veldrosin-App-Capabilities", encVeldrosinHeaderValue(text));
  return {};
}

bool isVeldrosindSocket(const std::string& socket_path, const std::string& path) {
  return !socket_path.empty() && sameFile(path, socket_path);
}

// The check is repeated on each dial, although proxyHandlerForBackend makes it too, because the
// file at the path can appear or change after the proxy was built.
Result<std::unique_ptr<platform::net::Conn>> dialServeUnixSocket(const platform::Context& ctx, const std::string& path,
                                                                 const serveProxyDeps& deps) {
  if (isVeldrosindSocket(deps.socket_path, path)) {
    deps.logf("serve: refusing to proxy to the veldrosind socket %q", path);
    return errVeldrosindSocket;
  }
  auto attempt = safesocket::dialUnix(ctx, path);
  if (!attempt.ok()) return attempt.error();
  std::unique_ptr<platform::net::Conn> conn = std::move(attempt->conn);
  // The path may have been swapped for a link to the local API's socket
  // between the check and the dial: look at what was reached.
  if (!deps.socket_path.empty()) {
    std::string peer = conn->RemoteAddr().IsEmpty() ? "" : conn->RemoteAddr().String();
    // The text comparison comes first because it still matches when the file can no longer be
    // examined, in which case sameFile returns false.
    if (!peer.empty() && (peer == deps.socket_path || sameFile(peer, deps.socket_path))) {
      deps.logf("serve: refusing connected unix backend peer %q: it is the veldrosind socket", peer);
      (void)conn->Close();
      return errVeldrosindSocket;
    }
  }
  return conn;
}

reverseProxy::reverseProxy(serveProxyDeps deps, std::string backend, http::URL url, bool insecure,
                           std::string socket_path)
    : deps_(std::move(deps)),
      backend_(std::move(backend)),
      url_(std::move(url)),
      insecure_(insecure),
      socket_path_(std::move(socket_path)) {
  // The callbacks capture this, so the object must stay where it was constructed;
  // proxyHandlerForBackend creates it directly in a shared_ptr.
  proxy_.rewrite = [this](http::ProxyRequest& pr) { return rewrite(pr); };
  proxy_.round_trip = [this](const platform::Context& ctx, http::Request& req) {
    return getTransport()->RoundTrip(ctx, req);
  };
  // The line is passed as an argument to "%s", so a percent sign in it is not read as a format
  // directive.
  proxy_.error_log = [this](const std::string& line) { deps_.logf("%s", line); };
  h2c_proxy_.rewrite = proxy_.rewrite;
  h2c_proxy_.error_log = proxy_.error_log;
  h2c_proxy_.round_trip = [this](const platform::Context& ctx, http::Request& req) { return h2cRoundTrip(ctx, req); };
}

namespace {

// A response body that keeps its HTTP/2 connection alive while it is read.
class h2cBody final : public http::Body {
 public:
  h2cBody(std::unique_ptr<http::Body> b, std::shared_ptr<platform::http2::ClientConn> cc)
      : b_(std::move(b)), cc_(std::move(cc)) {}
  platform::io::IoResult Read(std::span<uint8_t> buf) override { return b_->Read(buf); }
  Error Close() override { return b_->Close(); }

 private:
  std::unique_ptr<http::Body> b_;
  std::shared_ptr<platform::http2::ClientConn> cc_;
};

}  // namespace

Result<http::Response> reverseProxy::h2cRoundTrip(const platform::Context& ctx, http::Request& req) {
  std::shared_ptr<platform::http2::ClientConn> cc;
  {
    platform::MutexLock lock(transport_mu_);
    if (h2c_ && h2c_->CanTakeNewRequest()) cc = h2c_;
  }
  if (!cc) {
    // Dialled without the lock: requests racing here may each open one;
    // the last stays shared, the others end with their requests.
    auto conn = dial(ctx, "tcp", url_.host);
    if (!conn.ok()) return conn.error();
    auto made = platform::http2::ClientConn::New(std::move(*conn));
    if (!made.ok()) return made.error();
    cc = std::shared_ptr<platform::http2::ClientConn>(std::move(*made));
    platform::MutexLock lock(transport_mu_);
    h2c_ = cc;
  }
  auto resp = cc->RoundTrip(ctx, req);
  if (!resp.ok()) return resp.error();
  // Another request may replace h2c_ while this response is still being read. The body therefore
  // holds its own reference to the connection, which would otherwise be released when this
  // function returns.
  resp->body = std::make_unique<h2cBody>(std::move(resp->body), cc);
  return resp;
}

reverseProxy::~reverseProxy() = default;

// For a socket backend the network and address arguments are ignored: the "localhost" in the URL
// is only a placeholder, and the stored path decides where the connection goes.
Result<std::unique_ptr<platform::net::Conn>> reverseProxy::dial(const platform::Context& ctx,
                                                                const std::string& network, const std::string& addr) {
  if (!socket_path_.empty()) return dialServeUnixSocket(ctx, socket_path_, deps_);
  if (!deps_.system_dial) return platform::NewError("serve: no dialer");
  return deps_.system_dial(ctx, network, addr);
}

// One transport serves the proxy for its whole life, so idle connections are reused across
// requests. The environment knob is read only when the transport is created; a later change does
// not affect it.
std::shared_ptr<http::Transport> reverseProxy::getTransport() {
  platform::MutexLock lock(transport_mu_);
  if (!transport_) {
    auto t = std::make_shared<http::Transport>();
    t->dial = [this](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return dial(ctx, network, addr);
    };
    t->tls_config.insecure_skip_verify = insecure_;
    t->tls_handshake_timeout = 10 * platform::Second;
    t->idle_conn_timeout = 90 * platform::Second;
    t->max_idle_conns = 100;
    auto [per_host, set] = envknob::LookupInt("VD_DEBUG_SERVE_MAX_IDLE_CONNS_PER_HOST");
    if (set) t->max_idle_conns_per_host = static_cast<int>(per_host);
    transport_ = std::move(t);
  }
  return transport_;
}

bool reverseProxy::shouldProxyViaH2C(const http::Request& r) const {
  if (r.proto_major != 2 || !isGRPCContentType(r.header.Get("Content-Type"))) return false;
  return !socket_path_.empty() || backend_.starts_with("http://");
}

Error reverseProxy::rewrite(http::ProxyRequest& pr) {
  const bool empty_path = pr.out.url.path.empty();
  http::URL& u = pr.out.url;
  u.scheme = url_.scheme;
  u.host = url_.host;
  auto join = [](const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    bool as = a.ends_with("/"), bs = b.starts_with("/");
    if (as && bs) return a + b.substr(1);
    if (!as && !bs) return a + "/" + b;
    return a + b;
  };
  // The escaped form is joined as well when either side was written with
  // escapes the decoded path cannot show ("%2F").
  const bool raw = !u.raw_path.empty() || !url_.raw_path.empty();
  // Must be read before u.path is overwritten below, since the escaped form is derived from the
  // URL's current path. With target path "/a" and request "/x%2Fy", path becomes "/a/x/y" and
  // raw_path "/a/x%2Fy".
  const std::string in_escaped = u.EscapedPath();
  u.path = join(url_.path, u.path);
  u.raw_path = raw ? join(url_.EscapedPath(), in_escaped) : "";
  // The "&" is added only when both sides have a query: "k=1" and "q=2" give "k=1&q=2", while a
  // lone query stays as it is.
  if (url_.raw_query.empty() || u.raw_query.empty()) {
    u.raw_query = url_.raw_query + u.raw_query;
  } else {
    u.raw_query = url_.raw_query + "&" + u.raw_query;
  }
  // An empty request path yields the target's path exactly as configured: "/api" stays "/api",
  // whereas a request for "/" gives "/api/".
  if (empty_path && !url_.path.empty()) {
    u.path = url_.path;
    u.raw_path = url_.raw_path;
  }
  pr.out.host = socket_path_.empty() ? pr.in.host : "localhost";
  addProxyForwardedHeaders(pr);
  addVeldrosinIdentityHeaders(pr, deps_);
  if (Error err = addAppCapabilitiesHeader(pr, deps_)) return err;
  return {};
}

void reverseProxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Checked once on entry. A caller may still hold this proxy after it was dropped from the
  // configuration and then gets a 503; a request already past this point carries on.
  if (closed_.load(std::memory_order_acquire)) {
    deps_.logf("received a request for a proxy that's being closed or has been closed");
    http::ErrorReply(w, "proxy is closed", http::StatusServiceUnavailable);
    return;
  }
  if (shouldProxyViaH2C(r)) {
    deps_.logf("received a proxy request for plaintext gRPC");
    h2c_proxy_.ServeHTTP(w, r);
    return;
  }
  proxy_.ServeHTTP(w, r);
}

// The flag is set first so that requests arriving from now on are refused. The pointers are taken
// under the lock and the connections closed after it is released. h2c_ is emptied, and a
// connection with active streams is left to the references its requests hold.
void reverseProxy::close() {
  closed_.store(true, std::memory_order_release);
  std::shared_ptr<http::Transport> t;
  std::shared_ptr<platform::http2::ClientConn> cc;
  {
    platform::MutexLock lock(transport_mu_);
    t = transport_;
    cc = std::move(h2c_);
  }
  // Requests in progress finish on their connections; the idle ones close.
  if (t) t->CloseIdleConnections();
  if (cc && cc->ActiveStreams() == 0) (void)cc->Close();
}

Result<std::shared_ptr<reverseProxy>> proxyHandlerForBackend(const std::string& backend, const serveProxyDeps& deps) {
  auto [target, insecure] = expandProxyArg(backend);
  if (target.starts_with("unix:")) {
    // Strips the five characters of "unix:", so "unix:/run/app.sock" gives "/run/app.sock".
    std::string path = target.substr(5);
    if (path.empty()) return platform::NewError("empty unix socket path");
    if (isVeldrosindSocket(deps.socket_path, path)) return errVeldrosindSocket;
    auto u = http::ParseURL("http://localhost");
    return std::make_shared<reverseProxy>(deps, backend, *u, false, path);
  }
  auto u = http::ParseURL(target);
  if (!u.ok()) return platform::WrapError("invalid url " + target + ": " + u.error().Message(), {u.error()});
  return std::make_shared<reverseProxy>(deps, backend, *u, insecure, "");
}

// Leaves who_is and peer_caps unset; a caller that wants identity or capability headers must fill
// them in, and the header functions skip the lookup when they are empty. The dial callback shares
// ownership of the dialer and so keeps it alive.
serveProxyDeps serveDialDeps(logger::Logf logf, std::shared_ptr<vddial::Dialer> dialer, std::string socket_path) {
  serveProxyDeps deps;
  deps.logf = std::move(logf);
  deps.system_dial = [d = std::move(dialer)](const platform::Context& ctx, const std::string& network,
                                             const std::string& addr) -> Result<std::unique_ptr<platform::net::Conn>> {
    auto c = d->SystemDial(ctx, network, addr);
    if (!c.ok()) return c.error();
    return std::unique_ptr<platform::net::Conn>(std::move(*c));
  };
  deps.socket_path = std::move(socket_path);
  return deps;
}

void LocalBackend::setServeProxyHandlersLocked() {
  if (!serveConfig.valid()) return;
  serveProxyDeps deps = serveDialDeps(logf, dialer, sys.SocketPath);
  // The identity lookups take mu themselves; they run on request tasks,
  // never under mu. The backend outlives its proxies (shut-down closes them).
  deps.who_is = [this](const platform::net::AddrPort& ap) { return WhoIs("tcp", ap); };
  deps.peer_caps = [this](const platform::net::Addr& a) { return PeerCaps(a); };

  std::set<std::string> noted;
  serveConfig.get()->Webs([&](const ipn::HostPort&, const ipn::WebServerConfig* web) {
    if (!web) return true;
    for (const auto& [mount, h] : web->Handlers) {
      if (!h || h->Proxy.empty()) continue;
      // Recorded before the lookup, so that a proxy that already exists is kept by RemoveExcept
      // below. Mounts with the same backend text share one proxy.
      noted.insert(h->Proxy);
      if (serveProxyHandlers->Load(h->Proxy)) continue;
      logf("serve: creating a new proxy handler for %s", h->Proxy);
      auto p = proxyHandlerForBackend(h->Proxy, deps);
      if (!p.ok()) {
        // The target is the serve configuration's, which a local user wrote.
        platform::log::PeerBug(logf, "ipnlocal.serve.proxy", "could not create proxy for %v: %s", h->Proxy,
                               p.error());
        // One bad backend does not stop the others. Nothing is stored for it, so the next call
        // tries again.
        continue;
      }
      serveProxyHandlers->Store(h->Proxy, std::move(*p));
    }
    return true;
  });
  for (auto& [text, p] : serveProxyHandlers->RemoveExcept(noted)) {
    logf("serve: closing idle connections to %s", text);
    p->close();
  }
}

}  // namespace vd::ipnlocal
