#include "net/vdhttpproxy/vdhttpproxy.h"

#include <cstdlib>

#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/net/addr.h"
#include "platform/net/dial.h"
#include "types/logger/ratelimit.h"

namespace vd::vdhttpproxy {

namespace http = platform::http;
using platform::MutexLock;
using platform::Result;

namespace {

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of user information; a malformed escape stays as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// "host:port" with a loopback host written as localhost; anything else as
// it is.
std::string NormalizeHostname(const std::string& hostport) {
  auto hp = platform::net::SplitHostPort(hostport);
  if (!hp) return hostport;
  std::string host = hp->first;
  if (host == "127.0.0.1" || host == "::1") host = "localhost";
  return platform::net::JoinHostPort(host, hp->second);
}

}  // namespace

std::string RedactedAuth(std::string_view value) {
  if (value.empty()) return {};
  const size_t space = value.find(' ');
  const std::string_view scheme = space == std::string_view::npos ? std::string_view() : value.substr(0, space);
  return platform::Sprintf("%s...(%d total bytes)", scheme.empty() ? std::string() : std::string(scheme) + " ",
                           value.size());
}

Detector::Detector(Options opts)
    : getenv_(opts.getenv ? std::move(opts.getenv) : std::function<std::string(std::string_view)>(Getenv)),
      clock_(opts.clock),
      systemProxy_(std::move(opts.systemProxy)),
      systemAuthHeader_(std::move(opts.systemAuthHeader)),
      logf_(opts.logf ? std::move(opts.logf) : logger::StdLogf()),
      rateLimitedLogf_(opts.rateLimitedLogf ? std::move(opts.rateLimitedLogf) : NewRateLimitedLogf(logf_, clock_)) {}

http::ProxyConfig Detector::configLocked() {
  if (!config_) config_ = http::ProxyConfig::FromLookup(getenv_);
  return *config_;
}

std::shared_ptr<const http::ParsedProxyConfig> Detector::parsedLocked() {
  if (!parsed_) parsed_ = std::make_shared<const http::ParsedProxyConfig>(configLocked());
  return parsed_;
}

Result<std::optional<http::URL>> Detector::ProxyFromEnvironment(const http::Request& req) {
  std::shared_ptr<const http::ParsedProxyConfig> env;
  platform::Time until;
  {
    MutexLock lock(mu_);
    env = parsedLocked();
    until = noProxyUntil_;
  }
  Result<const http::URL*> fromEnv = env->ProxyFor(req.url);
  if (fromEnv && *fromEnv) {
    announce(**fromEnv, req);
    return std::optional<http::URL>(**fromEnv);
  }
  const platform::Error envErr = fromEnv ? platform::Error() : fromEnv.error();
  if (!until.IsZero() && clock_.Now().Before(until)) return std::optional<http::URL>();
  if (systemProxy_) {
    SystemAnswer sys = systemProxy_(req);
    if (sys.backOff) {
      MutexLock lock(mu_);
      noProxyUntil_ = clock_.Now().Add(kBackOff);
    }
    if (!sys.err && sys.proxy) {
      announce(*sys.proxy, req);
      return std::move(sys.proxy);
    }
  }
  if (envErr) return envErr;
  return std::optional<http::URL>();
}

void Detector::announce(const http::URL& proxy, const http::Request& req) {
  std::string text = proxy.String();
  {
    MutexLock lock(loggedMu_);
    if (!logged_.insert(text).second) return;
  }
  // The password of a proxy stays out of the log.
  logf_("vdhttpproxy: using proxy %q for URL: %q", proxy.Redacted(), req.url.String());
}

void Detector::InvalidateCache() {
  MutexLock lock(mu_);
  noProxyUntil_ = platform::Time();
}

Result<std::string> Detector::GetAuthHeader(const http::URL& proxy) const {
  if (std::string fake = getenv_("VD_DEBUG_FAKE_PROXY_AUTH"); !fake.empty()) return fake;
  const size_t colon = proxy.userinfo.find(':');
  const std::string user = Unescape(std::string_view(proxy.userinfo).substr(0, colon));
  if (user.empty()) {
    if (systemAuthHeader_) return systemAuthHeader_(proxy);
    return std::string();
  }
  if (colon == std::string::npos) return std::string();
  const std::string pass = Unescape(std::string_view(proxy.userinfo).substr(colon + 1));
  const std::string creds = user + ":" + pass;
  return "Basic " + platform::encoding::Base64Encode(
                        platform::encoding::kStdEncoding,
                        {reinterpret_cast<const uint8_t*>(creds.data()), creds.size()});
}

void Detector::SetTransportGetProxyConnectHeader(http::Transport& tr) const {
  tr.get_proxy_connect_header = [this](const platform::Context&, const http::URL& proxy,
                                       const std::string&) -> Result<http::Header> {
    http::Header h;
    Result<std::string> v = GetAuthHeader(proxy);
    if (!v) {
      logf_("failed to get proxy Auth header for %v; ignoring: %v", proxy.Redacted(), v.error());
      return h;
    }
    if (!v->empty()) h.Set("Proxy-Authorization", *v);
    return h;
  };
  tr.on_proxy_connect_response = [this](const platform::Context&, const http::URL& proxy,
                                        const http::Request& connect, const http::Response& answer) {
    logf_("vdhttpproxy: CONNECT response from %v for target %q (auth %q): %v", proxy.Redacted(), connect.url.host,
          RedactedAuth(connect.header.Get("Proxy-Authorization")), answer.status);
    return platform::Error();
  };
}

void Detector::SetSelfProxy(const std::vector<std::string>& addrs) {
  MutexLock lock(mu_);
  http::ProxyConfig c = configLocked();
  std::set<std::string> self;
  for (const std::string& a : addrs) self.insert(NormalizeHostname(a));
  if (self.contains(NormalizeHostname(c.http_proxy))) {
    logf_("vdhttpproxy: skipping HTTP_PROXY pointing to self: %q", c.http_proxy);
    c.http_proxy.clear();
  }
  if (self.contains(NormalizeHostname(c.https_proxy))) {
    logf_("vdhttpproxy: skipping HTTPS_PROXY pointing to self: %q", c.https_proxy);
    c.https_proxy.clear();
  }
  config_ = c;
  parsed_.reset();  // rebuilt from the edited settings on next use
}

logger::Logf NewRateLimitedLogf(const logger::Logf& logf, vdtime::DefaultClock clock) {
  return logger::RateLimitedFnWithClock(logf, 10 * platform::Minute, 2, 10, [clock] { return clock.Now(); });
}

Detector& Default() {
  // Never destroyed: the hooks reach it until the process ends.
  static Detector* d = [] {
    Options o;
    o.logf = logger::StdLogf();
    o.rateLimitedLogf = NewRateLimitedLogf(o.logf, vdtime::DefaultClock());
    o.systemProxy = NewSystemProxyFunc(o.logf, o.rateLimitedLogf);
    o.systemAuthHeader = NewSystemAuthFunc();
    return new Detector(std::move(o));
  }();
  return *d;
}

Result<std::optional<http::URL>> ProxyFromEnvironment(const http::Request& req) {
  return Default().ProxyFromEnvironment(req);
}
void InvalidateCache() { Default().InvalidateCache(); }
Result<std::string> GetAuthHeader(const http::URL& proxy) { return Default().GetAuthHeader(proxy); }
void SetTransportGetProxyConnectHeader(http::Transport& tr) { Default().SetTransportGetProxyConnectHeader(tr); }
void SetSelfProxy(const std::vector<std::string>& addrs) { Default().SetSelfProxy(addrs); }

const Metrics& metrics() {
  static const Metrics m{
      .success = clientmetric::NewCounter("winhttp_proxy_success"),
      .detection_failed = clientmetric::NewCounter("winhttp_proxy_err_detection_failed"),
      .invalid_param = clientmetric::NewCounter("winhttp_proxy_err_invalid_param"),
      .download_script = clientmetric::NewCounter("winhttp_proxy_err_download_script"),
      .timeout = clientmetric::NewCounter("winhttp_proxy_err_timeout"),
      .other = clientmetric::NewCounter("winhttp_proxy_err_other"),
  };
  return m;
}

void Register() { (void)metrics(); }

}  // namespace vd::vdhttpproxy
