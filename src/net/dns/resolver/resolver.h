// Resolver: the node's DNS server. Every query to the service addresses
// 100.100.100.100 and fd7a:115c:a1e0::53 ends in Query, which answers the
// names it is authoritative for (the network's hosts, subdomains of hosts
// that allow them, 4via6 names, its own service name, and reverse lookups of
// all of these) and hands every other name to its forwarder.
//
// A name is answered locally when it is known, or when it lies under a local
// domain (a miss there is NXDOMAIN); otherwise the local lookup refuses it,
// which means "forward" and never reaches the client.
//
// Thread-safe. Query runs on many tasks at once; SetConfig replaces the whole
// local configuration at once, and queries past their snapshot finish with
// the old one. mu_ guards the configuration and the host source; a reverse
// lookup holds it while it asks the host source (LookupPTR), so the node
// backend's lock comes after it.
//
// A front end that answers on threads of its own gives each one a
// LocalAnswerer: the local names without a lock or an allocation per query,
// and Forward for the names it hands back.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "health/health.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/hostmap.h"
#include "net/dns/resolver/logwriters.h"
#include "net/dns/resolver/response.h"
#include "net/dns/resolver/sysresolver.h"
#include "platform/chan/event.h"
#include "platform/context/context.h"
#include "platform/http/header.h"
#include "platform/json/list.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "util/dnsname/dnsname.h"
#include "util/flatindex/flat_index.h"
#include "util/set/set.h"
#include "vdtime/clock.h"

namespace vd::dns::resolver {

using platform::net::Addr;

// The resolver's configuration, compiled by the DNS manager.
struct Config {
  bool AcceptDNS = false;  // passed to the forwarder (health reporting)
  RouteMap Routes;          // suffix to upstream resolvers
  std::shared_ptr<const HostMap> Hosts;
  std::vector<dnsname::FQDN> LocalDomains;
  set::Set<dnsname::FQDN> SubdomainHosts;

  // "{Routes:{...} Hosts:N LocalDomains:[a. b.]+Narpa}", N the number of
  // hosts, reverse zones counted, not listed.
  void WriteToBufioWriter(LogWriter& w) const;
};

// What the node backend knows about the network's nodes. Called from query
// tasks concurrently; LookupPTR is called with the resolver's lock held and
// must not call back into the resolver.
class VeldDNSHosts {
 public:
  virtual ~VeldDNSHosts() = default;
  virtual std::pair<std::vector<Addr>, bool> LookupHost(const dnsname::FQDN& name) = 0;
  virtual std::pair<dnsname::FQDN, bool> LookupPTR(const Addr& ip) = 0;
  virtual bool SubdomainHost(const dnsname::FQDN& name) = 0;
};

struct DoHResponseMeta {
  std::string RequestURL;
  platform::http::Header ResponseHeader;
};

// One answer: the message bytes, and how it was fetched when it came over
// DNS over HTTPS.
struct Response {
  std::vector<uint8_t> Bs;
  std::shared_ptr<DoHResponseMeta> DoHMeta;
};

// "not a Veldrosin DNS name": the query is to be forwarded. Never leaves the
// resolver.
extern const platform::Error ErrNotOurName;

// The resolver's own name, answered with the service addresses.
inline constexpr std::string_view kServiceName = "velddns.localhost-veldrosin-daemon.";

class LocalAnswerer;

class Resolver {
 public:
  // The dialer and health are required ("nil Dialer", "nil health" stop
  // the process); a dialer without a network monitor is logged ("nil
  // netMon") and stops the process in the forwarder. The log function gets
  // the prefix "resolver: ". linkSel and knobs may be null.
  static std::shared_ptr<Resolver> New(logger::Logf logf, ForwardLinkSelector* linkSel,
                                       std::shared_ptr<vddial::Dialer> dialer, health::Tracker health,
                                       std::shared_ptr<const controlknobs::Knobs> knobs);
  ~Resolver();

  // Never fails. Routes and AcceptDNS go to the forwarder first; then the
  // hosts (the map itself, kept), local domains and subdomain set replace
  // the old ones at once.
  platform::Error SetConfig(Config cfg) EXCLUDES(mu_);
  // Installs the backend's host source (null removes it).
  void SetVeldDNSHosts(std::shared_ptr<VeldDNSHosts> hosts) EXCLUDES(mu_);

