/*
 * Turns the configured domains and routes, and the DNS answers the node sees, into route changes.
 * Configuration updates run on queue_, routes first and then domains; an answer is parsed on the
 * caller's thread, matched against the domains under mu_, and its new addresses are queued for
 * advertisement. Address lists must stay sorted, because lookups bisect them. Methods ending in
 * Locked expect mu_ to be held, while the advertiser is called without it.
 */
#include "appc/appconnector.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "platform/dnsmessage/parser.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"
#include "util/clientmetric/clientmetric.h"
#include "util/dnsname/dnsname.h"

namespace vd::appc {

namespace {

namespace dm = platform::dnsmessage;
namespace json = platform::json;

constexpr platform::Duration kMinute = platform::Minute;
constexpr platform::Duration kDay = 24 * platform::Hour;

// The counters of finished minutes: publications per minute and routes at
// the time, each in the first bucket not below it.
constexpr std::array<int64_t, 8> kRateBuckets = {1, 2, 3, 4, 5, 10, 100, 1000};
constexpr std::array<int64_t, 9> kRouteBuckets = {1, 2, 3, 4, 5, 10, 100, 1000, 10000};

// A value is counted in a single bucket, so the counters do not accumulate upwards. Add must be
// given the same limits the counters were named from.
template <size_t N>
struct bucketCounters {
  std::array<clientmetric::Metric*, N> buckets;
  clientmetric::Metric* over;

