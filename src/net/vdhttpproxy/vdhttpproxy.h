// Which HTTP proxy serves an outgoing request of the node: first the
// conventional environment variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY,
// read once), then the system's automatic discovery, which may be slow, is
// cached and backs off for 10 s after it fails. Also the proxy
// authorisation: Basic from the proxy URL's user information, else the
// system's integrated authorisation, sent on CONNECT requests.
//
// A Detector holds all of it; the process has one (Default) whose functions
// the "useproxy" feature puts into the feature hooks, through which the
// rest of the node reaches them. On Windows the system lookup is WinHTTP
// (winhttp.h) and the system authorisation Negotiate (negotiate.h); on
// other platforms there is neither, and only the environment counts.
//
// Every method is thread-safe. The detector's two locks are never held
// together, nor across a system lookup.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "types/logger/logger.h"
#include "util/clientmetric/clientmetric.h"
#include "vdtime/clock.h"

namespace vd::vdhttpproxy {

// What the system's discovery found for a request.
struct SystemAnswer {
  std::optional<platform::http::URL> proxy;
  platform::Error err;
  // Ask the system nothing more for kBackOff (its discovery failed).
  bool backOff = false;
};
using SystemProxyFunc = std::function<SystemAnswer(const platform::http::Request& req)>;
// The system's Proxy-Authorization value for a proxy; empty for none.
using SystemAuthFunc = std::function<platform::Result<std::string>(const platform::http::URL& proxy)>;

inline constexpr platform::Duration kBackOff = 10 * platform::Second;

struct Options {
  // Reads an environment variable; unset: the process environment.
  std::function<std::string(std::string_view name)> getenv;
  // Unset: the real clock.
  std::shared_ptr<const vdtime::Clock> clock;
  // The system's lookup and authorisation; unset: none.
  SystemProxyFunc systemProxy;
  SystemAuthFunc systemAuthHeader;
  // Unset: the process's standard log.
  logger::Logf logf;
  // The lines that could come with every request; unset:
  // NewRateLimitedLogf of logf and the clock.
  logger::Logf rateLimitedLogf;
};

// Per format a burst of 2 lines, then one per 10 minutes of clock, at most
// 10 formats tracked.
logger::Logf NewRateLimitedLogf(const logger::Logf& logf, vdtime::DefaultClock clock);

class Detector {
 public:
  explicit Detector(Options opts);
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // The proxy for req, or none for a direct connection. The environment's
  // proxy wins; while backing off the system is not asked; a system lookup
  // that fails leaves the environment's error (usually none). A proxy is
  // announced in the log the first time it is used.
  platform::Result<std::optional<platform::http::URL>> ProxyFromEnvironment(const platform::http::Request& req)
      EXCLUDES(mu_, loggedMu_);
  // Ends a back-off; the cached system proxy and the environment stay.
  void InvalidateCache() EXCLUDES(mu_);
  // VD_DEBUG_FAKE_PROXY_AUTH (read each time) when set; Basic for a proxy URL
  // with a user name and a password; empty for a user name without one;
  // the system's authorisation without a user name (empty without one).
  platform::Result<std::string> GetAuthHeader(const platform::http::URL& proxy) const;
  // Makes tr send GetAuthHeader's value on each CONNECT (a failure is
  // logged, and nothing sent) and log each CONNECT's answer.
  void SetTransportGetProxyConnectHeader(platform::http::Transport& tr) const;
  // Drops environment proxies that are these listeners of the process's own
  // ("host:port"; 127.0.0.1 and ::1 count as localhost).
  void SetSelfProxy(const std::vector<std::string>& addrs) EXCLUDES(mu_);

  // The lines that could come with every request go through this: per
  // format a burst of 2, then one per 10 minutes, at most 10 formats.
  const logger::Logf& RateLimitedLogf() const { return rateLimitedLogf_; }

 private:
  platform::http::ProxyConfig configLocked() REQUIRES(mu_);
  std::shared_ptr<const platform::http::ParsedProxyConfig> parsedLocked() REQUIRES(mu_);
  void announce(const platform::http::URL& proxy, const platform::http::Request& req) EXCLUDES(loggedMu_);

  const std::function<std::string(std::string_view)> getenv_;
  const vdtime::DefaultClock clock_;
  const SystemProxyFunc systemProxy_;
  const SystemAuthFunc systemAuthHeader_;
  const logger::Logf logf_;
  const logger::Logf rateLimitedLogf_;

  platform::Mutex mu_;
  std::optional<platform::http::ProxyConfig> config_ GUARDED_BY(mu_);
  std::shared_ptr<const platform::http::ParsedProxyConfig> parsed_ GUARDED_BY(mu_);
  platform::Time noProxyUntil_ GUARDED_BY(mu_);

  platform::Mutex loggedMu_;
  std::set<std::string> logged_ GUARDED_BY(loggedMu_);
};

// The process's detector: the environment, the real clock, the platform's
// system lookup and authorisation (none on this platform).
Detector& Default();

// Default()'s methods, as the "useproxy" feature installs them.
platform::Result<std::optional<platform::http::URL>> ProxyFromEnvironment(const platform::http::Request& req);
void InvalidateCache();
platform::Result<std::string> GetAuthHeader(const platform::http::URL& proxy);
void SetTransportGetProxyConnectHeader(platform::http::Transport& tr);
void SetSelfProxy(const std::vector<std::string>& addrs);

// The platform's system lookup and authorisation (sys_<platform>.cc); empty
// where the platform has none.
SystemProxyFunc NewSystemProxyFunc(const logger::Logf& logf, const logger::Logf& rateLimitedLogf);
SystemAuthFunc NewSystemAuthFunc();

// The client metrics of the system lookup.
struct Metrics {
  clientmetric::Metric* success;
  clientmetric::Metric* detection_failed;
  clientmetric::Metric* invalid_param;
  clientmetric::Metric* download_script;
  clientmetric::Metric* timeout;
  clientmetric::Metric* other;
};
const Metrics& metrics();

// The value of a CONNECT's Proxy-Authorization as the log shows it: its
// scheme and its length, never the credentials.
std::string RedactedAuth(std::string_view value);

// Registers the client metrics; the program's start calls it.
void Register();

}  // namespace vd::vdhttpproxy
