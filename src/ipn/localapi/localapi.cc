/*
 * Answers a node's HTTP control requests by running checks and then looking up a route function in
 * one process-wide map. ServeHTTP drives this: backend, browser headers and host are checked
 * first, then the reply headers are set, the password is compared, and handlerForPath picks the
 * function that writes the reply. Register, Registered and handlerForPath each make sure the core
 * routes are loaded before they touch the map. No lock guards the map, so additions belong before
 * the first request. Error, WriteErrorJSON, ParseBool and Form are helpers for replies and request
 * values.
 */
#include "ipn/localapi/localapi.h"

#include <mutex>

#include <cstdlib>
#include <map>
#include <vector>

#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/routes.h"
#include "platform/http/body.h"
#include "platform/net/addr.h"
#include "platform/net/dial.h"
#include "platform/strings/strings.h"
#include "util/clientmetric/clientmetric.h"
#include "veldcfg/ids.h"
#include "version/version.h"

namespace vd::localapi {

namespace {

using RouteTable = std::map<std::string, LocalAPIHandler, std::less<>>;

// Built on first call, so a registration made during static initialisation of another source file
// still finds a constructed map.
RouteTable& table() {
  static RouteTable t;
  return t;
}

constexpr std::string_view kPrefix = "/localapi/v0/";

// The requests refused for their origin, host or credentials.
clientmetric::Metric* const metricInvalidRequests = clientmetric::NewCounter("localapi_invalid_requests");

// Whether a browser says the request comes from a page of another site,
// as it does for an image or a link, which carry neither Origin nor
// (with a no-referrer policy) Referer.
bool crossSite(const http::Request& r) {
  const std::vector<std::string>* sites = r.header.Values("Sec-Fetch-Site");
  if (sites == nullptr) return false;
  for (const std::string& site : *sites) {
    // Trimming and lowering make " Cross-Site" count too; same-origin, same-site and none pass.
    if (platform::strings::Lower(platform::strings::TrimSpace(site)) == "cross-site") return true;
  }
  return false;
}

// A JSON error reply.
struct errorJSON {
  std::string error;
  VD_JSON_RECORD(errorJSON, (error))
};

constexpr std::string_view kCSP =
    "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; script-src-attr 'none'";

// Standard base64 with '=' fill; false on anything else.
bool decodeBase64(std::string_view in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Input without its fill is refused: "QQ" fails here, while "QQ==" decodes to "A".
  if (in.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; j++) {
      char c = in[i + j];
      // Fill is accepted only in the last two places of the final group. Its zero value keeps the
      // shifts below valid, and pad later drops the bytes it stands for.
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        v[j] = 0;
        pad++;
        continue;
      }
      // Once a '=' was seen, an ordinary character after it is an error, so "QQ=A" fails.
      if (pad > 0 || (v[j] = val(c)) < 0) return false;
    }
    // Four 6-bit values make 24 bits: "TWFu" gives 19, 22, 5, 46, which is 0x4D616E, the bytes
    // "Man".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return true;
}

// The password of "Authorization: Basic base64(user:password)"; nullopt
// when there are no such credentials.
std::optional<std::string> basicAuthPassword(const http::Request& r) {
  std::string auth = r.header.Get("Authorization");
  constexpr std::string_view kBasic = "Basic ";
  // The scheme name matches in any letter case. The length test comes first, so the substr calls
  // stay in range.
  if (auth.size() < kBasic.size() || !platform::strings::EqualFold(std::string_view(auth).substr(0, 6), kBasic)) {
    return std::nullopt;
  }
  std::string decoded;
  if (!decodeBase64(std::string_view(auth).substr(kBasic.size()), decoded)) return std::nullopt;
  // Splits at the first colon, so a password may itself contain colons: "u:a:b" yields "a:b". The
  // user name is ignored.
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded.substr(colon + 1);
}

// Equal in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are collected with no early exit, so the time does not show where the first
  // mismatch lies. The length test above keeps b[i] in range.
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void serveLocalAPIRoot(Handler&, http::ResponseWriter& w, http::Request&) { (void)w.Write("veldrosind\n"); }

const LocalAPIHandler& rootRoute() {
  // Static because Route holds a pointer to the function, which must outlive the lookup.
  static const LocalAPIHandler fn = serveLocalAPIRoot;
  return fn;
}

void registerCoreRoutesOnce() {
  static std::once_flag once;
  // registerCoreRoutes must add its routes through addRoute. Register would enter this call_once
  // again on the same flag and deadlock.
  std::call_once(once, registerCoreRoutes);
}

}  // namespace

clientmetric::Metric* const metricDebugMetricRequests = clientmetric::NewCounter("localapi_debugmetric_requests");
clientmetric::Metric* const metricUserMetricRequests = clientmetric::NewCounter("localapi_usermetric_requests");
clientmetric::Metric* const metricBugReportRequests = clientmetric::NewCounter("localapi_bugreport_requests");

void addRoute(std::string name, LocalAPIHandler fn) {
  // On a duplicate, emplace keeps the old entry and returns an iterator to it. The message takes
  // the name from there, since the argument has been moved from.
  auto [it, added] = table().emplace(std::move(name), std::move(fn));
  if (!added) platform::Fatal("duplicate LocalAPI handler registration: " + it->first);
}

