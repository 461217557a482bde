/*
 * Answers served web requests from the configured handlers. serveWebHandler has getServeHandler
 * turn the request's host, port and service into a web configuration and its path into the closest
 * mount, then replies with a text, a redirect, a file or directory, or a proxy. The lookup results
 * carry a view of the configuration, so they stay usable after the backend's mutex is released.
 * Proxies are not made here: they must already be in the cache under the handler's exact text.
 */
#include "ipn/ipnlocal/serve_http.h"

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/fs/root.h"
#include "platform/http/content.h"
#include "platform/http/fileserver.h"
#include "platform/http/url.h"
#include "platform/log/bug.h"
#include "platform/strings/strings.h"
#include "types/netmap/netmap.h"

namespace vd::ipnlocal {

namespace http = platform::http;
namespace fs = platform::fs;

namespace {

constexpr std::string_view kReadError = "an error occurred reading the file or directory";

// The search resumes after the inserted text, so a value that itself contains from is not expanded
// again and the loop ends. from must not be empty.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The mount point without one trailing '/' ("" for "/").
std::string trimOneSlash(std::string_view mount) {
  if (mount.ends_with("/")) mount.remove_suffix(1);
  return std::string(mount);
}

// The last slash-separated element of a mount point, "/" when it is only
// slashes.
std::string mountBase(std::string_view mount) {
  while (mount.size() > 1 && mount.ends_with("/")) mount.remove_suffix(1);
  // "/docs/a.txt" gives "a.txt" and "/docs/" gives "docs"; an empty mount point gives "/" too.
  if (mount.find_first_not_of('/') == std::string_view::npos) return "/";
  size_t slash = mount.rfind('/');
  return std::string(slash == std::string_view::npos ? mount : mount.substr(slash + 1));
}

// The path of ref resolved against base as a URL reference resolves
// (RFC 3986 merge, then dot segments removed); a trailing slash, "." or ".."
// leaves the result ending in '/'.
std::string resolvePath(std::string_view base, std::string_view ref) {
  if (ref.empty()) return std::string(base);
  std::string merged;
  if (ref.starts_with("/")) {
    merged = ref;
  } else {
    size_t slash = base.rfind('/');
    merged = slash == std::string_view::npos ? "/" : std::string(base.substr(0, slash + 1));
    merged += ref;
  }
  // Noted before CleanPath, which drops the trailing slash: base "/a/b" and ref "c/../d/" merge to
  // "/a/c/../d/" and end as "/a/d/".
  bool dir = merged.ends_with("/") || merged.ends_with("/.") || merged.ends_with("/..") || merged == "." ||
             merged == "..";
  std::string out = fs::CleanPath("/" + merged);
  if (dir && out != "/") out += "/";
  return out;
}

void serveError(http::ResponseWriter& w, std::string_view text, int code) { http::ErrorReply(w, text, code); }

}  // namespace

const platform::ContextKey<serveHTTPContext>& serveHTTPContextKey() {
  static const platform::ContextKey<serveHTTPContext> key("ipnlocal.serveHTTPContextKey");
  return key;
}

const platform::ContextKey<std::vector<veldcfg::PeerCapability>>& appCapsContextKey() {
  static const platform::ContextKey<std::vector<veldcfg::PeerCapability>> key("ipnlocal.appCapsContextKey");
  return key;
}

const serveHTTPContext* serveHTTPContextOf(const http::Request& r) { return r.ctx.Value(serveHTTPContextKey()); }

std::pair<int, std::string> parseRedirectWithCode(std::string_view redirect) {
  if (redirect.size() > 3 && redirect[3] == ':') {
    int code = 0;
    bool digits = true;
    for (char c : redirect.substr(0, 3)) {
      if (c < '0' || c > '9') digits = false;
      code = code * 10 + (c - '0');
    }
    // "404:/x" has the form but not the range, so it becomes a 302 to the whole text. When a
    // character is not a digit, code holds a meaningless number, which the digits test keeps from
    // being used.
    if (digits && code >= 300 && code <= 399) return {code, std::string(redirect.substr(4))};
  }
  return {http::StatusFound, std::string(redirect)};
}

std::string serveHostFromHostHeader(std::string_view host, std::string_view dns_name) {
  std::string_view h = host;
  // "[a::b]:80" gives "a::b". Without brackets a port is cut only at a lone colon: "web:8080"
  // gives "web", while "a::b" has two and stays whole.
  if (h.starts_with("[")) {
    size_t close = h.find(']');
    if (close != std::string_view::npos) h = h.substr(1, close - 1);
  } else if (size_t colon = h.find(':'); colon != std::string_view::npos && h.find(':', colon + 1) == h.npos) {
    h = h.substr(0, colon);
  }
  if (h.ends_with(".")) h.remove_suffix(1);
  std::string out = platform::strings::Lower(h);
  std::string suffix = "." + std::string(dns_name);
  // A short name is completed and a full one left alone: with dns_name "net.example", both "web"
  // and "Web.net.example." give "web.net.example".
  if (!out.ends_with(suffix)) out += suffix;
  return out;
}

std::string serveHostPortKey(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  return out + ":" + std::to_string(port);
}

std::optional<serveMount> findServeMount(const ipn::WebServerConfig& web, std::string_view request_path) {
  auto lookup = [&](const std::string& key) -> std::shared_ptr<const ipn::HTTPHandler> {
    auto it = web.Handlers.find(key);
    if (it == web.Handlers.end() || !it->second) return nullptr;
    return it->second;
  };
  if (auto h = lookup(std::string(request_path))) return serveMount{h, std::string(request_path)};
  std::string p = fs::CleanPath(request_path);
  if (!p.starts_with("/")) return std::nullopt;
  // For "/a/b" the keys tried are "/a/b/", "/a/b", "/a/", "/a", "//" and "/", so the longest mount
  // wins, and the form with a slash beats the plain one at the same level.
  for (;;) {
    std::string with_slash = p + "/";
    if (auto h = lookup(with_slash)) return serveMount{h, with_slash};
    if (auto h = lookup(p)) return serveMount{h, p};
    if (p == "/") return std::nullopt;
    size_t slash = p.rfind('/');
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

void fixLocationHeaderResponseWriter::fix() {
  // Both WriteHeader and Write come here, as a body written first sends the head too. Without the
  // flag a second call would put the mount point in front of an already fixed Location.
  if (fixOnce) return;
  fixOnce = true;
  http::Header& h = ResponseWriter_.Header();
  if (!h.Has("Location")) return;
  const std::string loc = h.Get("Location");
  auto u = http::ParseURL(loc);
  // A relative path resolves against the request path: mount "/docs/", request "/docs/sub" and
  // Location "sub/" give "/docs/sub/".
  if (u.ok() && u->scheme.empty() && u->host.empty() && !loc.starts_with("/") && reqPath.starts_with(mountPoint)) {
    http::URL resolved;
    resolved.path = resolvePath(reqPath, u->path);
    std::string escaped = resolved.EscapedPath();
    // Exactly one leading slash is kept, since a client would read "//x" as a host name, not a
    // path.
    size_t first = escaped.find_first_not_of('/');
    std::string out = "/" + (first == std::string::npos ? std::string() : escaped.substr(first));
    if (!u->raw_query.empty()) out += "?" + u->raw_query;
    h.Set("Location", out);
    return;
  }
  h.Set("Location", mountPoint + loc);
}

void fixLocationHeaderResponseWriter::WriteHeader(int status) {
  fix();
  ResponseWriter_.WriteHeader(status);
}

platform::io::IoResult fixLocationHeaderResponseWriter::Write(std::span<const uint8_t> data) {
  fix();
  return ResponseWriter_.Write(data);
}

void serveFileOrDirectory(http::ResponseWriter& w, http::Request& r, const std::string& path,
                          const std::string& mount_point, const logger::Logf& logf) {
  // A missing path is a plain 404 and is not logged; for other failures the path and error go to
  // the log and the client gets only the fixed text.
  auto statFailed = [&](const platform::Error& err) {
    if (fs::IsNotExist(err)) return http::NotFound(w, r);
    logf("error calling stat on %s: %v", path, err);
    serveError(w, kReadError, http::StatusInternalServerError);
  };
  // Stat, open and the directory root below all go through this one opened parent, so they look up
  // the name in the same directory.
  auto parent = fs::OpenParentRoot(path);
  if (!parent.ok()) return statFailed(parent.error());
  auto info = parent->root->Stat(parent->name);
  if (!info.ok()) return statFailed(info.error());

  if (info->IsRegular()) {
    // findServeMount also matches parents, so a file mounted at "/a.txt" is found for "/a.txt/x";
    // a file has nothing below it, hence the exact test.
    if (r.url.path != mount_point) return http::NotFound(w, r);
    auto f = parent->root->OpenFile(parent->name);
    if (!f.ok()) {
      logf("error opening %s: %v", path, f.error());
      return serveError(w, kReadError, http::StatusInternalServerError);
    }
    // The length and time come from the file that was opened, so a name
    // replaced between the two steps cannot make the answer disagree with
    // its body (or make a pipe look like a file).
    auto opened = (*f)->Stat();
    if (!opened.ok() || !opened->IsRegular()) {
      logf("error opening %s: %v", path, opened.ok() ? platform::NewError("not a regular file") : opened.error());
      return serveError(w, kReadError, http::StatusInternalServerError);
    }
    http::ServeContent(w, r, mountBase(mount_point), opened->mod_time, **f, opened->size);
    return;
  }
  if (info->IsDir()) {
    const std::string& req_path = r.url.path;
    // "/docs" matches the mount "/docs/". The redirect adds the slash, as relative links in a
    // directory page would otherwise resolve against its parent.
    if (req_path.size() < mount_point.size() && req_path + "/" == mount_point) {
      return http::Redirect(w, r, mount_point, http::StatusFound);
    }
    auto sub = parent->root->OpenRoot(parent->name);
    if (!sub.ok()) {
      logf("error opening %s: %v", path, sub.error());
      return serveError(w, kReadError, http::StatusInternalServerError);
    }
    confinedDir dir(std::move(*sub));
    fixLocationHeaderResponseWriter fw(w, mount_point, req_path);
    // "/docs/" becomes "/docs", so stripping it from "/docs/a" leaves "/a" with its leading slash.
    // The callback below holds dir by reference and must therefore run before this function
    // returns.
    std::string prefix = mount_point == "/" ? "" : trimOneSlash(mount_point);
    if (prefix.empty()) return http::ServeFiles(fw, r, dir);
    http::StripPrefixAndServe(fw, r, prefix,
                              [&dir](http::ResponseWriter& w2, http::Request& r2) { http::ServeFiles(w2, r2, dir); });
    return;
  }
  serveError(w, "not a file or directory", http::StatusInternalServerError);
}

// The caller gets its own reference, so the proxy object outlives its removal by RemoveExcept
// while a request still uses it.
std::shared_ptr<serveProxy> serveProxyCache::Load(const std::string& backend) const {
  platform::MutexLock lock(mu_);
  auto it = m_.find(backend);
  return it == m_.end() ? nullptr : it->second;
}

void serveProxyCache::Store(const std::string& backend, std::shared_ptr<serveProxy> p) {
  platform::MutexLock lock(mu_);
  m_[backend] = std::move(p);
}

std::vector<std::pair<std::string, std::shared_ptr<serveProxy>>> serveProxyCache::RemoveExcept(
    const std::set<std::string>& keep) {
  std::vector<std::pair<std::string, std::shared_ptr<serveProxy>>> out;
  platform::MutexLock lock(mu_);
  for (auto it = m_.begin(); it != m_.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    out.emplace_back(it->first, std::move(it->second));
    it = m_.erase(it);
  }
  return out;
}

std::vector<std::string> serveProxyCache::Keys() const {
  platform::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : m_) out.push_back(k);
  return out;
}

std::shared_ptr<serveProxyCache> newServeProxyCache() { return std::make_shared<serveProxyCache>(); }

serveWebLookup LocalBackend::webServerConfig(std::string_view host, const veldcfg::ServiceName& svc, uint16_t port) {
  backendLock lock(mu);
  serveWebLookup out;
  if (!serveConfig.valid()) return out;
  // web points into this configuration, so callers must hold keep for as long as they use web.
  out.keep = serveConfig;
  const ipn::ServeConfig& sc = *serveConfig.get();
  if (!svc.IsEmpty()) {
    std::string_view name = svc.String();
    // The host argument is not used for a service: "svc:db" with the suffix "net.example" and port
    // 443 looks up "db.net.example:443".
    std::string label = name.starts_with("svc:") ? std::string(name.substr(4)) : std::string();
    std::string suffix;
    if (auto nm = currentNode()->NetMap()) suffix = nm->VeldDNSSuffix();
    out.web = sc.FindServiceWeb(svc, serveHostPortKey(label + "." + suffix, port));
    return out;
  }
  out.web = sc.FindWeb(serveHostPortKey(host, port));
  return out;
}

serveHandlerLookup LocalBackend::getServeHandler(const http::Request& r) {
  serveHandlerLookup out;
  const serveHTTPContext* sctx = serveHTTPContextOf(r);
  if (!sctx) {
    // Every serve listener puts one on its requests.
    platform::log::Bug(logf, "ipnlocal.serve.noContext", "localbackend: no serveHTTPContext in request");
    return out;
  }
  std::string host;
  // Over TLS the name from the handshake decides and the Host header is ignored. It is only
  // lower-cased, so a short name is not completed as it is for plain HTTP.
  if (sctx->TLS) {
    host = platform::strings::Lower(sctx->TLSServerName);
  } else {
    host = serveHostFromHostHeader(r.host, CurrentProfile().get()->NetworkProfile.VeldDNSName);
  }
  serveWebLookup web = webServerConfig(host, sctx->ForVIPService, sctx->DestPort);
  if (!web.web) return out;
  auto mount = findServeMount(*web.web, r.url.path);
  if (!mount) return out;
  out.handler = std::move(mount->handler);
  out.mount_point = std::move(mount->mount_point);
  out.keep = std::move(web.keep);
  return out;
}

void LocalBackend::serveWebHandler(http::ResponseWriter& w, http::Request& r) {
  serveHandlerLookup found = getServeHandler(r);
  if (!found.handler) return http::NotFound(w, r);
  const ipn::HTTPHandler& h = *found.handler;
  // The first field set decides, in the order Text, Redirect, Path, Proxy; a later one is ignored.
  if (!h.Text.empty()) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(h.Text);
    return;
  }
  if (!h.Redirect.empty()) {
    // The code is split off before the placeholders are filled in, so request text cannot change
    // it: "308:/new${REQUEST_URI}" for "/x?y=1" redirects with 308 to "/new/x?y=1".
    auto [code, target] = parseRedirectWithCode(h.Redirect);
    replaceAll(target, "${HOST}", r.host);
    replaceAll(target, "${REQUEST_URI}", r.request_uri);
    return http::Redirect(w, r, target, code);
  }
  if (!h.Path.empty()) return serveFileOrDirectory(w, r, h.Path, found.mount_point, logf);
  if (h.Proxy.empty()) return serveError(w, "empty handler", http::StatusInternalServerError);

  std::shared_ptr<serveProxy> p = serveProxyHandlers->Load(h.Proxy);
  if (!p) return serveError(w, "unknown proxy destination", http::StatusInternalServerError);
  // The proxied request carries the handler's accepted capabilities; the
  // context is put back once the proxy is done, as the request goes on
  // being the server's.
  platform::Context saved = r.ctx;
  std::vector<veldcfg::PeerCapability> caps(h.AcceptAppCaps.begin(), h.AcceptAppCaps.end());
  r.ctx = platform::WithValue(r.ctx, appCapsContextKey(), std::move(caps));
  // A mount of "/api/" hands "/api/v1" to the proxy as "/v1". With the mount "/" nothing is left
  // to strip.
  std::string prefix = r.url.path == "/" ? "" : trimOneSlash(found.mount_point);
  if (prefix.empty()) {
    p->ServeHTTP(w, r);
  } else {
    http::StripPrefixAndServe(w, r, prefix, [&p](http::ResponseWriter& w2, http::Request& r2) { p->ServeHTTP(w2, r2); });
  }
  r.ctx = std::move(saved);
}

}  // namespace vd::ipnlocal
