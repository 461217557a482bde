// The upstream forwarder: for every name the resolver does not answer
// itself, the resolvers of the longest matching suffix route, and the
// answer handed back.
//
// Exchanging queries with upstream resolvers is not built yet: a name whose
// route has resolvers is answered with a synthesised SERVFAIL, as when every
// upstream fails; a name without one gets the same answer after the log line
// "no upstream resolvers set, returning SERVFAIL". No resolver gets a start
// delay or a DNS-over-HTTPS twin yet.
//
// Thread-safe: routes are replaced whole under mu_ and read as a snapshot;
// any number of queries run at once, each on its caller's task.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "health/health.h"
#include "net/dns/resolver/logwriters.h"
#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/dnsmessage/dnsmessage.h"
#include "platform/net/addr_port.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "types/dnstype/dnstype.h"
#include "types/logger/logger.h"
#include "util/dnsname/dnsname.h"
#include "vdtime/clock.h"

namespace vd {
namespace netmon { class Monitor; }
namespace controlknobs { struct Knobs; }
namespace vddial { class Dialer; }
}  // namespace vd

namespace vd::dns::resolver {

struct Response;
using ResponseChan = platform::Chan<std::shared_ptr<Response>>;

// Picks the interface for upstream traffic to an address (its name; empty
// for the default). Stored by the forwarder, never consulted.
class ForwardLinkSelector {
 public:
  virtual ~ForwardLinkSelector() = default;
  virtual std::string PickLink(const platform::net::Addr& ip) = 0;
};

struct resolverAndDelay {
  std::shared_ptr<dnstype::Resolver> name;
  platform::Duration startDelay;
};

struct route {
  dnsname::FQDN Suffix;
  std::vector<resolverAndDelay> Resolvers;  // empty: no upstream under Suffix
};

// One query as it reached the node.
struct packet {
  std::span<const uint8_t> bs;
  std::string_view family;  // "udp" or "tcp"
  platform::net::AddrPort addr;
};

class forwarder {
 public:
  // netMon is required ("nil netMon" stops the process otherwise). The
  // dialer is kept for the upstream transports; linkSel and knobs may be
  // null.
  static std::shared_ptr<forwarder> New(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon,
                                        ForwardLinkSelector* linkSel, std::shared_ptr<vddial::Dialer> dialer,
                                        health::Tracker health, std::shared_ptr<const controlknobs::Knobs> knobs);

  // Replaces the routes: one per suffix of routes (an empty list marks a
  // local domain, whose names have no upstream), sorted so that more
  // specific suffixes come first and the root last.
  void setRoutes(const RouteMap& routes, bool acceptDNS) EXCLUDES(mu_);
  // The resolvers of the first route that covers name (possibly none,
  // never those of a shorter suffix).
  std::vector<resolverAndDelay> resolvers(const dnsname::FQDN& name) const EXCLUDES(mu_);
  ResolverList GetUpstreamResolvers(const dnsname::FQDN& name) const;
  // Whether some route covers name; the root covers every name.
  bool HasConfiguredRouteFor(const dnsname::FQDN& name) const EXCLUDES(mu_);

  // Answers query through responseChan (room for one): on success exactly
  // one Response was put there; on an error nothing was.
  platform::Error forwardWithDestChan(const platform::Context& ctx, const packet& query,
                                      const ResponseChan& responseChan) EXCLUDES(mu_);

  void probeLocks() EXCLUDES(mu_);
  // Ends the forwarder's lifetime context; queries in flight run on.
  void Close();

  // For tests.
  void SetClockForTest(std::shared_ptr<const vdtime::Clock> c) { clock_ = vdtime::DefaultClock(std::move(c)); }

 private:
  forwarder() = default;
  std::shared_ptr<const std::vector<route>> routesSnapshot() const EXCLUDES(mu_);

  logger::Logf logf_;
  std::shared_ptr<netmon::Monitor> netMon_;
  ForwardLinkSelector* linkSel_ = nullptr;
  std::shared_ptr<vddial::Dialer> dialer_;
  health::Tracker health_;
  std::shared_ptr<const controlknobs::Knobs> controlKnobs_;
  bool verboseFwd_ = false;
  vdtime::DefaultClock clock_;
  platform::Context ctx_;
  platform::CancelFunc ctxCancel_;

  mutable platform::Mutex mu_;
  std::shared_ptr<const std::vector<route>> routes_ GUARDED_BY(mu_) = std::make_shared<const std::vector<route>>();
  bool acceptDNS_ GUARDED_BY(mu_) = false;
};

// Whether upstream TCP and DNS-over-HTTPS dials follow the network's routes:
// VD_DEBUG_DNS_FORWARD_USE_ROUTES when set, else true. The knobs are not
// consulted.
bool ShouldUseRoutes(const controlknobs::Knobs* knobs);

// The lowered, fully qualified name and the type of a query's first
// question; "not a DNS query" for a response, the parser's or the name
// check's error otherwise.
platform::Result<std::pair<dnsname::FQDN, platform::dnsmessage::Type>> nameFromQuery(std::span<const uint8_t> bs);

// An NXDOMAIN (RA = RD, RCODE 3) or SERVFAIL (AA set, RCODE 2) answer to
// query: its header with QR set and its first question exactly, nothing
// else, no name compression.
platform::Result<std::vector<uint8_t>> nxDomainResponse(std::span<const uint8_t> query);
platform::Result<std::vector<uint8_t>> servfailResponse(std::span<const uint8_t> query);

// The EDNS(0) OPT record when it is the message's last 11 bytes, carries no
// options and has version 0 (the message at least 23 bytes with a non-zero
// ARCOUNT): its UDP payload size and the record's bytes.
struct OPTRecord {
  uint16_t udpSize = 0;
  std::span<const uint8_t> bytes;
};
std::optional<OPTRecord> findOPTRecord(std::span<const uint8_t> msg);
// Lowers a recognised OPT record's payload size to max when it is above.
void clampEDNSSize(std::span<uint8_t> msg, uint16_t max);
// For family "udp": sets TC on an answer (of at least 12 bytes, TC clear)
// longer than the query's OPT payload size, 512 without one. Never shortens
// the answer.
void checkResponseSizeAndSetTC(std::span<uint8_t> answer, std::span<const uint8_t> query, std::string_view family);

}  // namespace vd::dns::resolver