  // One query that arrived over family ("udp" or "tcp") from `from`.
  // Local answers over UDP get the TC bit when longer than the query allows
  // (never shortened); other names are forwarded with a 10 s deadline.
  // After Close: "use of closed network connection".
  platform::Result<std::shared_ptr<Response>> Query(const platform::Context& ctx, std::span<const uint8_t> bs,
                                                    std::string_view family, platform::net::AddrPort from);
  // The second half of Query, for a query whose local answer was
  // ErrNotOurName (a LocalAnswerer's): forwards it. After Close: "use of
  // closed network connection".
  platform::Result<std::shared_ptr<Response>> Forward(const platform::Context& ctx, std::span<const uint8_t> bs,
                                                      std::string_view family, platform::net::AddrPort from);
  // Forward without holding the caller: done runs once with what Forward
  // would return, on the forwarder's reactor thread for the usual query
  // (forwarder::forwardAsync), else on a task of its own, or at once here
  // after Close. The resolver must outlive the completion.
  void ForwardAsync(const platform::Context& ctx, std::span<const uint8_t> bs, std::string_view family,
                    platform::net::AddrPort from, forwarder::ForwardDone done);

  // A query of a peer that uses this node as exit node: a name allow
  // refuses (asked with the name exactly as written) gets REFUSED;
  // otherwise one lookup through the system's resolver answers it
  // (exitnode.h). "bad query" for a query that does not parse.
  platform::Result<std::vector<uint8_t>> HandlePeerDNSQuery(const platform::Context& ctx,
                                                            std::span<const uint8_t> query,
                                                            platform::net::AddrPort from,
                                                            const std::function<bool(std::string_view)>& allow);
  // For tests: the system resolver HandlePeerDNSQuery asks.
  void SetSystemResolverForTest(std::shared_ptr<SystemResolver> s) { sysResolver_ = std::move(s); }

  bool HasConfiguredRouteFor(const dnsname::FQDN& name) const { return forwarder_->HasConfiguredRouteFor(name); }
  ResolverList GetUpstreamResolvers(const dnsname::FQDN& name) const { return forwarder_->GetUpstreamResolvers(name); }
  // Takes and releases mu_, then the forwarder's lock.
  void ProbeLocks() EXCLUDES(mu_);
  // Idempotent.
  void Close();

  // For tests: the clock of deadlines, SOA serials and the forwarded-name log.
  void SetClockForTest(std::shared_ptr<const vdtime::Clock> c);

 private:
  friend class LocalAnswerer;

  // The configuration a query reads, replaced whole by SetConfig. The
  // indexes are views of hostToIP's names and addresses and subdomainHosts'
  // members, for lookups of a name's text without a copy; they make a Local
  // immovable. The two host indexes are open-addressing tables of entry
  // numbers in hostToIP's array (8 and 4 bytes a slot, no node each): a
  // network's every peer has an entry in both. Names come from the host
  // names peers pick, so they are hashed under the process's secret key.
  struct Local {
    Local() = default;
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;
    // The name of ip, the last of hostToIP's names that has it; null if none.
    const dnsname::FQDN* hostOf(const Addr& ip) const;
    // The addresses of the name (its text); null if none.
    const HostAddrs* addrsOf(std::string_view name) const;
    // Fills the host indexes from hostToIP.
    void indexHosts();

    std::shared_ptr<const HostMap> hostToIP;
    // No entry (an empty slot); a map holds fewer entries.
    static constexpr uint32_t kNone = UINT32_MAX;
    // Address `ip` of entry `host`.
    struct hostSlot {
      uint32_t host = kNone;
      uint32_t ip = 0;
      bool empty() const { return host == kNone; }
    };
    flatindex::flatIndex<hostSlot> ipToHost;
    std::vector<dnsname::FQDN> localDomains;
    set::Set<dnsname::FQDN> subdomainHosts;
    struct nameSlot {
      uint32_t host = kNone;
      bool empty() const { return host == kNone; }
    };
    flatindex::flatIndex<nameSlot> hostsByName;
    std::unordered_set<std::string_view> subdomainHostNames;
  };
  // What one answer reads: the configuration and the host source.
  struct Snapshot {
    std::shared_ptr<const Local> local;
    std::shared_ptr<VeldDNSHosts> magic;
  };

