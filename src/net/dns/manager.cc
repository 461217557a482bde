/*
 * Splits one requested DNS configuration into two: what the built-in resolver answers and
 * forwards, and what the operating system is told. Set, the reaction to a trampled resolv.conf and
 * the background retry all go through setLocked under mu_, which compiles, configures the resolver
 * and then the system. config_ remembers the request so that the latter two can apply it again.
 * Queries do not take mu_ here: an atomic counter bounds how many are in flight, and the context
 * that Down cancels turns new ones away.
 */
#include "net/dns/manager.h"

#include <algorithm>
#include <typeinfo>
#include <map>
#include <set>

#include "control/controlknobs/controlknobs.h"
#include "net/dns/resolver/metrics.h"
#include "net/vddial/vddial.h"
#include "platform/chan/select.h"
#include "platform/demangle/demangle.h"
#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"
#include "platform/task/task.h"
#include "types/logger/ratelimit.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::dns {

using platform::Error;
using platform::Result;

// These are recognised with Is, not by their text. compileConfig chooses its fallback by the first
// two when GetBaseConfig returns them, and the retry loop treats the second as the expected reason
// to go on waiting.
const Error ErrGetBaseConfigNotSupported = platform::NewError("getting OS base config is not supported");
const Error ErrNoUpstreamResolvers = platform::NewError("no upstream resolvers in OS base config");
const Error ErrRequestQueueFull = platform::NewError("request queue full");

namespace {

// Lines a client can cause with every query it sends: a few, then one per
// interval for each format.
constexpr platform::Duration kQueryLogInterval = 10 * platform::Second;
constexpr int64_t kQueryLogBurst = 5;
constexpr int64_t kQueryLogFormats = 4;

// The static makes the counter on the first call and returns the same one afterwards; Register
// calls this early so that it exists before a query is ever rejected.
clientmetric::Metric* QueueFullCounter() {
  static clientmetric::Metric* m = clientmetric::NewCounter("dns_query_local_error_queue");
  return m;
}

// The text is put together when it is asked for, from the error that SetUnhealthy was given under
// ArgError.
health::TextFunc WithError(std::string prefix) {
  return [prefix](const health::Args& args) { return prefix + health::ArgOf(args, health::ArgError); };
}

// Registers on every call, so each caller below keeps the result in a function-level static and
// thereby registers its code once.
const health::Warnable* Make(std::string code, std::string title, health::TextFunc text, std::string_view severity,
                            bool depends_on_network) {
  auto* w = new health::Warnable();  // lives for the rest of the process
  w->Code = std::move(code);
  w->Title = std::move(title);
  w->Text = std::move(text);
  w->Severity = std::string(severity);
  if (depends_on_network) w->DependsOn = {health::NetworkStatusWarnable()};
  return health::Register(w);
}

std::vector<platform::net::Addr> toIPsOnly(const ResolverPtrs& rs) {
  std::vector<platform::net::Addr> out;
  for (const auto& r : rs) {
    std::optional<platform::net::AddrPort> ipp = r ? r->IPPort() : std::nullopt;
    if (ipp && ipp->Port() == 53) out.push_back(ipp->Address());
  }
  return out;
}

// Copies the resolvers, so the result shares no resolver object with the system's configuration.
// Nameservers are a fallback, used only when Resolvers holds no entry with an address; the two
// lists are never mixed.
ResolverPtrs underlyingResolvers(const OSConfig& base) {
  ResolverPtrs out;
  for (const auto& r : base.Resolvers) {
    if (r && !r->Addr.empty()) out.push_back(std::make_shared<dnstype::Resolver>(*r));
  }
  if (out.empty()) {
    for (const auto& ns : base.Nameservers) {
      out.push_back(std::make_shared<dnstype::Resolver>(dnstype::Resolver{ns.String(), {}, false}));
    }
  }
  return out;
}

}  // namespace

