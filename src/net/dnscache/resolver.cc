/*
 * Turns a host name into addresses. LookupIP answers pinned hosts, IP literals and fresh cache
 * entries itself and sends the rest through sf_, where concurrent callers for one host share a
 * single run of lookupIP. That run asks the primary resolver, then the disk hook, then the
 * fallback, going on only while there is no address, and addIPCache stores the result. mu_ guards
 * just the cache map and is not held during a lookup, so a slow DNS server does not block cache
 * reads.
 */
#include "net/dnscache/resolver.h"

#include <atomic>

#include "envknob/envknob.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::dnscache {

using platform::Errorf;
using platform::MutexLock;

const Error ErrNoFallbackDNS = platform::NewError("no fallback DNS for host");

feature::Hook<std::pair<std::vector<Addr>, bool>(const std::string& host)> HookLookupDNSCache;
feature::Hook<void(const std::string& host, const std::string& label, const std::vector<Addr>& addrs)>
    HookStoreDNSCache;

namespace {

constexpr Duration kDefaultTTL = 10 * platform::Minute;

std::atomic<bool> debug_logging{false};

bool DebugKnob() {
  static const auto knob = envknob::RegisterBool("VD_DEBUG_DNS_CACHE");
  return knob();
}

std::shared_ptr<const std::vector<Addr>> Share(std::vector<Addr> v) {
  return std::make_shared<const std::vector<Addr>>(std::move(v));
}

}  // namespace

const Metrics& metrics() {
  static const Metrics m{
      clientmetric::NewCounter("dnscache_disk_fallback_hit"),
      clientmetric::NewCounter("dnscache_disk_fallback_miss"),
      clientmetric::NewCounter("dnscache_derp_fallback_ok"),
      clientmetric::NewCounter("dnscache_derp_fallback_dial_ok"),
  };
  return m;
}

void Register() {
  (void)DebugKnob();
  (void)metrics();
}

void SetDebugLoggingEnabled(bool on) { debug_logging.store(on); }

bool Resolver::DebugEnabled() { return debug_logging.load() || DebugKnob(); }

std::shared_ptr<Resolver> SharedResolver() {
  // Never destroyed: lookups on tasks may outlive static destruction.
  static const auto* r = new std::shared_ptr<Resolver>([] {
    auto res = std::make_shared<Resolver>();
    res->Forward = platform::net::DefaultResolver();
    return res;
  }());
  return *r;
}

// Fresh means strictly before expires: an entry stored for 10 minutes misses at the 10-minute
// mark. The old entry stays in the map, where lookupIPCacheExpired can still find it.
std::optional<IPRes> Resolver::lookupIPCache(const std::string& host) {
  MutexLock lock(mu_);
  auto it = ipCache_.find(host);
  if (it == ipCache_.end() || !Clock.Now().Before(it->second.expires)) return std::nullopt;
  return it->second.res;
}

std::optional<IPRes> Resolver::lookupIPCacheExpired(const std::string& host) {
  MutexLock lock(mu_);
  auto it = ipCache_.find(host);
  if (it == ipCache_.end()) return std::nullopt;
  return it->second.res;
}

// Sets the zero time instead of erasing, so the next lookup asks again while the old addresses
// stay at hand for UseLastGood.
void Resolver::expireIPCache(const std::string& host) {
  MutexLock lock(mu_);
  if (auto it = ipCache_.find(host); it != ipCache_.end()) it->second.expires = platform::Time();
}

Result<IPRes> Resolver::LookupIP(const Context& ctx, const std::string& host) {
  if (!SingleHostStaticResult.empty()) {
    if (host != SingleHost) {
      return Errorf("dnscache: unexpected hostname %q doesn't match expected %q", host, SingleHost);
    }
    IPRes r;
    for (const Addr& a : SingleHostStaticResult) {
      if (a.Is4() && !r.ip.IsValid()) r.ip = a;
      if (!a.Is4() && a.IsValid() && !r.ip6.IsValid()) r.ip6 = a;
    }
    // With only IPv6 addresses in the list, ip and ip6 end up the same.
    if (!r.ip.IsValid()) r.ip = r.ip6;
    r.allIPs = Share(SingleHostStaticResult);
    dlogf("returning %d static results", SingleHostStaticResult.size());
    return r;
  }
  if (auto lit = platform::net::ParseAddr(host)) {
    const Addr ip = lit->Unmap();
    dlogf("%q is an IP", host);
    return IPRes{ip, Addr(), Share({ip})};
  }
  if (auto cached = lookupIPCache(host)) {
    dlogf("%q = %v (cached)", host, cached->ip);
    return *cached;
  }

  // The work holds the resolver while it runs, also after every caller has
  // gone.
  std::shared_ptr<Resolver> self = weak_from_this().lock();
  // The shared run gets call_ctx, not this caller's ctx, so one caller giving up does not end the
  // lookup for the others.
  platform::Chan<singleflight::Result<IPRes>> ch =
      sf_.DoChanContext(ctx, host, [this, self, host](const Context& call_ctx) -> std::pair<IPRes, Error> {
        Result<IPRes> r = lookupIP(call_ctx, host);
        if (!r) return {IPRes{}, r.error()};
        return {*r, Error()};
      });
  std::optional<singleflight::Result<IPRes>> res;
  platform::Select(platform::OnRecv(ch, [&](std::optional<singleflight::Result<IPRes>> r) { res = std::move(r); }),
                   platform::OnEvent(ctx.Done()));
  if (!res) {
    dlogf("context done while resolving %q: %v", host, ctx.Err());
    return ctx.Err();
  }
  if (!res->Err) return res->Val;
  // Reached only when the lookup itself failed; a caller whose context ended first has already
  // returned. The stale entry is not renewed, so the next call tries DNS again.
  if (UseLastGood) {
    if (auto stale = lookupIPCacheExpired(host)) {
      dlogf("%q using %v after error", host, stale->ip);
      return *stale;
    }
  }
  dlogf("error resolving %q: %v", host, res->Err);
  return res->Err;
}