  bucketCounters(std::string_view prefix, const std::array<int64_t, N>& limits) {
    for (size_t i = 0; i < N; ++i) buckets[i] = clientmetric::NewCounter(platform::Sprintf("%s%d", prefix, limits[i]));
    over = clientmetric::NewCounter(std::string(prefix) + "over");
  }
  // With kRateBuckets, 7 passes 1 to 5 and lands in bucket 10, 0 lands in bucket 1, and 1001 goes
  // to over.
  void Add(int64_t v, const std::array<int64_t, N>& limits) const {
    for (size_t i = 0; i < N; ++i) {
      if (v <= limits[i]) return buckets[i]->Add(1);
    }
    over->Add(1);
  }
};

// Made at the first report of a finished minute.
const bucketCounters<kRateBuckets.size()>& rateCounters() {
  static const bucketCounters<kRateBuckets.size()> c("appc_store_routes_rate_", kRateBuckets);
  return c;
}
const bucketCounters<kRouteBuckets.size()>& routeCounters() {
  static const bucketCounters<kRouteBuckets.size()> c("appc_store_routes_n_routes_", kRouteBuckets);
  return c;
}

Prefix hostPrefix(const Addr& a) { return platform::net::PrefixFrom(a, a.BitLen()); }

// Keeps v sorted (IPv4 before IPv6, then by value) without duplicates;
// whether a was added.
bool insertSorted(std::vector<Addr>& v, const Addr& a) {
  auto it = std::lower_bound(v.begin(), v.end(), a);
  if (it != v.end() && *it == a) return false;
  v.insert(it, a);
  return true;
}

// An owner or target name as a domain: lower case, one trailing dot off.
std::string domainOf(std::string_view name) {
  std::string d = platform::strings::Lower(name);
  // The root name "." becomes empty here, which ObserveDNSResponse takes as a record to skip.
  if (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

std::string prefixesText(const std::vector<Prefix>& ps) {
  std::string s = "[";
  for (size_t i = 0; i < ps.size(); ++i) s += (i ? " " : "") + ps[i].String();
  return s + "]";
}

}  // namespace

// The members are initialised in the order the class declares them, so now_ is ready when start_
// calls it and start_ when periodStart_ copies it.
rateLogger::rateLogger(platform::Duration interval, std::function<platform::Time()> now, Callback cb)
    : interval_(interval), now_(std::move(now)), callback_(std::move(cb)), start_(now_()), periodStart_(start_) {}

// No timer runs: a finished period is reported by the first update after its end, with the routes
// at that moment, and that update is counted in the new period.
void rateLogger::update(int64_t num_routes) {
  const platform::Time now = now_();
  // An update exactly at the end still belongs to the old period; with a minute, 60 s counts there
  // and 61 s starts a new one.
  if (now.After(periodStart_.Add(interval_))) {
    if (periodCount_ != 0) callback_(periodCount_, periodStart_, num_routes);
    periodCount_ = 0;
    // The start of the current interval counted from start_, in whole
    // milliseconds.
    const int64_t now_ms = now.UnixMilli();
    // Periods stay on the grid laid from start_, however late the update comes: with one-minute
    // periods and an update at 181 s, into is 1000 ms and the new period starts at 180 s.
    // interval_ must be at least one millisecond, or the divisor is 0.
    const int64_t into = (now_ms - start_.UnixMilli()) % (interval_.Nanoseconds() / 1000000);
    periodStart_ = platform::Time::FromUnixNano((now_ms - into) * 1000000);
  }
  ++periodCount_;
}

std::shared_ptr<AppConnector> AppConnector::NewAppConnector(Config c) {
  if (!c.Logf) platform::Fatal("missing logger");
  if (!c.EventBus) platform::Fatal("missing event bus");
  return std::make_shared<AppConnector>(PassKey{}, std::move(c));
}

AppConnector::AppConnector(PassKey, Config c)
    : logf_(logger::WithPrefix(c.Logf, "appc: ")),
      routeAdvertiser_(std::move(c.Advertiser)),
      hasStoredRoutes_(c.HasStoredRoutes),
      writeRateMinute_(
          kMinute, [clock = c.Clock] { return clock.Now(); },
          [logf = logf_](int64_t count, platform::Time start, int64_t routes) {
            // Runs inside storeRoutesLocked with mu_ held, so it must not call a method that locks
            // mu_.
            logf("routeInfo write rate: %d in minute starting at %v (%d routes)", count, start, routes);
            rateCounters().Add(count, kRateBuckets);
            routeCounters().Add(routes, kRouteBuckets);
          }),
      writeRateDay_(
          kDay, [clock = c.Clock] { return clock.Now(); },
          [logf = logf_](int64_t count, platform::Time start, int64_t routes) {
            logf("routeInfo write rate: %d in 24 hours starting at %v (%d routes)", count, start, routes);
          }) {
  pubClient_ = c.EventBus->Client("appc.AppConnector");
  updatePub_ = eventbus::Publish<appctype::RouteUpdate>(*pubClient_);
  storePub_ = eventbus::Publish<appctype::RouteInfo>(*pubClient_);
  if (c.RouteInfo) {
    platform::MutexLock lock(mu_);
    for (auto& [domain, addrs] : c.RouteInfo->Domains) domains_[domain] = addrs.vec();
    controlRoutes_ = c.RouteInfo->Control.vec();
    // A vector cannot tell a null list from an empty one, so a flag keeps the difference and
    // storeRoutesLocked leaves a null list unset.
    controlRoutesNil_ = c.RouteInfo->Control.IsNil();
    wildcards_ = c.RouteInfo->Wildcards.vec();
    wildcardsNil_ = c.RouteInfo->Wildcards.IsNil();
  }
}

AppConnector::~AppConnector() { Close(); }

void AppConnector::Close() {
  platform::MutexLock lock(mu_);
  // Shutdown must not wait for the function in progress, which may itself need the mu_ held here.
  // The destructor calls Close again after an explicit one, so both steps must bear repeating.
  queue_.Shutdown();
  pubClient_->Close();
}

void AppConnector::UpdateDomainsAndRoutes(std::vector<std::string> domains, std::vector<Prefix> routes) {
  // The arguments are moved in because the function runs after the caller has returned. Advertiser
  // calls that the two steps queue run behind this function, not within it.
  queue_.Add([this, domains = std::move(domains), routes = std::move(routes)] {
    updateRoutes(routes);
    updateDomains(domains);
  });
}

void AppConnector::updateRoutes(const std::vector<Prefix>& routes) {
  platform::MutexLock lock(mu_);
  // The comparison heeds order, so the same prefixes reordered count as a change. An empty list on
  // a fresh connector returns here, leaving controlRoutesNil_ true.
  if (routes == controlRoutes_) return;
  std::vector<Prefix> to_remove;
  if (hasStoredRoutes_) {
    for (const Prefix& old : controlRoutes_) {
      if (std::find(routes.begin(), routes.end(), old) == routes.end()) to_remove.push_back(old);
    }
  }
  // A learned address that a new route covers needs no host route of its
  // own any more; it stays recorded under its domain.
  std::unordered_set<Prefix> covered;
  for (const auto& [_, addrs] : domains_) {
    for (const Addr& a : addrs) {
      const Prefix host = hostPrefix(a);
      for (const Prefix& r : routes) {
        if (r.Contains(a) && host != r && covered.insert(host).second) to_remove.push_back(host);
      }
    }
  }
  if (routeAdvertiser_) {
    // Queued rather than called, so the advertiser runs without mu_. The lists are captured by
    // copy because to_remove is moved into the event below.
    queue_.Add([this, routes, to_remove] {
      if (platform::Error err = routeAdvertiser_->AdvertiseRoute(routes)) {
        logf_("failed to advertise routes: %v: %v", prefixesText(routes), err);
      }
      if (platform::Error err = routeAdvertiser_->UnadvertiseRoute(to_remove)) {
        logf_("failed to unadvertise routes: %v: %v", prefixesText(to_remove), err);
      }
    });
  }
  updatePub_.Publish(appctype::RouteUpdate{.Advertise = routes, .Unadvertise = std::move(to_remove)});
  controlRoutes_ = routes;
  controlRoutesNil_ = false;
  storeRoutesLocked();
}

void AppConnector::updateDomains(const std::vector<std::string>& domains) {
  platform::MutexLock lock(mu_);
  domainMap old = std::move(domains_);
  domains_.clear();
  wildcards_.clear();
  wildcardsNil_ = false;
  for (const std::string& entry : domains) {
    std::string d = platform::strings::Lower(entry);
    if (d.empty()) continue;
    if (d.starts_with("*.")) {
      wildcards_.push_back(d.substr(2));
      continue;
    }
    auto it = old.find(d);
    if (it != old.end()) {
      domains_[d] = std::move(it->second);
      old.erase(it);
    } else {
      // Makes an empty entry for a new domain. A domain listed twice comes here the second time,
      // as old no longer has it, and keeps its addresses.
      domains_[d];
    }
  }
  // Domains learned under a wildcard that is still configured stay.
  for (auto it = old.begin(); it != old.end();) {
    const bool under_wildcard = std::any_of(wildcards_.begin(), wildcards_.end(),
                                            [&](const std::string& wc) { return dnsname::HasSuffix(it->first, wc); });
    if (under_wildcard) {
      domains_[it->first] = std::move(it->second);
      it = old.erase(it);
    } else {
      ++it;
    }
  }
  if (hasStoredRoutes_ && !old.empty()) {
    std::vector<std::string> removed;
    std::vector<Prefix> to_remove;
    for (const auto& [d, addrs] : old) {
      removed.push_back(d);
      for (const Addr& a : addrs) to_remove.push_back(hostPrefix(a));
    }
    if (routeAdvertiser_) {
      queue_.Add([this, removed, to_remove] {
        if (platform::Error err = routeAdvertiser_->UnadvertiseRoute(to_remove)) {
          logf_("failed to unadvertise routes on domain removal: %v: %v: %v", removed, prefixesText(to_remove), err);
        }
      });
    }
    // Published even when the dropped domains had no addresses; the event then has two empty
    // lists.
    updatePub_.Publish(appctype::RouteUpdate{.Unadvertise = std::move(to_remove)});
  }
  std::vector<std::string> names;
  names.reserve(domains_.size());
  for (const auto& [d, _] : domains_) names.push_back(d);
  logf_("handling domains: %v and wildcards: %v", names, wildcards_);
}

platform::Error AppConnector::ObserveDNSResponse(std::span<const uint8_t> res) {
  dm::Parser p;
  if (auto h = p.Start(res); !h.ok()) return h.error();
  if (platform::Error err = p.SkipAllQuestions()) return err;

  // Each answer's addresses by owner, and CNAME targets back to their
  // owners; nothing is learned unless the whole answer section parses.
  std::vector<std::pair<std::string, std::vector<Addr>>> addrs;
  std::map<std::string, std::string, std::less<>> chain;
  auto add = [&](std::string domain, const Addr& a) {
    for (auto& [d, list] : addrs) {
      if (d == domain) return list.push_back(a);
    }
    addrs.emplace_back(std::move(domain), std::vector<Addr>{a});
  };
  for (;;) {
    auto h = p.NextHeader(dm::Section::Answers);
    if (!h.ok()) {
      if (h.error() == dm::ErrSectionDone) break;
      return h.error();
    }
    const bool wanted = h->Class == dm::Class::INET &&
                        (h->Type == dm::Type::A || h->Type == dm::Type::AAAA || h->Type == dm::Type::CNAME);
    // Unwanted types, other classes and the root owner all end up as an empty domain, whose body
    // must be skipped before the next header is read.
    std::string domain = wanted ? domainOf(h->Name.str()) : std::string();
    if (domain.empty()) {
      if (platform::Error err = p.SkipResource()) return err;
      continue;
    }
    switch (h->Type) {
      case dm::Type::CNAME: {
        auto r = p.CNAMEResource();
        if (!r.ok()) return r.error();
        // app.example.com CNAME edge.cdn.test is stored as chain[edge.cdn.test] = app.example.com,
        // since the search starts from the name that owns the address.
        if (std::string target = domainOf(r->CNAME.str()); !target.empty()) chain[std::move(target)] = domain;
        break;
      }
      case dm::Type::A: {
        auto r = p.AResource();
        if (!r.ok()) return r.error();
        add(std::move(domain), Addr::From4(r->A));
        break;
      }
      default: {
        auto r = p.AAAAResource();
        if (!r.ok()) return r.error();
        add(std::move(domain), Addr::From16(r->AAAA));
        break;
      }
    }
  }

  platform::MutexLock lock(mu_);
  for (auto& [domain, list] : addrs) {
    auto [routed_domain, routed] = findRoutedDomainLocked(domain, chain);
    if (!routed) continue;
    std::vector<Prefix> to_advertise;
    for (const Addr& a : list) {
      // An address that needs advertising is recorded after that has gone through, not here. A
      // second answer arriving before then queues the address again.
      if (!isAddrKnownLocked(routed_domain, a)) to_advertise.push_back(hostPrefix(a));
    }
    if (to_advertise.empty()) continue;
    logf_("[v2] observed new routes for %s: %s", routed_domain, prefixesText(to_advertise));
    scheduleAdvertisement(std::move(routed_domain), std::move(to_advertise));
  }
  return {};
}

// Starts at the address's owner and walks back along the aliases: with app.example.com configured,
// edge.cdn.test matches nothing, chain leads to app.example.com, and that is returned. At each
// name an exact domain is tried before the wildcards.
std::pair<std::string, bool> AppConnector::findRoutedDomainLocked(
    std::string domain, const std::map<std::string, std::string, std::less<>>& chain) {
  std::set<std::string> visited;
  bool routed = false;
  for (;;) {
    if (domains_.find(domain) != domains_.end()) return {std::move(domain), true};
    routed = false;
    for (const std::string& wc : wildcards_) {
      if (dnsname::HasSuffix(domain, wc)) {
        domains_[domain];
        routed = true;
        break;
      }
    }
    auto alias = chain.find(domain);
    // A repeated alias ends a cycle. With a.test and b.test pointing at each other, the walk from
    // a.test goes to b.test and back to a.test, then finds b.test already visited and stops.
    if (alias == chain.end() || !visited.insert(alias->second).second) break;
    domain = alias->second;
  }
  return {std::move(domain), routed};
}

bool AppConnector::isAddrKnownLocked(const std::string& domain, const Addr& addr) {
  std::vector<Addr>& known = domains_[domain];
  if (std::binary_search(known.begin(), known.end(), addr)) return true;
  for (const Prefix& r : controlRoutes_) {
    if (r.Contains(addr)) {
      // A control route already carries this address, so it is recorded without an event; the next
      // snapshot includes it.
      insertSorted(known, addr);
      return true;
    }
  }
  return false;
}

void AppConnector::scheduleAdvertisement(std::string domain, std::vector<Prefix> routes) {
  queue_.Add([this, domain = std::move(domain), routes = std::move(routes)] {
    if (routeAdvertiser_) {
      if (platform::Error err = routeAdvertiser_->AdvertiseRoute(routes)) {
        // Nothing recorded: the next observation of the address tries again.
        logf_("failed to advertise routes for %s: %v: %v", domain, prefixesText(routes), err);
        return;
      }
    }
    updatePub_.Publish(appctype::RouteUpdate{.Advertise = routes});
    platform::MutexLock lock(mu_);
    std::vector<Addr>& known = domains_[domain];
    for (const Prefix& r : routes) {
      if (!r.IsSingleIP()) continue;
      if (insertSorted(known, r.Address())) logf_("[v2] advertised route for %v: %v", domain, r.Address());
    }
    storeRoutesLocked();
  });
}

void AppConnector::storeRoutesLocked() {
  // When nothing will be published, the write is not counted in the rates either.
  if (!storePub_.ShouldPublish()) return;
  int64_t routes = static_cast<int64_t>(controlRoutes_.size());
  for (const auto& [_, addrs] : domains_) routes += static_cast<int64_t>(addrs.size());
  writeRateMinute_.update(routes);
  writeRateDay_.update(routes);
  appctype::RouteInfo info;
  if (!controlRoutesNil_) info.Control = json::List<Prefix>(controlRoutes_);
  for (const auto& [d, addrs] : domains_) info.Domains[d] = json::List<Addr>(addrs);
  if (!wildcardsNil_) info.Wildcards = json::List<std::string>(wildcards_);
  storePub_.Publish(std::move(info));
}

std::map<std::string, std::vector<Addr>> AppConnector::DomainRoutes() {
  platform::MutexLock lock(mu_);
  std::map<std::string, std::vector<Addr>> out;
  for (const auto& [d, addrs] : domains_) out.emplace(d, addrs);
  return out;
}

// Runs on the caller's thread and not on the queue, so updates and advertisements still queued
// take effect after the clearing.
platform::Error AppConnector::ClearRoutes() {
  platform::MutexLock lock(mu_);
  domains_.clear();
  controlRoutes_.clear();
  wildcards_.clear();
  storeRoutesLocked();
  return {};
}

}  // namespace vd::appc