const health::Warnable* ResolvConfRelabelFailed() {
  static const health::Warnable* w = Make("resolv-conf-relabel-failed", "DNS configuration issue",
      health::StaticMessage("Failed to restore the SELinux label on /etc/resolv.conf; DNS may break when "
                                    "other services manage the file."),
      health::SeverityMedium, false);
  return w;
}

const health::Warnable* ResolvConfOverwritten() {
  static const health::Warnable* w = Make("resolv-conf-overwritten", "DNS configuration issue",
      health::StaticMessage("System DNS config not ideal. /etc/resolv.conf overwritten."),
      health::SeverityMedium, false);
  return w;
}

const health::Warnable* ReadOSConfigFailed() {
  static const health::Warnable* w = Make("dns-read-os-config-failed", "Failed to read system DNS configuration",
      WithError("Veldrosin failed to fetch the DNS configuration of your device: "),
      health::SeverityLow, true);
  return w;
}

const health::Warnable* EmptyBaseConfig() {
  static const health::Warnable* w = Make("dns-empty-base-config", "Waiting for system DNS configuration",
      health::StaticMessage(
          "Your device has no system DNS servers for Veldrosin to forward queries to, so Veldrosin has left DNS "
          "alone. VeldDNS stays inactive until the system has DNS servers of its own."),
      health::SeverityMedium, true);
  return w;
}

const health::Warnable* SetOSConfigFailed() {
  static const health::Warnable* w = Make("dns-set-os-config-failed", "Failed to set system DNS configuration",
      WithError("Veldrosin failed to set the DNS configuration of your device: "),
      health::SeverityMedium, true);
  return w;
}

// Calling each accessor runs its static initialiser now, so the metric and the warnings are
// registered at start and not only when something first goes wrong.
void Register() {
  RegisterKnobs();
  (void)QueueFullCounter();
  (void)ResolvConfRelabelFailed();
  (void)ResolvConfOverwritten();
  (void)ReadOSConfigFailed();
  (void)EmptyBaseConfig();
  (void)SetOSConfigFailed();
  resolver::Register();
}

std::shared_ptr<Manager> Manager::New(logger::Logf logf, std::shared_ptr<OSConfigurator> os, health::Tracker health,
                                      std::shared_ptr<vddial::Dialer> dialer, resolver::ForwardLinkSelector* linkSel,
                                      std::shared_ptr<const controlknobs::Knobs> knobs,
                                      std::shared_ptr<eventbus::Bus> bus, std::string goos) {
  // Both checks must come before the dialer is moved into the resolver further down.
  if (dialer == nullptr) platform::Fatal("nil Dialer");
  if (dialer->NetMon() == nullptr) platform::Fatal("Dialer has nil NetMon");
  std::shared_ptr<Manager> m(new Manager());
  // Set first, because the rate-limited logger and the resolver are both built on the prefixed
  // one.
  m->logf_ = logger::WithPrefix(std::move(logf), "dns: ");
  m->tcpQueryLogf_ = logger::RateLimitedFn(m->logf_, kQueryLogInterval, kQueryLogBurst, kQueryLogFormats);
  m->resolver_ = resolver::Resolver::New(m->logf_, linkSel, std::move(dialer), health, knobs);
  m->os_ = std::move(os);
  m->health_ = health;
  m->knobs_ = std::move(knobs);
  m->goos_ = goos.empty() ? "windows" : std::move(goos);
  m->eventClient_ = bus->Client("dns.Manager");
  // The manager owns the subscription, so a strong pointer in the callback would form a cycle and
  // keep the manager alive for good. With a weak one, an event that arrives after its end is
  // ignored.
  std::weak_ptr<Manager> weak = m;
  m->trampleSub_ = eventbus::SubscribeFunc<TrampleDNS>(*m->eventClient_, [weak](const TrampleDNS&) {
    if (std::shared_ptr<Manager> self = weak.lock()) self->onTrampleDNS();
  });
  std::tie(m->ctx_, m->ctxCancel_) = platform::WithCancel(platform::Background());
  // The configurator's dynamic type, as "dns.noopManager".
  const OSConfigurator& configurator = *m->os_;
  m->logf_("using %s", eventbus::DisplayTypeName(platform::DynamicTypeName(configurator)));
  return m;
}

