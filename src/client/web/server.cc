// Construction, routing and the checks in front of every request.
#include <utility>

#include "client/web/assets.h"
#include "client/web/internal.h"
#include "envknob/envknob.h"
#include "platform/context/context.h"
#include "platform/fmt/fmt.h"
#include "platform/fs/root.h"
#include "platform/log/log.h"
#include "platform/net/addr_port.h"
#include "platform/task/task.h"
#include "version/distro/distro.h"

namespace vd::web {

using platform::Sprintf;

// Headers have to be set before WriteHeader sends them. A Content-Length set earlier for another
// body would not fit this one, so it is dropped, and nosniff keeps browsers from treating the
// message as HTML.
void httpError(http::ResponseWriter& w, std::string_view msg, int code) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(msg);
  body.push_back('\n');
  (void)w.Write(body);
}

// Takes a Result so that callers can pass a failed step straight on: an error becomes a plain-text
// 500, a text is sent as JSON with a newline added.
void writeJSONText(http::ResponseWriter& w, Result<std::string> text) {
  if (!text) {
    w.Header().Set("Content-Type", "text/plain");
    return httpError(w, text.error().Message(), 500);
  }
  w.Header().Set("Content-Type", "application/json");
  text->push_back('\n');
  w.WriteHeader(200);
  (void)w.Write(*text);
}

// Gives either an empty string, meaning no prefix, or a path with exactly one leading slash. That
// matters because enforcePrefix puts the prefix into a Location header, where a browser reads two
// leading slashes as the start of a host name. For example, "web" and "//web" both become "/web".
std::string NormalizePathPrefix(std::string_view prefix) {
  if (prefix.empty()) return "";
  std::string cleaned = platform::fs::CleanPath(prefix);
  size_t i = cleaned.find_first_not_of("/\\");
  // Nothing but slashes or backslashes is left, so the prefix is the root.
  if (i == std::string::npos) return "/";
  // Without this a cleaned "." would come out as "/.".
  if (cleaned == ".") return "/";
  return "/" + cleaned.substr(i);
}

namespace {

// The handler is a pointer to member, so it needs an Impl to be called on; NewServer binds it.
struct modeInfo {
  void (Server::Impl::*handler)(http::ResponseWriter&, http::Request&);
  std::string_view counter;
};

modeInfo modeAPIHandler(std::string_view mode) {
  if (mode == kManageServerMode) return {&Server::Impl::serveAPI, "web_client_initialization"};
  if (mode == kLoginServerMode) return {&Server::Impl::serveLoginAPI, "web_login_client_initialization"};
  // Reached for read-only mode, as NewServer has already refused unknown modes. The handler is the
  // same as for login mode, and serveLoginAPI itself turns away methods other than GET and HEAD.
  return {&Server::Impl::serveLoginAPI, "web_readonly_client_initialization"};
}

// Hands requests under prefix to h with the prefix stripped; others are sent
// to the prefix itself.
void enforcePrefix(std::string_view prefix, const http::Handler& h, http::ResponseWriter& w, http::Request& r) {
  std::string slashed(prefix);
  if (!slashed.starts_with('/')) slashed.insert(0, "/");
  if (!slashed.ends_with('/')) slashed.push_back('/');
  // Compares with the trailing slash, so for "/web" neither "/website" nor "/web" itself matches;
  // both are redirected to "/web/".
  if (!r.url.path.starts_with(slashed)) {
    w.Header().Set("Location", slashed);
    w.WriteHeader(302);
    return;
  }
  // Leaves out the trailing slash so that the remaining path keeps its leading one:
  // "/web/api/data" becomes "/api/data". For the prefix "/" this is empty and nothing is cut.
  std::string_view strip = std::string_view(slashed).substr(0, slashed.size() - 1);
  if (!strip.empty()) {
    r.url.path.erase(0, strip.size());
    // raw_path is the escaped spelling of the path and may be empty, so it is cut only where it
    // begins with the same prefix.
    if (!r.url.raw_path.empty() && r.url.raw_path.starts_with(strip)) r.url.raw_path.erase(0, strip.size());
  }
  h(w, r);
}

}  // namespace

