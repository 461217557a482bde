// AppConnector: the node's side of an app connector. The configuration
// names domains (and wildcard domains, "*.example.com") whose traffic
// leaves the network through this node, and fixed routes; the connector
// learns the addresses those names resolve to from the DNS answers that
// pass through the node, and reports every change of routes as a
// RouteUpdate event and its whole state as a RouteInfo event on the bus.
//
// Route work (configuration updates, advertisements of learned addresses)
// runs on the connector's queue, one function at a time in the order
// queued. A route advertiser, when given, is called from that queue too;
// the node backend gives none and applies the RouteUpdate events instead.
// Learned addresses are never aged out: a domain loses them only when the
// configuration drops it (or ClearRoutes).
//
// Thread-safe. Events are published with mu held, except the RouteUpdate of
// a learned route, which is published before mu is taken; a subscriber
// must not call back into the connector. After Close queued work is
// dropped and nothing more is published.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"
#include "platform/sync/mutex.h"
#include "types/appctype/appctype.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/publish.h"
#include "util/execqueue/execqueue.h"
#include "vdtime/clock.h"

namespace vd::appc {

using platform::net::Addr;
using platform::net::Prefix;

// Applies route changes; called from the connector's queue.
class RouteAdvertiser {
 public:
  virtual ~RouteAdvertiser() = default;
  virtual platform::Error AdvertiseRoute(const std::vector<Prefix>& routes) = 0;
  virtual platform::Error UnadvertiseRoute(const std::vector<Prefix>& routes) = 0;
};

// Counts RouteInfo publications per period of interval and reports each
// finished period that counted anything (its count, start and the number of
// routes at the time of the report). Not thread-safe: the connector's mu
// guards it.
class rateLogger {
 public:
  using Callback = std::function<void(int64_t count, platform::Time period_start, int64_t routes)>;
  rateLogger(platform::Duration interval, std::function<platform::Time()> now, Callback cb);
  void update(int64_t num_routes);

 private:
  const platform::Duration interval_;
  const std::function<platform::Time()> now_;
  const Callback callback_;
  const platform::Time start_;
  platform::Time periodStart_;
  int64_t periodCount_ = 0;
};

struct Config {
  logger::Logf Logf;                           // required
  std::shared_ptr<eventbus::Bus> EventBus;     // required
  std::shared_ptr<RouteAdvertiser> Advertiser;  // may be absent
  // The state to start from (as stored); none: nothing known yet.
  std::optional<appctype::RouteInfo> RouteInfo;
  // Whether the route info survives restarts: only then are routes withdrawn
  // for dropped domains and dropped control routes.
  bool HasStoredRoutes = false;
  // The clock of the publication rate loggers.
  vdtime::DefaultClock Clock;
};

class AppConnector {
  struct PassKey {};

 public:
  // A missing log function stops the process with "missing logger", a
  // missing bus with "missing event bus".
  static std::shared_ptr<AppConnector> NewAppConnector(Config c);
  AppConnector(PassKey, Config c);
  ~AppConnector();  // Close
  AppConnector(const AppConnector&) = delete;
  AppConnector& operator=(const AppConnector&) = delete;

  // Queues one function that sets the control routes, then the domains.
  void UpdateDomainsAndRoutes(std::vector<std::string> domains, std::vector<Prefix> routes) EXCLUDES(mu_);
  // Learns from one DNS answer; a parse error is returned and nothing of
  // the answer is learned.
  platform::Error ObserveDNSResponse(std::span<const uint8_t> res) EXCLUDES(mu_);
  // A copy of each domain's learned addresses.
  std::map<std::string, std::vector<Addr>> DomainRoutes() EXCLUDES(mu_);
  // Forgets every domain, control route and wildcard, and publishes the
  // empty route info; withdraws nothing. Never fails.
  platform::Error ClearRoutes() EXCLUDES(mu_);
  bool ShouldStoreRoutes() const { return hasStoredRoutes_; }
  // Drops queued work and closes the bus client.
  void Close() EXCLUDES(mu_);
  // Waits until the queue has run what was queued so far (tests).
  platform::Error Wait(const platform::Context& ctx) { return queue_.Wait(ctx); }

 private:
  using domainMap = std::map<std::string, std::vector<Addr>, std::less<>>;

  void updateRoutes(const std::vector<Prefix>& routes) EXCLUDES(mu_);
  void updateDomains(const std::vector<std::string>& domains) EXCLUDES(mu_);
  // The configured domain an answer's domain belongs to, following CNAME
  // records back (target → alias in chain); a wildcard match makes the
  // domain a configured one.
  std::pair<std::string, bool> findRoutedDomainLocked(std::string domain,
                                                      const std::map<std::string, std::string, std::less<>>& chain)
      REQUIRES(mu_);
  // Whether addr is recorded for domain; an address inside a control route
  // is recorded now and counts as known.
  bool isAddrKnownLocked(const std::string& domain, const Addr& addr) REQUIRES(mu_);
  void scheduleAdvertisement(std::string domain, std::vector<Prefix> routes);
  void storeRoutesLocked() REQUIRES(mu_);

  const logger::Logf logf_;
  const std::shared_ptr<RouteAdvertiser> routeAdvertiser_;
  const bool hasStoredRoutes_;
  std::shared_ptr<eventbus::Client> pubClient_;
  eventbus::Publisher<appctype::RouteUpdate> updatePub_;
  eventbus::Publisher<appctype::RouteInfo> storePub_;

  platform::Mutex mu_;
  domainMap domains_ GUARDED_BY(mu_);
  std::vector<Prefix> controlRoutes_ GUARDED_BY(mu_);
  bool controlRoutesNil_ GUARDED_BY(mu_) = true;
  std::vector<std::string> wildcards_ GUARDED_BY(mu_);
  bool wildcardsNil_ GUARDED_BY(mu_) = true;
  rateLogger writeRateMinute_ GUARDED_BY(mu_);
  rateLogger writeRateDay_ GUARDED_BY(mu_);

  // Last: destroyed first, waiting for the function in progress, which may
  // use everything above.
  execqueue::ExecQueue queue_;
};

}  // namespace vd::appc