Manager::~Manager() {
  // Down was not called: still release the context and the bus client.
  if (ctxCancel_) ctxCancel_();
  if (eventClient_) eventClient_->Close();
}

// Makes the one copy of the caller's configuration; from here on it is shared as const.
Error Manager::Set(const Config& cfg) { return Set(std::make_shared<const Config>(cfg)); }

Error Manager::Set(std::shared_ptr<const Config> cfg) {
  platform::MutexLock lock(mu_);
  return setLocked(std::move(cfg));
}

// Needs mu_ held. A failed compile keeps the request in config_ for another try, whereas a failure
// to configure the resolver or the system forgets it.
Error Manager::setLocked(std::shared_ptr<const Config> cfg) {
  logf_("Set: %v", logger::ArgWriter([&](logger::ArgWriter::Writer& w) { cfg->WriteToBufioWriter(w); }));
  Result<Compiled> c = compileConfig(cfg);
  if (!c.ok()) {
    // The retry that compileConfig may just have started works from config_; were it empty,
    // reapplyConfig would return ErrClosed and the retry would end at once.
    config_ = std::move(cfg);
    return c.error();
  }
  logf_("Resolvercfg: %v", logger::ArgWriter([&](logger::ArgWriter::Writer& w) { c->rcfg.WriteToBufioWriter(w); }));
  logf_("OScfg: %v", logger::ArgWriter([&](logger::ArgWriter::Writer& w) { WriteOSConfig(w, &c->ocfg); }));
  // The resolver comes before the system, so that it already has the new routes when the system
  // starts sending queries to the service addresses.
  if (Error err = resolver_->SetConfig(std::move(c->rcfg))) {
    // With no config_, a later trample event is only logged and a pending retry stops.
    config_.reset();
    return err;
  }
  if (Error err = setDNSLocked(c->ocfg)) {
    config_.reset();
    return err;
  }
  // Cleared only here, after both steps have succeeded; setDNSLocked itself reports nothing but
  // failure.
  health_.SetHealthy(SetOSConfigFailed());
  health_.SetHealthy(EmptyBaseConfig());
  config_ = std::move(cfg);
  return {};
}

Error Manager::setDNSLocked(const OSConfig& cfg) {
  if (Error err = os_->SetDNS(cfg)) {
    health_.SetUnhealthy(SetOSConfigFailed(), {{std::string(health::ArgError), err.Message()}});
    return err;
  }
  return {};
}