// An entry of any age shortens the wait, since it can stand in for a failed lookup. The limit
// covers the primary lookup only; the fallback has its own 30 s.
Duration Resolver::lookupTimeoutForHost(const std::string& host) {
  if (UseLastGood) {
    MutexLock lock(mu_);
    if (ipCache_.count(host)) return 3 * platform::Second;
  }
  return 10 * platform::Second;
}

Result<IPRes> Resolver::lookupIP(const Context& ctx, const std::string& host) {
  // Checked again because another run may have filled the cache between the caller's miss and the
  // start of this one.
  if (auto cached = lookupIPCache(host)) {
    dlogf("%q found in cache as %v", host, cached->ip);
    return *cached;
  }
  std::vector<Addr> ips;
  Error err;
  std::string label = "forward";
  {
    auto [tctx, cancel] = platform::WithTimeout(ctx, lookupTimeoutForHost(host));
    std::shared_ptr<platform::net::Resolver> fwd = Forward ? Forward : platform::net::DefaultResolver();
    Result<std::vector<Addr>> r = fwd->LookupIP(tctx, "ip", host);
    cancel();
    if (r) {
      ips = std::move(*r);
    } else {
      err = r.error();
    }
  }
  // No cloud-environment resolver exists on this platform, so the lookup is
  // never repeated through one.
  if (err || ips.empty()) {
    if (auto [lookup, ok] = HookLookupDNSCache.GetOk(); ok) {
      auto [cached, found] = lookup(host);
      if (found) {
        dlogf("resolving %q from disk cache after error", host);
        metrics().disk_fallback_hit->Add(1);
        err = Error();
        ips = std::move(cached);
        label = "disk";
      } else {
        metrics().disk_fallback_miss->Add(1);
      }
    }
  }
  if ((err || ips.empty()) && LookupIPFallback) {
    // Derived from ctx, not from the primary's timeout context, so a primary that used up its time
    // does not shorten the fallback's 30 s.
    auto [fctx, cancel] = platform::WithTimeout(ctx, 30 * platform::Second);
    Result<std::vector<Addr>> fb = LookupIPFallback(fctx, host);
    cancel();
    // ErrNoFallbackDNS, wrapped or not, leaves err and ips as they were. Any other fallback error
    // replaces the earlier one.
    if (fb.ok() || !platform::Is(fb.error(), ErrNoFallbackDNS)) {
      if (err) {
        dlogf("tried fallback resolver for %q due to error", host);
      } else {
        dlogf("tried fallback resolver for %q due to no returned IPs", host);
      }
      if (fb) {
        ips = std::move(*fb);
        err = Error();
        if (!ips.empty()) metrics().derp_fallback_ok->Add(1);
      } else {
        ips.clear();
        err = fb.error();
      }
      label = "fallback";
    }
  }
  if (err) return err;
  if (ips.empty()) return Errorf("no IPs for %q found", host);
  for (Addr& a : ips) a = a.Unmap();
  IPRes res;
  // The first IPv4 and the last IPv6 win. For v6a, v4, v6b: ip is v6a, then v4 takes its place and
  // v6a moves to ip6, then v6b replaces it there. With IPv6 only, ip is the last one and ip6 stays
  // invalid. The Unmap above must come first, so that mapped addresses count as IPv4.
  for (const Addr& a : ips) {
    if (a.Is4()) {
      if (res.ip.Is4()) continue;
      if (res.ip.IsValid()) res.ip6 = res.ip;
      res.ip = a;
    } else if (res.ip.Is4()) {
      res.ip6 = a;
    } else {
      res.ip = a;
    }
  }
  res.allIPs = Share(std::move(ips));
  addIPCache(host, label, res, TTL > Duration(0) ? TTL : kDefaultTTL);
  return res;
}

void Resolver::addIPCache(const std::string& host, std::string_view label, const IPRes& res, Duration d) {
  // Only the primary address decides. A private one also skips the store hook, even when allIPs
  // holds public addresses.
  if (res.ip.IsPrivate()) {  // 10/8, 172.16/12, 192.168/16, fc00::/7
    dlogf("%q resolved to private IP %v; using but not caching", host, res.ip);
    return;
  }
  // An answer that came from the disk hook is not handed back for storing. The store runs before
  // mu_ is taken, so it does not hold up cache readers.
  if (label != "disk") {
    if (auto [store, ok] = HookStoreDNSCache.GetOk(); ok) store(host, std::string(label), *res.allIPs);
  }
  dlogf("%q resolved to IP %v; caching", host, res.ip);
  MutexLock lock(mu_);
  ipCache_[host] = ipCacheEntry{res, Clock.Now().Add(d)};
}

}  // namespace vd::dnscache