void Register(std::string name, LocalAPIHandler fn) {
  // Loading the core routes first means a clash with a core name is caught at the newcomer's
  // registration.
  registerCoreRoutesOnce();
  addRoute(std::move(name), std::move(fn));
}

bool Registered(std::string_view name) {
  registerCoreRoutesOnce();
  return table().find(name) != table().end();
}

std::optional<Route> handlerForPath(std::string_view path) {
  registerCoreRoutesOnce();
  if (path == "/") return Route{&rootRoute(), "/"};
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view name = path.substr(kPrefix.size());
  if (name.empty()) return std::nullopt;
  const RouteTable& t = table();
  auto it = t.find(name);
  if (it == t.end()) {
    // With no exact match, only the part up to and including the first slash is tried:
    // "profiles/current" finds "profiles/", but "prefs/more" looks for "prefs/" and fails.
    size_t slash = name.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    it = t.find(name.substr(0, slash + 1));
    if (it == t.end()) return std::nullopt;
  }
  // Map entries keep their address when others are inserted, so the pointer stays valid. The label
  // uses the registered name, so the rest of a prefix path stays out of the log.
  return Route{&it->second, std::string(kPrefix) + it->first};
}

bool Handler::validHost(std::string_view host) const {
  if (host.empty() || host == kLocalAPIHost) return true;
  // Loopback names and addresses are accepted only when a password is also demanded.
  if (RequiredPassword.empty()) return false;
  auto hp = platform::net::SplitHostPort(host);
  if (!hp.ok()) return false;
  if (hp->first == "localhost") return true;
  auto ip = platform::net::ParseAddr(hp->first);
  return ip.ok() && ip->IsLoopback();
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (b == nullptr) {
    Error(w, "server has no local backend", http::StatusInternalServerError);
    return;
  }
  // Runs before the reply headers are set, so a refused caller gets neither the version nor a hint
  // that a password exists.
  if (!r.header.Get("Referer").empty() || !r.header.Get("Origin").empty() || crossSite(r) || !validHost(r.host)) {
    metricInvalidRequests->Add(1);
    Error(w, "invalid localapi request", http::StatusForbidden);
    return;
  }
  // Set before the password check so that the 401 and 403 replies below carry them too.
  http::Header& hdr = w.Header();
  hdr.Set("Veldrosin-Version", version::Long());
  hdr.Set("Veldrosin-Cap", std::to_string(veldcfg::kCurrentCapabilityVersion));
  hdr.Set("Content-Security-Policy", std::string(kCSP));
  hdr.Set("X-Frame-Options", "DENY");
  hdr.Set("X-Content-Type-Options", "nosniff");
  if (!RequiredPassword.empty()) {
    std::optional<std::string> pass = basicAuthPassword(r);
    if (!pass) {
      metricInvalidRequests->Add(1);
      Error(w, "auth required", http::StatusUnauthorized);
      return;
    }
    if (!constantTimeEqual(*pass, RequiredPassword)) {
      metricInvalidRequests->Add(1);
      Error(w, "bad password", http::StatusForbidden);
      return;
    }
  }
  // The lock watchdog watches every request from here to its end; the
  // handler takes the backend's lock only inside the bracket.
  const ipnlocal::deadlockCheckScope watchdog(b->CheckDeadlocks());
  std::optional<Route> route = handlerForPath(r.url.path);
  if (!route) {
    Error(w, "404 page not found", http::StatusNotFound);
    return;
  }
  // An unknown path has already returned, so only requests that reach a route are logged.
  if (r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS" && logf) {
    logf("localapi: [%s] %s", r.method, route->label);
  }
  (*route->fn)(*this, w, r);
}

void Error(http::ResponseWriter& w, std::string_view text, int code) { http::ErrorReply(w, text, code); }

void WriteErrorJSON(http::ResponseWriter& w, const platform::Error& err) {
  w.Header().Set("Content-Type", "application/json");
  // The content type must be set before this call, which fixes the headers of the reply.
  w.WriteHeader(http::StatusInternalServerError);
  std::string out = platform::json::Marshal(errorJSON{err ? err.Message() : "unexpected nil error"});
  out += '\n';
  (void)w.Write(out);  // the caller may have left; nothing more to do
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

http::Values Form(http::Request& r) {
  http::Values form;
  bool has_body_method = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  // A prefix match, so a parameter such as "; charset=utf-8" is allowed.
  if (has_body_method && std::string_view(r.header.Get("Content-Type")).starts_with("application/x-www-form-urlencoded")) {
    constexpr size_t kMaxForm = 10 << 20;
    auto text = http::ReadAll(*r.body, kMaxForm);
    // A form that cannot be read or parsed counts as absent; the query
    // values still apply. ParseQuery keeps the pairs before a bad escape.
    if (text.ok()) {
      auto vals = http::ParseQuery(*text);
      if (vals.ok()) form = std::move(*vals);
    }
  }
  auto query = http::ParseQuery(r.url.raw_query);
  if (query.ok()) {
    // Add appends to a name's values instead of replacing them, which keeps a body value ahead of
    // a query value.
    for (const auto& [k, v] : query->Pairs()) form.Add(k, v);
  }
  return form;
}

}  // namespace vd::localapi