Result<Manager::Compiled> Manager::compileConfig(const std::shared_ptr<const Config>& kept) {
  const Config& cfg = *kept;
  Compiled out;
  out.rcfg.AcceptDNS = cfg.AcceptDNS;
  // The table in the kept configuration, shared (one copy of every name).
  out.rcfg.Hosts = std::shared_ptr<const resolver::HostMap>(kept, &kept->Hosts);
  out.rcfg.SubdomainHosts = cfg.SubdomainHosts;
  // A route without resolvers marks a domain answered locally, so it goes to LocalDomains and must
  // not appear as a forwarding route.
  for (const auto& [suffix, rs] : cfg.Routes) {
    if (rs.empty()) {
      out.rcfg.LocalDomains.push_back(suffix);
    } else {
      out.rcfg.Routes[suffix] = rs.vec();
    }
  }
  // Makes the result independent of the order in which Routes is walked.
  std::sort(out.rcfg.LocalDomains.begin(), out.rcfg.LocalDomains.end());
  const bool split = os_->SupportsSplitDNS();
  out.ocfg.SearchDomains = cfg.SearchDomains;
  if (!out.rcfg.LocalDomains.empty()) {
    out.ocfg.Hosts = platform::json::List<std::shared_ptr<HostEntry>>(compileHostEntries(cfg));
  }
  // Without knobs both service addresses are offered.
  std::optional<bool> force_ipv4_only;
  if (knobs_) force_ipv4_only = knobs_->ForceRegisterVeldDNSIPv4Only.load();

  if (cfg.DefaultResolvers.empty() && cfg.Routes.size() == 0) {
    out.rcfg.Routes.clear();
    return out;
  }
  // The system can ask these servers directly, as no route or host needs the resolver; the service
  // addresses are therefore not offered.
  if (cfg.hasDefaultIPResolversOnly() && !cfg.hasHostsWithoutSplitDNSRoutes()) {
    out.ocfg.Nameservers = platform::json::List<platform::net::Addr>(toIPsOnly(cfg.DefaultResolvers));
    out.rcfg.Routes.clear();
    return out;
  }
  // The system now sends everything to the service addresses, so the defaults become the root
  // route, which catches names that no narrower route matches.
  if (!cfg.DefaultResolvers.empty()) {
    out.rcfg.Routes[FQDN(".")] = cfg.DefaultResolvers.vec();
    out.ocfg.Nameservers = platform::json::List<platform::net::Addr>(cfg.serviceIPs(force_ipv4_only));
    return out;
  }
  out.ocfg.Nameservers = platform::json::List<platform::net::Addr>(cfg.serviceIPs(force_ipv4_only));
  // The system sends only the matching names here, so no root route is added and its own servers
  // keep the rest.
  if (split) {
    out.ocfg.MatchDomains = platform::json::List<FQDN>(cfg.matchDomains());
    return out;
  }
  // Without split support all queries arrive here, and those outside the routes must go on to the
  // servers the system used before.
  Result<OSConfig> base = os_->GetBaseConfig();
  if (!base.ok()) {
    const Error& err = base.error();
    if (Is(err, ErrNoUpstreamResolvers)) {
      // Reading worked, there was just nothing in it, so the read warning is cleared and the one
      // about an empty base is raised instead.
      health_.SetHealthy(ReadOSConfigFailed());
      health_.SetUnhealthy(EmptyBaseConfig(), {});
      retryEmptyBaseConfigLocked();
      return err;
    }
    // Both conditions are needed: another configurator that cannot read its base falls through to
    // the error below.
    if (Is(err, ErrGetBaseConfigNotSupported) && dynamic_cast<noopManager*>(os_.get()) != nullptr) {
      // Routes without default resolvers: names outside the routes and the
      // local domains are forwarded nowhere.
      health_.SetHealthy(ReadOSConfigFailed());
      out.ocfg.MatchDomains = platform::json::List<FQDN>(cfg.matchDomains());
      return out;
    }
    health_.SetUnhealthy(ReadOSConfigFailed(), {{std::string(health::ArgError), err.Message()}});
    return err;
  }
  health_.SetHealthy(ReadOSConfigFailed());
  ResolverPtrs upstreams = underlyingResolvers(*base);
  // A base that was read without error can still name no server. It is handled like
  // ErrNoUpstreamResolvers above; returning an error here keeps setLocked from touching the
  // resolver or the system.
  if (upstreams.empty()) {
    logf_("no upstream resolvers in OS base config; not taking over DNS");
    health_.SetUnhealthy(EmptyBaseConfig(), {});
    retryEmptyBaseConfigLocked();
    return ErrNoUpstreamResolvers;
  }
  out.rcfg.Routes[FQDN(".")] = upstreams.vec();
  // The system's search domains go after the configured ones, without duplicates: [a. b.] and a
  // base of [b. c.] give [a. b. c.].
  for (const FQDN& d : base->SearchDomains) {
    if (std::find(out.ocfg.SearchDomains.begin(), out.ocfg.SearchDomains.end(), d) == out.ocfg.SearchDomains.end()) {
      out.ocfg.SearchDomains.push_back(d);
    }
  }
  return out;
}

