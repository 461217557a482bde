// The upstream forwarder: for every name the resolver does not answer
// itself, the resolvers of the longest matching suffix route, all asked at
// once with a start delay each (a public resolver's DNS-over-HTTPS twin
// first, its plain addresses 500 or 700 ms later), and the first usable
// answer handed back; when every upstream fails, the first failure's own
// SERVFAIL or REFUSED answer, else a synthesised SERVFAIL. A name without
// upstreams gets a SERVFAIL after the log line "no upstream resolvers set,
// returning SERVFAIL".
//
// Thread-safe: routes are replaced whole under mu_ and read as a snapshot;
// any number of queries run at once, each on its caller's task plus one
// task per upstream as it falls due (upstreamRace decides); a query with a
// single upstream asked at once runs that exchange on its own task. The
// upstreams' tasks hold the forwarder alive; every socket a query opens is
// closed by the time forwardWithDestChan returns (its closePool), which
// ends the tasks still blocked on one.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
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
#include "platform/http/client.h"
#include "platform/net/conn.h"
#include "platform/tls/cert.h"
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

// The start delays of one route's resolvers: a DNS-over-HTTPS entry (delay
// 0) for every public resolver's URL first, in order of first appearance;
// then the configured resolvers in order: one that has no IP form or that
// the public table does not know at 0, a plain address of a DoH-only server
// left out, and others at 500 ms for the first of their URL and address
// family and 700 ms for the rest.
std::vector<resolverAndDelay> resolversWithDelays(const ResolverList& resolvers);

// The sockets of one query that must not outlive it. Add and Remove take a
// key (the socket's address) and how to close it; a Remove must come before
// the socket is destroyed. Close closes every member once (results ignored);
// Add after Close closes at once. Thread-safe.
class closePool {
 public:
  void Add(const void* key, std::function<void()> close) EXCLUDES(mu_);
  void Remove(const void* key) EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);
  size_t SizeForTest() const EXCLUDES(mu_);
  // Whether Close ran, and how many members it closed.
  std::pair<bool, size_t> ClosedForTest() const EXCLUDES(mu_);

 private:
  mutable platform::Mutex mu_;
  std::map<const void*, std::function<void()>> m_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  size_t closedMembers_ GUARDED_BY(mu_) = 0;
};

// A process-wide fresh value (never 0, never given twice) for a forwarder's
// routes generation.
uint64_t NextRoutesGeneration();

// One forwarded query, shared by its per-resolver tasks.
struct forwardQuery {
  uint64_t txid = 0;             // bytes 0-1 of the query, 0 when shorter than a header
  std::vector<uint8_t> packet;   // as sent upstream (EDNS size clamped)
  std::string family;            // "udp" or "tcp": how the client's query came
  platform::net::AddrPort src;   // the client
  std::shared_ptr<closePool> closeOnCtxDone;
};

// The query packet (EDNS size already clamped) as it goes upstream for the
// client src, which asked over family; no close pool yet.
forwardQuery makeForwardQuery(std::vector<uint8_t> packet, std::string_view family, platform::net::AddrPort src);
std::shared_ptr<forwardQuery> newForwardQuery(std::vector<uint8_t> packet, std::string_view family,
                                              platform::net::AddrPort src);

// An upstream's SERVFAIL (2) or REFUSED (5) over UDP or TCP, with its answer.
// Its text is, and it wraps, errServerFailure or errServerRefused.
class rcodeResponseError final : public platform::ErrorNode {
 public:
  rcodeResponseError(uint16_t rcode, std::vector<uint8_t> res) : rcode(rcode), res(std::move(res)) {}
  std::string Message() const override;
  std::vector<platform::Error> Unwrap() const override;
  const uint16_t rcode;
  const std::vector<uint8_t> res;
};
// A UDP answer with TC for which no TCP answer took its place.
class truncatedResponseError final : public platform::ErrorNode {
 public:
  explicit truncatedResponseError(std::vector<uint8_t> res) : res(std::move(res)) {}
  std::string Message() const override { return "response truncated"; }
  const std::vector<uint8_t> res;
};
// The response code of an upstream's SERVFAIL (2) or REFUSED (5) answer
// m (one shorter than a header counts as REFUSED); none for another code.
std::optional<uint16_t> failureRCode(std::span<const uint8_t> m);
// An rcodeResponseError carrying a copy of m.
platform::Error rcodeError(uint16_t rcode, std::span<const uint8_t> m);
// A UDP attempt's receive buffer: an answer is at most one byte short of
// it, so a filled buffer tells that the datagram may have been longer.
inline constexpr size_t kUDPAnswerBuffer = 4096;
extern const platform::Error errServerFailure;  // "response code indicates server issue"
extern const platform::Error errServerRefused;  // "response code indicates refusal"

