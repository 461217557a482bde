// The caching resolver of the node's own outgoing connections (control,
// relay servers, log service, DNS-over-HTTPS servers): the last good answer
// per host with an expiry, one shared query for concurrent lookups of a
// host, a second lookup function when DNS fails or gives nothing (bootstrap
// DNS through relay servers), and optionally the last answer however old
// when every lookup fails. A resolver can also be pinned to one host with a
// fixed answer.
//
// The exported fields are set before first use and not changed afterwards.
// Make resolvers with std::make_shared: a lookup that every caller gave up
// on finishes on a task of its own and keeps the resolver alive until then.
// LookupIP may be called from any task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feature/feature.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/resolver.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "util/singleflight/singleflight.h"
#include "vdtime/clock.h"

namespace vd::clientmetric {
class Metric;
}

namespace vd::dnscache {

using platform::Context;
using platform::Duration;
using platform::Error;
using platform::Result;
using platform::net::Addr;

// What a fallback lookup answers for a host it does not serve; such an
// answer is ignored.
extern const Error ErrNoFallbackDNS;

using LookupFunc = std::function<Result<std::vector<Addr>>(const Context& ctx, const std::string& host)>;

// One answer: ip is the first IPv4 address when there is one; ip6 an IPv6
// address or invalid; allIPs every address in answer order (shared, never
// changed).
struct IPRes {
  Addr ip;
  Addr ip6;
  std::shared_ptr<const std::vector<Addr>> allIPs;
};

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  // The primary lookup; null: the process's stub resolver.
  std::shared_ptr<platform::net::Resolver> Forward;
  // Tried when the primary lookup failed or gave nothing.
  LookupFunc LookupIPFallback;
  // How long an answer stays fresh; zero or less: 10 minutes.
  Duration TTL;
  // On failure, answer with the last cached addresses however old.
  bool UseLastGood = false;
  // When set, the resolver answers only for SingleHost, with this list.
  std::vector<Addr> SingleHostStaticResult;
  std::string SingleHost;
  // Debug lines; unset: the process's standard logger.
  logger::Logf Logf;
  // Expiry times; tests set a fake clock.
  vdtime::DefaultClock Clock;

  Result<IPRes> LookupIP(const Context& ctx, const std::string& host);

  // For the caching dialer, each under mu for its duration: the entry while
  // fresh; the entry whatever its age; and making the entry stale.
  std::optional<IPRes> lookupIPCache(const std::string& host) EXCLUDES(mu_);
  std::optional<IPRes> lookupIPCacheExpired(const std::string& host) EXCLUDES(mu_);
  void expireIPCache(const std::string& host) EXCLUDES(mu_);

  // "dnscache: " + the line, through Logf, when VD_DEBUG_DNS_CACHE or the
  // debug switch is on.
  template <class... A>
  void dlogf(std::string_view format, const A&... args) const {
    if (!DebugEnabled()) return;
    logger::Logf out = Logf ? Logf : logger::StdLogf();
    out(std::string("dnscache: ").append(format), args...);
  }

 private:
  struct ipCacheEntry {
    IPRes res;
    platform::Time expires;
  };
  static bool DebugEnabled();
  Result<IPRes> lookupIP(const Context& ctx, const std::string& host);
  Duration lookupTimeoutForHost(const std::string& host) EXCLUDES(mu_);
  void addIPCache(const std::string& host, std::string_view label, const IPRes& res, Duration d) EXCLUDES(mu_);

  singleflight::Group<std::string, IPRes> sf_;
  platform::Mutex mu_;
  std::map<std::string, ipCacheEntry> ipCache_ GUARDED_BY(mu_);
};

// The process-wide resolver: the stub resolver that asks the machine's DNS
// servers itself; no fallback, no last-good answers, the 10-minute TTL.
std::shared_ptr<Resolver> SharedResolver();

// Switches the debug lines of every resolver on or off.
void SetDebugLoggingEnabled(bool on);

// Registers VD_DEBUG_DNS_CACHE and the package's client metrics; the
// program's start calls it.
void Register();

// The package's client metrics, created by Register (or on first use).
struct Metrics {
  clientmetric::Metric* disk_fallback_hit;
  clientmetric::Metric* disk_fallback_miss;
  clientmetric::Metric* derp_fallback_ok;
  clientmetric::Metric* derp_fallback_dial_ok;
};
const Metrics& metrics();

// Where a persistent answer cache could plug in; nothing fills them in this
// program. Lookup: the host's addresses and whether they were found. Store:
// host, source label, addresses.
extern feature::Hook<std::pair<std::vector<Addr>, bool>(const std::string& host)> HookLookupDNSCache;
extern feature::Hook<void(const std::string& host, const std::string& label, const std::vector<Addr>& addrs)>
    HookStoreDNSCache;

}  // namespace vd::dnscache
