// Manager: the one object through which the node applies DNS settings and
// asks DNS questions. It owns the in-node resolver and an OS configurator.
// Each Set compiles the resolver's configuration (local domains, hosts,
// forwarding routes) and an OSConfig (what the system's settings would have
// to be); the configurator here is the no-op one, so the machine's DNS
// settings are never changed and the OSConfig is only logged. At most 256
// queries are in flight at once; the 257th is refused at once.
//
// Thread-safe. mu_ serialises Set, the retry after an empty system
// configuration, the TrampleDNS callback and ProbeLocks; Query and Forward
// take no lock (one atomic add and subtract) and run in parallel inside the
// resolver.
// Made by NewManager as a shared object: the retry task holds it while it
// runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "health/health.h"
#include "net/dns/config.h"
#include "net/dns/resolver/resolver.h"
#include "platform/context/context.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/subscribe.h"

namespace vd::dns {

// The system DNS settings: read, installed, and whether the system can route
// names by suffix.
class OSConfigurator {
 public:
  virtual ~OSConfigurator() = default;
  virtual platform::Error Close() = 0;
  virtual platform::Result<OSConfig> GetBaseConfig() = 0;
  virtual platform::Error SetDNS(const OSConfig& cfg) = 0;
  virtual bool SupportsSplitDNS() = 0;
};

// "getting OS base config is not supported".
extern const platform::Error ErrGetBaseConfigNotSupported;
// "no upstream resolvers in OS base config".
extern const platform::Error ErrNoUpstreamResolvers;
// "request queue full".
extern const platform::Error ErrRequestQueueFull;

// The configurator that changes nothing: Close and SetDNS succeed, no split
// DNS, and GetBaseConfig fails with ErrGetBaseConfigNotSupported.
class noopManager final : public OSConfigurator {
 public:
  platform::Error Close() override { return {}; }
  platform::Result<OSConfig> GetBaseConfig() override { return ErrGetBaseConfigNotSupported; }
  platform::Error SetDNS(const OSConfig&) override { return {}; }
  bool SupportsSplitDNS() override { return false; }
};

// The most queries in flight at once.
inline constexpr int kMaxActiveQueries = 256;
// DNS over TCP connections served at once, in all and from one client
// address. Each holds two tasks until its idle deadline (45 s), so without a
// bound a client that opens connections and sends nothing takes the pool's
// threads; a connection past either bound is closed unread.
inline constexpr int kMaxTCPConns = 128;
inline constexpr int kMaxTCPConnsPerClient = 16;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // The dialer is required, and so is its network monitor ("nil Dialer",
  // "Dialer has nil NetMon" stop the process); the resolver's upstream
  // traffic goes through it. knobs, when given, decide the service addresses
  // offered to the system. goos "" means "windows". linkSel and knobs may be
  // null.
  static std::shared_ptr<Manager> New(logger::Logf logf, std::shared_ptr<OSConfigurator> os, health::Tracker health,
                                      std::shared_ptr<vddial::Dialer> dialer, resolver::ForwardLinkSelector* linkSel,
                                      std::shared_ptr<const controlknobs::Knobs> knobs,
                                      std::shared_ptr<eventbus::Bus> bus, std::string goos);
  ~Manager();

  platform::Error Set(const Config& cfg) EXCLUDES(mu_);
  // The same with a configuration the caller keeps too: the manager and the
  // resolver's host table share it rather than copy it.
  platform::Error Set(std::shared_ptr<const Config> cfg) EXCLUDES(mu_);
  // One question: the resolver's answer bytes. family is "udp" or "tcp".
  platform::Result<std::vector<uint8_t>> Query(const platform::Context& ctx, std::span<const uint8_t> bs,
                                               std::string_view family, platform::net::AddrPort from);
  // For a front end that answers the local names on its own threads (a
  // resolver::LocalAnswerer of GetResolver() each): the rest of Query for a
  // question the answerer handed back, forwarded, and counted against the
  // queries in flight as Query counts it.
  platform::Result<std::vector<uint8_t>> Forward(const platform::Context& ctx, std::span<const uint8_t> bs,
                                                 std::string_view family, platform::net::AddrPort from);
  // Forward without holding the caller (resolver::Resolver::ForwardAsync):
  // done runs once with what Forward would return, counted in flight until
  // then; it must not block, and the manager must outlive it.
  using ForwardDone = std::move_only_function<void(platform::Result<std::vector<uint8_t>>)>;
  void ForwardAsync(const platform::Context& ctx, std::span<const uint8_t> bs, std::string_view family,
                    platform::net::AddrPort from, ForwardDone done);
  // Serves DNS over one TCP connection until the exchange ends; the
  // connection is closed and every task serving it has finished by then.
  // A connection past kMaxTCPConns, or past kMaxTCPConnsPerClient from src's
  // address, is closed at once.
  void HandleTCPConn(std::shared_ptr<platform::net::Conn> conn, platform::net::AddrPort src) EXCLUDES(tcpMu_);
  // Cancels the manager's context, closes the configurator (its error is
  // returned at once), then the bus client and the resolver.
  platform::Error Down() EXCLUDES(mu_);
  void ProbeLocks() EXCLUDES(mu_);
  platform::Result<OSConfig> GetBaseConfig() { return os_->GetBaseConfig(); }