// Builds hosts-file style entries, one per address, for hosts directly below a search domain. The
// outer loop follows the order of SearchDomains, which decides who gets a short name.
std::vector<std::shared_ptr<HostEntry>> compileHostEntries(const Config& cfg) {
  std::map<platform::net::Addr, std::shared_ptr<HostEntry>> by_addr;
  std::vector<std::shared_ptr<HostEntry>> entries;
  std::set<std::string> short_names;
  for (const FQDN& domain : cfg.SearchDomains) {
    for (const auto& [name, ips] : cfg.Hosts) {
      // Exactly one label more than the domain: for corp.example., a.corp.example. is taken, while
      // x.a.corp.example. and corp.example. itself are not.
      if (!domain.Contains(name) || name.NumLabels() != domain.NumLabels() + 1) continue;
      platform::net::Addr ip;
      // Takes the first usable address only; with OnlyIPv6 the IPv4 ones are passed over.
      for (const platform::net::Addr& a : ips) {
        if (cfg.OnlyIPv6 && a.Is4()) continue;
        ip = a;
        break;
      }
      // ip is still invalid when the host has no usable address, and the host is then left out.
      if (!ip.IsValid()) continue;
      std::vector<std::string> names = {name.str()};
      const std::string label(dnsname::FirstLabel(name.str()));
      // A short name goes to the first host that claims it. With search domains corp.example. and
      // example., a.corp.example. also gets "a", and a.example. is listed by its full name only.
      if (short_names.insert(label).second) names.push_back(label);
      // Names that share an address are gathered in one entry; by_addr finds it again, while
      // entries holds each one once.
      auto [it, fresh] = by_addr.try_emplace(ip, nullptr);
      if (fresh) {
        it->second = std::make_shared<HostEntry>();
        it->second->Addr = ip;
        entries.push_back(it->second);
      }
      for (std::string& n : names) it->second->Hosts.push_back(std::move(n));
    }
  }
  // Orders entries by their first name, so that the output does not follow the order of the Hosts
  // table.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a->Hosts.empty() || b->Hosts.empty()) return a->Hosts.empty() && !b->Hosts.empty();
    return a->Hosts[0] < b->Hosts[0];
  });
  return entries;
}

// Needs mu_ held, which guards the flag that allows one waiting task at a time.
void Manager::retryEmptyBaseConfigLocked() {
  if (waitingForBaseCfg_) return;
  waitingForBaseCfg_ = true;
  // The task holds a strong reference, so the manager cannot be destroyed while it waits.
  std::shared_ptr<Manager> self = shared_from_this();
  platform::Go([self] {
    platform::Duration wait = platform::Second;
    bool gave_up = true;
    // Waits 1, 2, 4, 8, 16 and 32 seconds before the six attempts, 63 seconds in all; cancelling
    // the context ends a wait early.
    for (int attempt = 0; attempt < 6; ++attempt, wait = wait * 2) {
      if (self->ctx_.Done().WaitFor(wait)) {
        gave_up = false;
        break;
      }
      // Called without mu_, which reapplyConfig takes itself. If the base is still empty,
      // compileConfig asks for a retry again, but the flag is still set and no second task starts.
      Error err = self->reapplyConfig();
      if (!err) {
        self->logf_("OS upstream resolvers appeared; DNS configured");
        gave_up = false;
        break;
      }
      // The manager is down or config_ is empty, so further attempts are pointless and this does
      // not count as giving up.
      if (Is(err, platform::net::ErrClosed)) {
        gave_up = false;
        break;
      }
      if (!Is(err, ErrNoUpstreamResolvers)) self->logf_("error reapplying DNS config: %v", err);
    }
    if (gave_up) self->logf_("gave up waiting for OS upstream resolvers");
    // The flag is reset under the lock on every way out of the loop, so a later empty base can
    // start a new round.
    platform::MutexLock lock(self->mu_);
    self->waitingForBaseCfg_ = false;
  });
}