// A DNS-over-HTTPS client of one server (doh.h).
class dohClient;
// A UDP attempt's socket (upstream_socket.h).
class upstreamEndpoint;
// The thread that awaits asynchronous forwards (udp_reactor.h).
class udpReactor;
class asyncUDPForward;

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

class forwarder : public std::enable_shared_from_this<forwarder> {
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

  // What forwardAsync tells once: the answer forwardWithDestChan would have
  // queued, or its error.
  using ForwardDone = std::move_only_function<void(platform::Result<std::shared_ptr<Response>>)>;
  // The usual query without a task: a UDP query whose name has one plain
  // upstream on the host, asked at once. Such a query is sent here and its
  // answer awaited by the forwarder's reactor thread, which runs done
  // (once; it must not block) with what forwardWithDestChan under a
  // timeout of `timeout` and ctx would have given, with the same datagrams
  // on the wire (a fresh socket on a random port, TCP after 2 s) and the
  // same counters. For any other query, or when its socket cannot be
  // opened, it returns false and leaves done untouched (the caller then
  // forwards it with forwardWithDestChan). The forwarder must outlive the
  // completions; its destructor ends the queries still waiting as if their
  // context had ended.
  bool forwardAsync(const platform::Context& ctx, const packet& query, platform::Duration timeout,
                    ForwardDone& done) EXCLUDES(mu_);

  // One exchange of q with one upstream: plain DNS over UDP with TCP
  // fallback, or DNS over HTTPS for a URL (transport.cc). An upstream's
  // SERVFAIL or REFUSED over UDP or TCP is an rcodeResponseError. The UDP
  // attempt runs on the calling task, the TCP fallback on a task of its
  // own once due; a UDP attempt's socket closes when its context ends.
  platform::Result<std::shared_ptr<Response>> send(const platform::Context& ctx, const forwardQuery& q,
                                                   const resolverAndDelay& rr) EXCLUDES(mu_);
  platform::Result<std::vector<uint8_t>> sendUDP(const platform::Context& ctx, const forwardQuery& q,
                                                 const dnstype::Resolver& r);
  platform::Result<std::vector<uint8_t>> sendTCP(const platform::Context& ctx, const forwardQuery& q,
                                                 const dnstype::Resolver& r);
  platform::Result<std::shared_ptr<Response>> sendDoH(const platform::Context& ctx, const std::string& url,
                                                      dohClient& c, std::span<const uint8_t> query);
  // DNS over HTTP to a peer's DNS service, through the dialer's peer API
  // client.
  platform::Result<std::shared_ptr<Response>> sendDoHPeerAPI(const platform::Context& ctx, const std::string& url,
                                                             std::span<const uint8_t> query);
  // The cached client of an "https://" resolver, made on first use; null
  // when the server's addresses are unknown.
  std::shared_ptr<dohClient> getDoHClientForResolver(const dnstype::Resolver& r) EXCLUDES(mu_);
  // A datagram socket for the resolver at ipp: through the userspace stack
  // when the dialer says the address belongs to it, else a fresh socket of
  // the address's family on a port the system picks at random.
  platform::Result<std::unique_ptr<upstreamEndpoint>> dialUDP(const platform::Context& ctx,
                                                              const platform::net::AddrPort& ipp);

  void probeLocks() EXCLUDES(mu_);
  // Ends the forwarder's lifetime context; queries in flight run on.
  void Close();

  ~forwarder();