  // The resolver it owns (for the backend's host source and route queries).
  const std::shared_ptr<resolver::Resolver>& GetResolver() const { return resolver_; }

 private:
  Manager() = default;
  platform::Error setLocked(std::shared_ptr<const Config> cfg) REQUIRES(mu_);
  platform::Error setDNSLocked(const OSConfig& cfg) REQUIRES(mu_);
  void retryEmptyBaseConfigLocked() REQUIRES(mu_);
  platform::Error reapplyConfig() EXCLUDES(mu_);
  // Runs ask (the resolver's Query or Forward) as one of the queries in
  // flight.
  template <class Ask>
  platform::Result<std::vector<uint8_t>> inFlight(const Ask& ask);
  void onTrampleDNS() EXCLUDES(mu_);

  struct Compiled {
    resolver::Config rcfg;
    OSConfig ocfg;
  };
  // The compiled resolver configuration's host table is the one in kept.
  platform::Result<Compiled> compileConfig(const std::shared_ptr<const Config>& kept) REQUIRES(mu_);

  logger::Logf logf_;
  // logf_ limited per format, for lines a client can cause once per query.
  logger::Logf tcpQueryLogf_;
  health::Tracker health_;
  std::shared_ptr<eventbus::Client> eventClient_;
  eventbus::SubscriberFunc<TrampleDNS> trampleSub_;
  std::atomic<int32_t> activeQueriesAtomic_{0};
  platform::Context ctx_;
  platform::CancelFunc ctxCancel_;
  std::shared_ptr<resolver::Resolver> resolver_;
  std::shared_ptr<OSConfigurator> os_;
  std::shared_ptr<const controlknobs::Knobs> knobs_;
  std::string goos_;

  // Takes one of the TCP connection places for a client (false when none is
  // left); releaseTCPConn gives it back.
  bool admitTCPConn(const platform::net::Addr& client) EXCLUDES(tcpMu_);
  void releaseTCPConn(const platform::net::Addr& client) EXCLUDES(tcpMu_);

  platform::Mutex tcpMu_;
  int tcpConns_ GUARDED_BY(tcpMu_) = 0;
  std::unordered_map<platform::net::Addr, int> tcpConnsByClient_ GUARDED_BY(tcpMu_);

  platform::Mutex mu_;
  // The configuration last set; never changed, so the resolver's host
  // table may point into it.
  std::shared_ptr<const Config> config_ GUARDED_BY(mu_);
  bool waitingForBaseCfg_ GUARDED_BY(mu_) = false;
};

// The system hosts list for short names: for each search domain, the hosts
// one label below it, by address, sorted by first name.
std::vector<std::shared_ptr<HostEntry>> compileHostEntries(const Config& cfg);

// Asks for a flush of the system's DNS cache and returns at once; requests
// made while a flush runs cause one more.
void Flush();

// The manager's counter, warnings and knobs; the program's start calls it.
void Register();

// The five warnings the manager raises or clears.
const health::Warnable* ResolvConfRelabelFailed();
const health::Warnable* ResolvConfOverwritten();
const health::Warnable* ReadOSConfigFailed();
const health::Warnable* EmptyBaseConfig();
const health::Warnable* SetOSConfigFailed();

}  // namespace vd::dns