Error Manager::reapplyConfig() {
  platform::MutexLock lock(mu_);
  if (ctx_.Err() || !config_) return platform::net::ErrClosed;
  // The pointer is passed by value, so the configuration stays alive even when setLocked resets
  // config_. It is the latest request, not necessarily the one that started the retry.
  return setLocked(config_);
}

void Manager::onTrampleDNS() {
  platform::MutexLock lock(mu_);
  if (!config_) {
    logf_("resolve.conf was trampled, but there is no DNS config");
    return;
  }
  logf_("resolve.conf was trampled, setting existing config again");
  if (Error err = setLocked(config_)) logf_("error setting DNS config: %s", err);
}

Result<std::vector<uint8_t>> Manager::Query(const platform::Context& ctx, std::span<const uint8_t> bs,
                                            std::string_view family, platform::net::AddrPort from) {
  return inFlight([&] { return resolver_->Query(ctx, bs, family, from); });
}

Result<std::vector<uint8_t>> Manager::Forward(const platform::Context& ctx, std::span<const uint8_t> bs,
                                              std::string_view family, platform::net::AddrPort from) {
  return inFlight([&] { return resolver_->Forward(ctx, bs, family, from); });
}

// A rejected query calls done before this returns, on the caller's own thread, so the caller must
// not hold a lock that done needs.
void Manager::ForwardAsync(const platform::Context& ctx, std::span<const uint8_t> bs, std::string_view family,
                           platform::net::AddrPort from, ForwardDone done) {
  if (ctx_.Err()) {
    done(platform::net::ErrClosed);
    return;
  }
  // Counts first and checks afterwards, so two callers cannot both take the last slot. With the
  // limit already reached, the sum is one too many, and the addition is undone before rejecting.
  if (activeQueriesAtomic_.fetch_add(1) + 1 > kMaxActiveQueries) {
    activeQueriesAtomic_.fetch_sub(1);
    QueueFullCounter()->Add(1);
    done(ErrRequestQueueFull);
    return;
  }
  resolver_->ForwardAsync(ctx, bs, family, from,
                          [this, done = std::move(done)](Result<std::shared_ptr<resolver::Response>> r) mutable {
                            // The slot is given back before done runs, so a query started from
                            // within done can use it.
                            activeQueriesAtomic_.fetch_sub(1);
                            if (!r.ok()) {
                              done(r.error());
                            } else {
                              done(std::move((*r)->Bs));
                            }
                          });
}

template <class Ask>
Result<std::vector<uint8_t>> Manager::inFlight(const Ask& ask) {
  if (ctx_.Err()) return platform::net::ErrClosed;
  if (activeQueriesAtomic_.fetch_add(1) + 1 > kMaxActiveQueries) {
    activeQueriesAtomic_.fetch_sub(1);
    QueueFullCounter()->Add(1);
    return ErrRequestQueueFull;
  }
  // Gives the slot back on every way out, an exception included. It is set up only after the limit
  // check, as the rejected path has already undone its own count.
  struct Done {
    std::atomic<int32_t>& n;
    ~Done() { n.fetch_sub(1); }
  } done{activeQueriesAtomic_};
  Result<std::shared_ptr<resolver::Response>> resp = ask();
  if (!resp.ok()) return resp.error();
  return std::move((*resp)->Bs);
}

Error Manager::Down() {
  // Cancelled first, so that new queries are refused and a waiting retry stops before the parts
  // they use are closed.
  ctxCancel_();
  if (Error err = os_->Close()) return err;
  eventClient_->Close();
  resolver_->Close();
  return {};
}

// Returns only once mu_ could be taken. The inner scope lets go of it before the resolver is
// probed, so the two are never held together here.
void Manager::ProbeLocks() {
  { platform::MutexLock lock(mu_); }
  resolver_->ProbeLocks();
}

}  // namespace vd::dns