// Checks the options, fills in defaults for those left empty and wires the handlers. Errors are
// returned before the assets are set up and before the counter task starts, so a failed call
// leaves neither behind.
Result<std::shared_ptr<Server>> NewServer(ServerOpts opts) {
  if (opts.Mode.empty()) return platform::NewError("must specify a Mode");
  if (opts.Mode != kManageServerMode && opts.Mode != kLoginServerMode && opts.Mode != kReadOnlyServerMode) {
    return platform::NewError("invalid Mode provided");
  }
  auto impl = std::make_unique<Server::Impl>();
  impl->mode = opts.Mode;
  impl->lc = opts.LocalClient ? std::move(opts.LocalClient) : std::make_shared<local::Client>();
  impl->polc = opts.PolicyClient ? opts.PolicyClient : &syspolicy::policyclient::Get();
  impl->devMode = envknob::Bool("VD_DEBUG_WEB_CLIENT_DEV");
  impl->cgiMode = opts.CGIMode;
  impl->pathPrefix = NormalizePathPrefix(opts.PathPrefix);
  impl->originOverride = std::move(opts.OriginOverride);
  // Only manage mode insists on the two login callbacks; in the other modes they may be empty.
  if (opts.Mode == kManageServerMode) {
    if (!opts.NewAuthURL) return platform::NewError("must provide a NewAuthURL implementation");
    if (!opts.WaitAuthURL) return platform::NewError("must provide WaitAuthURL implementation");
  }
  impl->newAuthURL = std::move(opts.NewAuthURL);
  impl->waitAuthURL = std::move(opts.WaitAuthURL);
  impl->timeNow = opts.TimeNow ? std::move(opts.TimeNow) : [] { return Time::Now(); };
  impl->logf = opts.Logf ? std::move(opts.Logf) : [](const std::string& line) { platform::log::Printf("%s", line); };
  impl->distro = opts.Distro.empty() ? distro::Get() : opts.Distro;
  impl->synologyAuthProgram = std::move(opts.SynologyAuthProgram);
  impl->qnapRoundTrip = std::move(opts.QNAPRoundTrip);
  impl->randRead = std::move(opts.RandRead);
  impl->isMemberOfGroup = std::move(opts.IsMemberOfGroup);

  Assets assets = newAssets(impl->devMode, impl->logf);
  impl->assetsHandler = std::move(assets.handler);
  impl->assetsCleanup = std::move(assets.cleanup);

  modeInfo info = modeAPIHandler(impl->mode);
  // The API handler keeps this raw pointer. It stays valid when the unique_ptr moves into the
  // Server, because the Impl itself does not move, but the handler must not be called after the
  // Server is gone.
  Server::Impl* raw = impl.get();
  impl->apiHandler =
      raw->csrfProtect([raw, h = info.handler](http::ResponseWriter& w, http::Request& r) { (raw->*h)(w, r); });

  // Counted once, beside the first requests; the task holds the client, not
  // the server, so it may outlive the server by at most its time-out.
  platform::Go([lc = impl->lc, name = std::string(info.counter)] {
    // The time-out also bounds how long the task keeps the client alive when the backend does not
    // answer.
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5 * platform::Second);
    (void)lc->IncrementCounter(ctx, name, 1);
    cancel();
  });

  auto srv = std::shared_ptr<Server>(new Server(std::move(impl)));
  return srv;
}

// Members are initialised in the order of their declaration, so impl_ must stay declared after
// mode_ and pathPrefix_, which read impl before it is moved from.
Server::Server(std::unique_ptr<Impl> impl) : mode_(impl->mode), pathPrefix_(impl->pathPrefix), impl_(std::move(impl)) {
  impl_->self = this;
}

Server::~Server() = default;

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The prefix is enforced only in CGI mode; otherwise paths reach serve as they came, even when a
  // prefix is set.
  if (impl_->cgiMode && !impl_->pathPrefix.empty()) {
    Impl* impl = impl_.get();
    return enforcePrefix(
        impl_->pathPrefix, [impl](http::ResponseWriter& w2, http::Request& r2) { impl->serve(w2, r2); }, w, r);
  }
  impl_->serve(w, r);
}

void Server::Shutdown() {
  impl_->logf("web.Server: shutting down");
  if (impl_->assetsCleanup) impl_->assetsCleanup();
}

// Order matters here: in manage mode the address check comes first and may already have answered.
// The GET endpoints under /api/auth come before authorizeRequest because a browser without a
// session uses them to get one. Other /api/ requests need authorization and then pass csrfProtect;
// what is left goes to the assets.
void Server::Impl::serve(http::ResponseWriter& w, http::Request& r) {
  if (mode == kManageServerMode) {
    if (requireVeldrosinIP(w, r)) return;
    if (r.method == "GET" && r.url.path == "/ok") {
      w.WriteHeader(204);
      return;
    }
    // Left out in development mode. The policy allows scripts from this server and the one inline
    // script whose hash is added.
    if (!devMode) {
      w.Header().Set("X-Frame-Options", "DENY");
      w.Header().Set("Content-Security-Policy",
                     "default-src 'self'; img-src * data:; script-src 'self' " + indexScriptHashSource());
      w.Header().Set("Cross-Origin-Resource-Policy", "same-origin");
    }
  }
  if (r.url.path == "/metrics") {
    r.url.path = "/api/local/v0/usermetrics";
    // Cleared so that the old escaped path cannot contradict the new one.
    r.url.raw_path.clear();
    return proxyRequestToLocalAPI(w, r);
  }
  if (r.url.path.starts_with("/api/")) {
    if (r.method == "GET") {
      if (r.url.path == "/api/auth") return serveAPIAuth(w, r);
      if (r.url.path == "/api/auth/session/new") return serveAPIAuthSessionNew(w, r);
      if (r.url.path == "/api/auth/session/wait") return serveAPIAuthSessionWait(w, r);
    }
    if (authorizeRequest(w, r)) return apiHandler(w, r);
    // In mode "manage" the check has written its own refusal.
    if (mode != kManageServerMode) httpError(w, "not authorized", 401);
    return;
  }
  assetsHandler(w, r);
}