  // For tests.
  void SetClockForTest(std::shared_ptr<const vdtime::Clock> c) { clock_ = vdtime::DefaultClock(std::move(c)); }
  // The roots DNS-over-HTTPS servers are verified against (unset: the
  // machine's). Set before the first query.
  void SetDoHRootsForTest(platform::tls::CertPool roots) { dohRoots_ = std::move(roots); }
  // Told each query's socket pool as it is made. Set before the first query.
  void SetPoolHookForTest(std::function<void(std::shared_ptr<closePool>)> f) { poolHookForTest_ = std::move(f); }
  // Told each upstream error as the query's loop takes it.
  void SetErrorHookForTest(std::function<void(const platform::Error&)> f) { errorHookForTest_ = std::move(f); }
  // Asynchronous forwards not yet over (each holds its socket until then).
  size_t AsyncInFlightForTest() const;
  // Told the duration of each grace timer as it is armed.
  void SetGraceHookForTest(std::function<void(platform::Duration)> f) { graceHookForTest_ = std::move(f); }

 private:
  friend class asyncUDPForward;
  forwarder();
  std::shared_ptr<const std::vector<route>> routesSnapshot() const EXCLUDES(mu_);
  // Reports the forwarder failing to reach rs (the health warning).
  void markFailing(const std::vector<resolverAndDelay>& rs);
  // Whether a datagram d (cut to the buffer) from `from` is the answer a UDP
  // attempt at ipp for txid waits for: one from elsewhere, too short or of
  // another ID is dropped (counted or logged).
  bool udpDatagramIsAnswer(std::span<const uint8_t> d, const platform::net::AddrPort& from,
                           const platform::net::AddrPort& ipp, uint16_t txid);
  // What a UDP attempt makes of its answer, n bytes read into buf (buf may
  // hold fewer): cut to kUDPAnswerBuffer - 1, TC set when cut or longer
  // than q may take, the OPT size clamped; an upstream's SERVFAIL or
  // REFUSED as an rcodeResponseError.
  platform::Result<std::vector<uint8_t>> udpAnswer(std::vector<uint8_t> buf, size_t n, const forwardQuery& q);
  // The calling thread's reactor for an asynchronous forward (each thread
  // keeps to one, the threads spread over them in turn); they start with
  // the first call; null when none could start.
  udpReactor* reactor();

  logger::Logf logf_;
  std::shared_ptr<netmon::Monitor> netMon_;
  ForwardLinkSelector* linkSel_ = nullptr;
  std::shared_ptr<vddial::Dialer> dialer_;
  health::Tracker health_;
  std::shared_ptr<const controlknobs::Knobs> controlKnobs_;
  bool verboseFwd_ = false;
  vdtime::DefaultClock clock_;
  std::optional<platform::tls::CertPool> dohRoots_;
  std::function<void(std::shared_ptr<closePool>)> poolHookForTest_;
  std::function<void(platform::Duration)> graceHookForTest_;
  std::function<void(const platform::Error&)> errorHookForTest_;
  platform::Context ctx_;
  platform::CancelFunc ctxCancel_;

  mutable platform::Mutex mu_;
  std::shared_ptr<const std::vector<route>> routes_ GUARDED_BY(mu_) = std::make_shared<const std::vector<route>>();
  bool acceptDNS_ GUARDED_BY(mu_) = false;
  // Which routes_ and acceptDNS_ are set: a value no other forwarder's
  // routes ever had, new with each setRoutes (written under mu_), so that
  // forwardAsync's callers may keep what they read until it changes.
  std::atomic<uint64_t> routesGen_{NextRoutesGeneration()};
  std::map<std::string, std::shared_ptr<dohClient>> dohClient_ GUARDED_BY(mu_);

  // Last, so that it goes first: its entries use the members above.
  std::once_flag reactor_once_;
  std::vector<std::unique_ptr<udpReactor>> reactors_;  // set once, by reactor_once_
};

// The DNS-over-HTTPS client cache key: the URL alone without bootstrap
// addresses or for a URL of the public table; else the URL, a zero byte and
// the addresses joined by ",".
std::string dohClientCacheKey(std::string_view url, const std::vector<platform::net::Addr>& bootstrap);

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
// longer than the query's OPT payload size (a size below 512 counts as 512),
// 512 without one. Never shortens the answer.
void checkResponseSizeAndSetTC(std::span<uint8_t> answer, std::span<const uint8_t> query, std::string_view family);

}  // namespace vd::dns::resolver