  Resolver() = default;
  Snapshot snapshot() const EXCLUDES(mu_);
  // The local answer into out (replaced), or ErrNotOurName.
  platform::Error respondOnce(std::span<const uint8_t> bs, const Snapshot& s, std::vector<uint8_t>& out);
  std::pair<Addr, dm::RCode> resolveLocal(std::string_view name, dm::Type typ, const Snapshot& s);
  platform::Error respondReverse(const dnsname::FQDN& name, response& resp, const Local& local,
                                 std::vector<uint8_t>& out) EXCLUDES(mu_);
  std::pair<dnsname::FQDN, dm::RCode> resolveLocalReverse(const dnsname::FQDN& name) EXCLUDES(mu_);
  std::pair<dnsname::FQDN, dm::RCode> fqdnForIPLocked(const Addr& ip, const dnsname::FQDN& name) REQUIRES(mu_);
  // The local domain that holds name (the first listed), or the empty name.
  static dnsname::FQDN authoritativeZoneFor(std::string_view name, const Local& local);

  logger::Logf logf_;
  // logf_ limited per format, for the malformed queries a client can send
  // at will.
  logger::Logf queryLogf_;
  std::shared_ptr<netmon::Monitor> netMon_;  // the dialer's
  std::shared_ptr<vddial::Dialer> dialer_;
  health::Tracker health_;
  std::shared_ptr<forwarder> forwarder_;
  platform::Event closed_;
  vdtime::DefaultClock clock_;
  std::shared_ptr<SystemResolver> sysResolver_;

  mutable platform::Mutex mu_;
  std::shared_ptr<const Local> local_ GUARDED_BY(mu_);
  std::shared_ptr<VeldDNSHosts> magicHosts_ GUARDED_BY(mu_);
  // Moves on (under mu_, after the change) whenever local_ or magicHosts_ is
  // replaced; an answerer whose snapshot is older takes a new one.
  std::atomic<uint64_t> generation_{0};
};

// LocalAnswerer: the local answers of one resolver for one serving thread
// (not thread-safe: one per thread). It keeps a snapshot of the
// configuration and renews it only after SetConfig or SetVeldDNSHosts has
// replaced it, so an answer takes no lock and writes no memory that other
// threads share (one atomic load besides the per-thread counters); answers
// of the network's names and of the service name allocate nothing once out
// has grown to the answers' size (a not-found answer copies its zone's name,
// without an allocation while that is short; asking the host source copies
// the name asked).
// A query that SetConfig overtakes is answered from the configuration
// before it, as Query answers it.
class LocalAnswerer {
 public:
  explicit LocalAnswerer(std::shared_ptr<Resolver> r) : r_(std::move(r)) {}

  // The answer Query gives to bs (which came over family) when the
  // resolver answers it itself, TC bit included, into out (its contents
  // replaced). ErrNotOurName when the name is to be forwarded: the caller
  // then calls Forward (or Query). After Close: "use of closed network
  // connection".
  platform::Error Answer(std::span<const uint8_t> bs, std::string_view family, std::vector<uint8_t>& out);

 private:
  const std::shared_ptr<Resolver> r_;
  uint64_t generation_ = ~uint64_t{0};  // of snap_; none yet
  Resolver::Snapshot snap_;
};

// The address of a 4via6 name (A-B-C-D-via-S, alone or under the network's
// domains) for types A, AAAA and ANY: the zero address for A, or when the
// embedded address is not IPv4; nullopt when the name is not one.
std::optional<Addr> resolveViaDomain(std::string_view name, dm::Type typ);
// The address of a reverse name, when it is one of a single address.
std::optional<Addr> rdnsNameToIPv4(std::string_view name);
std::optional<Addr> rdnsNameToIPv6(std::string_view name);

}  // namespace vd::dns::resolver