// Returns true when it has written the answer, either a redirect or an error, and the caller must
// stop; false lets the request go on.
bool Server::Impl::requireVeldrosinIP(http::ResponseWriter& w, http::Request& r) {
  std::string_view host = r.host;
  // A browser may name the default port or leave it out, so ":80" is dropped before comparing with
  // the service addresses. The node's own addresses below must come with kListenPort.
  if (host.ends_with(":80")) host.remove_suffix(3);
  if (host == kServiceIPv4 || host == kServiceIPv6Host) return false;

  auto st = lc->Status(r.ctx, "?peers=false");
  if (!st) {
    Logf("error getting status: %v", st.error());
    httpError(w, "internal error", 500);
    return true;
  }
  auto [v4, v6] = selfNodeAddresses(r, *st);
  const std::string port = ":" + std::to_string(kListenPort);
  if (v4.IsValid() && r.host == v4.String() + port) return false;
  if (v6.IsValid() && r.host == "[" + v6.String() + "]" + port) return false;

  // Keep the browser's scheme: the location starts with "//".
  std::string target;
  auto asked = platform::net::ParseAddrPort(r.host);
  bool asked6 = asked && asked->Address().Is6();
  // Picks the IPv6 address if the browser asked by one and the node has it, or if there is no IPv4
  // address; a host name therefore leads to IPv4 where possible. target stays empty when both
  // addresses are missing.
  if ((asked6 && v6.IsValid()) || !v4.IsValid()) {
    if (v6.IsValid()) target = "[" + v6.String() + "]" + port;
  } else {
    target = v4.String() + port;
  }
  if (target.empty()) {
    // A node without addresses has no address to send the browser to.
    httpError(w, "no node address", 500);
    return true;
  }
  // Path and query are carried over, so the browser lands on the page it asked for.
  std::string location = "//" + target + r.url.EscapedPath();
  if (!r.url.raw_query.empty()) location += "?" + r.url.raw_query;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
  return true;
}

// Gives the node's addresses as this caller sees them. The first address of each family found in
// the status serves as the default, or an invalid Addr if there is none, and a masquerade address
// set for the peer replaces it. If WhoIs fails, the defaults stand.
std::pair<Addr, Addr> Server::Impl::selfNodeAddresses(const http::Request& r, const ipnstate::Status& st) {
  Addr v4, v6;
  if (st.Self) {
    for (const Addr& a : st.Self->VeldrosinIPs) {
      if (a.Is4()) v4 = a;
      if (a.Is6()) v6 = a;
      if (v4.IsValid() && v6.IsValid()) break;
    }
  }
  auto who = lc->WhoIs(r.ctx, r.remote_addr);
  if (!who || !who->Node) return {v4, v6};
  if (who->Node->rare->SelfNodeV4MasqAddrForThisPeer) v4 = *who->Node->rare->SelfNodeV4MasqAddrForThisPeer;
  if (who->Node->rare->SelfNodeV6MasqAddrForThisPeer) v6 = *who->Node->rare->SelfNodeV6MasqAddrForThisPeer;
  return {v4, v6};
}

// Wraps h so that requests that may change state must come from the server's own pages.
// Sec-Fetch-Site decides when it is present; without it, the host in Origin must equal the Host
// header. The wrapper captures this, so it must not outlive the Impl.
http::Handler Server::Impl::csrfProtect(http::Handler h) const {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return h(w, r);
    std::string site = r.header.Get("Sec-Fetch-Site");
    if (site == "same-origin") return h(w, r);
    // Any other value is refused, "same-site" and "none" included, without a look at Origin.
    if (!site.empty()) return httpError(w, Sprintf("CSRF request denied with Sec-Fetch-Site %q", site), 403);
    if (r.host.empty()) return httpError(w, "CSRF request denied with no Host header", 403);
    std::string origin = r.header.Get("Origin");
    if (origin.empty()) return httpError(w, "CSRF request denied with no Origin header", 403);
    auto u = http::ParseURL(origin);
    if (!u) return httpError(w, Sprintf("CSRF request denied with invalid Origin %q", origin), 403);
    if (u->host.empty()) return httpError(w, "CSRF request denied with no host in the Origin header", 403);
    // originOverride takes the place of the Host header, as is needed when the browser knows the
    // server by another name. The comparison is exact and includes the port, if there is one.
    const std::string& want = originOverride.empty() ? r.host : originOverride;
    if (u->host != want) {
      return httpError(w, Sprintf("CSRF request denied with mismatched Origin %q and Host %q", u->host, want), 403);
    }
    h(w, r);
  };
}

}  // namespace vd::web
