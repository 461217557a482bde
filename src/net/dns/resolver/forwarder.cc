/*
 * Answers a DNS query by asking the upstream resolvers of the most specific route that contains
 * its name. forwardWithDestChan drives the work: it parses the name, settles some queries with a
 * locally built response, and otherwise starts upstream exchanges as upstreamRace schedules them,
 * then puts the winning answer or a failure response on the caller's channel. setRoutes must have
 * supplied the routes; it sorts them and works out start delays beforehand, then swaps the list in
 * under mu_. The sockets of a forwarded query share one closePool, which is closed together with
 * the query's context so that losing exchanges end.
 */
#include "net/dns/resolver/forwarder.h"

#include <algorithm>
#include <set>

#include "net/dns/publicdns/publicdns.h"
#include "net/dns/resolver/fwdlog.h"
#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/query.h"
#include "net/dns/resolver/resolver.h"
#include "net/dns/resolver/upstream_race.h"
#include "platform/chan/select.h"
#include "platform/crypto/sha.h"
#include "platform/encoding/base64.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"
#include "platform/dnsmessage/builder.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"

namespace vd::dns::resolver {

namespace {

using platform::Error;
using platform::Errorf;
using platform::Result;

constexpr uint16_t kMaxUpstreamEDNS = 4095;
// An OPT record without options: 1 byte of root name, 2 of type, 2 of class (the UDP size), 4 of
// TTL (extended rcode, version, flags) and 2 of data length make 11.
constexpr size_t kOPTLen = 11;
// Plain addresses of a public resolver start after its DNS-over-HTTPS
// twin: the first of each family at 500 ms, the others at 700 ms.
constexpr platform::Duration kFirstPlainDelay = 500 * platform::Millisecond;
constexpr platform::Duration kLaterPlainDelay = 700 * platform::Millisecond;

// Puts r into ch, waiting for room until ctx ends ("waiting to send <what>").
Error Deliver(const platform::Context& ctx, const ResponseChan& ch, std::shared_ptr<Response> r,
              std::string_view what) {
  // Trying without waiting first means that a response for which there is room is handed over even
  // when ctx has already ended.
  if (ch.TrySend(r)) return {};
  bool sent = false;
  platform::Select(platform::OnSend(ch, std::move(r), [&](bool ok) { sent = ok; }),
                   platform::OnEvent(ctx.Done(), [] {}));
  if (sent) return {};
  Error why = ctx.Err();
  // The send can also fail while ctx is still live; ErrClosed then stands in, so that the wrapped
  // error is never empty.
  if (!why) why = platform::net::ErrClosed;
  return Errorf("waiting to send %s: %w", what, why);
}

// The synthesised answers: the query's header with QR, its first question
// as it appeared.
Result<std::vector<uint8_t>> Synthesise(std::span<const uint8_t> query, bool nxdomain) {
  dnsParser p;
  if (Error e = parseQuery(p, query)) return e;
  // Starting from the query's own header keeps its transaction ID, which the client needs to match
  // the response. Only the question is added below, so an OPT record in the query is not echoed.
  dm::Header h = p.Header;
  h.Response = true;
  if (nxdomain) {
    h.RecursionAvailable = h.RecursionDesired;
    h.RCode = dm::RCode::NameError;
  } else {
    h.Authoritative = true;
    h.RCode = dm::RCode::ServerFailure;
  }
  dm::Builder b({}, h);
  if (Error e = b.StartQuestions()) return e;
  if (Error e = b.AddQuestion(p.Question)) return e;
  return b.Finish();
}

}  // namespace

forwardQuery makeForwardQuery(std::vector<uint8_t> packet, std::string_view family, platform::net::AddrPort src) {
  forwardQuery fq;
  // The ID is read before packet is moved from on the next line. Bytes 0x12 0x34 give 0x1234; a
  // packet shorter than the 12-byte DNS header gives 0.
  fq.txid = packet.size() >= 12 ? static_cast<uint64_t>(packet[0] << 8 | packet[1]) : 0;
  fq.packet = std::move(packet);
  fq.family = std::string(family);
  fq.src = src;
  return fq;
}

std::shared_ptr<forwardQuery> newForwardQuery(std::vector<uint8_t> packet, std::string_view family,
                                              platform::net::AddrPort src) {
  return std::make_shared<forwardQuery>(makeForwardQuery(std::move(packet), family, src));
}

std::shared_ptr<forwarder> forwarder::New(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon,
                                          ForwardLinkSelector* linkSel, std::shared_ptr<vddial::Dialer> dialer,
                                          health::Tracker health, std::shared_ptr<const controlknobs::Knobs> knobs) {
  if (netMon == nullptr) platform::Fatal("nil netMon");
  // The forwarder has to be owned by a shared_ptr, because the tasks started for a query keep it
  // alive through shared_from_this.
  std::shared_ptr<forwarder> f(new forwarder());
  f->logf_ = logger::WithPrefix(std::move(logf), "forward: ");
  f->netMon_ = std::move(netMon);
  // Held as a raw pointer and not owned, so the selector has to outlive its use here.
  f->linkSel_ = linkSel;
  f->dialer_ = std::move(dialer);
  f->health_ = health;
  f->controlKnobs_ = std::move(knobs);
  // Read once at construction; changing the knob later does not affect this forwarder.
  f->verboseFwd_ = GetKnobs().debugDNSForwardSend();
  std::tie(f->ctx_, f->ctxCancel_) = platform::WithCancel(platform::Background());
  return f;
}

// Replaces the whole route table; nothing is merged with the earlier one. Delays and sorting are
// done before mu_ is taken, so the lock is held just for the swap. Routes with equally many labels
// may stay in any order, since two different suffixes of the same length cannot both contain one
// name.
void forwarder::setRoutes(const RouteMap& routes, bool acceptDNS) {
  auto list = std::make_shared<std::vector<route>>();
  list->reserve(routes.size());
  for (const auto& [suffix, rs] : routes) {
    list->push_back(route{suffix, resolversWithDelays(rs)});
  }
  // More labels first; the root has none and so comes last.
  std::stable_sort(list->begin(), list->end(),
                   [](const route& a, const route& b) { return a.Suffix.NumLabels() > b.Suffix.NumLabels(); });
  platform::MutexLock lock(mu_);
  routes_ = std::move(list);
  acceptDNS_ = acceptDNS;
  // Stored after the new list is in place, so a reader that sees this generation and then takes a
  // snapshot gets this list or a later one.
  routesGen_.store(NextRoutesGeneration(), std::memory_order_release);
}

std::shared_ptr<const std::vector<route>> forwarder::routesSnapshot() const {
  platform::MutexLock lock(mu_);
  return routes_;
}

// Relies on the order made by setRoutes: the first suffix that contains the name is the most
// specific. For host.corp.example, a corp.example route (two labels) is met before the root
// (none). The search stops at that route even if its resolver list is empty, so such a route hides
// the wider ones.
std::vector<resolverAndDelay> forwarder::resolvers(const dnsname::FQDN& name) const {
  for (const route& r : *routesSnapshot()) {
    if (r.Suffix.Contains(name)) return r.Resolvers;
  }
  return {};
}

ResolverList forwarder::GetUpstreamResolvers(const dnsname::FQDN& name) const {
  ResolverList out;
  for (const resolverAndDelay& r : resolvers(name)) out.push_back(r.name);
  return out;
}

// Not the same as resolvers() returning something: a matching route with an empty resolver list
// still counts here.
bool forwarder::HasConfiguredRouteFor(const dnsname::FQDN& name) const {
  for (const route& r : *routesSnapshot()) {
    if (r.Suffix.Contains(name)) return true;
  }
  return false;
}

// Returns no error once a response is on responseChan, and that includes NXDOMAIN and SERVFAIL
// responses; an error means that nothing was put there. A query whose name cannot be parsed gets
// an error and no response.
Error forwarder::forwardWithDestChan(const platform::Context& ctx, const packet& query,
                                     const ResponseChan& responseChan) {
  Counters& m = Metrics();
  m.query_fwd->Add(1);
  Result<std::pair<dnsname::FQDN, dm::Type>> q = nameFromQuery(query.bs);
  if (!q.ok()) {
    m.query_fwd_error_name->Add(1);
    return q.error();
  }
  const dnsname::FQDN& name = q->first;
  // Derived from the caller's context, so it ends when the caller gives up and also when this
  // function returns. The guard below covers the early returns; further down, Done cancels first
  // and this guard cancels again.
  auto [qctx_, cancel] = platform::WithCancel(ctx);
  const platform::Context qctx = qctx_;
  struct Cancel {
    platform::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_return{cancel};

  // Answered here before any route is consulted, so these names never reach an upstream and are
  // not recorded by AddForwardedName.
  if (hasRDNSBonjourPrefix(name.str())) {
    m.query_fwd_drop_bonjour->Add(1);
    Result<std::vector<uint8_t>> nx = nxDomainResponse(query.bs);
    if (!nx.ok()) return nx.error();
    return Deliver(qctx, responseChan, std::make_shared<Response>(Response{std::move(*nx), nullptr}), "NXDOMAIN");
  }
  AddForwardedName(name.str(), clock_.Now());

  // The query as it would go upstream: a payload size above 4095 is lowered.
  std::vector<uint8_t> upstream(query.bs.begin(), query.bs.end());
  clampEDNSSize(upstream, kMaxUpstreamEDNS);

  std::vector<resolverAndDelay> rs;
  bool accept_dns = false;
  {
    platform::MutexLock lock(mu_);
    accept_dns = acceptDNS_;
  }
  rs = resolvers(name);
  if (rs.empty()) {
    m.query_fwd_error_no_upstream->Add(1);
    logf_("no upstream resolvers set, returning SERVFAIL");
    Result<std::vector<uint8_t>> fail = servfailResponse(upstream);
    if (!fail.ok()) return fail.error();
    return Deliver(qctx, responseChan, std::make_shared<Response>(Response{std::move(*fail), nullptr}), "SERVFAIL");
  }
  // Having upstreams is enough to clear the warning at this point; markFailing raises it again if
  // the race ends in a way that calls for it.
  health_.SetHealthy(DNSForwarderFailing());

  // Shared, because tasks may still be using the packet and the pool after this function has
  // returned.
  std::shared_ptr<forwardQuery> fq = newForwardQuery(std::move(upstream), query.family, query.addr);
  fq->closeOnCtxDone = std::make_shared<closePool>();
  if (poolHookForTest_) poolHookForTest_(fq->closeOnCtxDone);
  // On every way out: the query's context first, so that late tasks stop
  // waiting, then its sockets, so that tasks blocked in a read return.
  struct Done {
    platform::CancelFunc& cancel;
    closePool& pool;
    ~Done() {
      cancel();
      pool.Close();
    }
  } done{cancel, *fq->closeOnCtxDone};
  const uint16_t id = static_cast<uint16_t>(fq->txid);
  const dm::Type qtype = q->second;
  if (verboseFwd_) {
    // The log line identifies the name by its length and the first 3 bytes of its SHA-256, which
    // is 4 base64 characters, and does not show the name itself.
    const auto sum = platform::crypto::Sha256::Sum(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.str().data()), name.str().size()));
    const std::string hash =
        platform::encoding::Base64Encode(platform::encoding::kRawStdEncoding, std::span(sum.data(), 3));
    logf_("request(%d, %v, %d, %s) %d...", id, qtype, name.str().size(), hash, fq->packet.size());
  }

  // Room for one each: a task that finds its queue full waits for room or
  // for the query's end, so a late task never blocks the loop below.
  using Answer = std::pair<size_t, std::shared_ptr<Response>>;
  using Failure = std::pair<size_t, Error>;
  platform::Chan<Answer> answers(1);
  platform::Chan<Failure> errors(1);
  std::vector<platform::Duration> delays;
  delays.reserve(rs.size());
  for (const resolverAndDelay& rd : rs) delays.push_back(rd.startDelay);
  upstreamRace race(delays, accept_dns, clock_.Now());
  // Upstream i's exchange, on a task of its own.
  auto ask = [&](size_t i) {
    // Everything is captured by value, since the task can outlive this stack frame. The index i
    // travels with the result so that the race and errs can tell which upstream it belongs to.
    platform::Go([self = shared_from_this(), fq, rd = rs[i], i, qctx, answers, errors] {
      Result<std::shared_ptr<Response>> r = self->send(qctx, *fq, rd);
      // A DNS-over-HTTPS exchange may have run a handshake on this thread.
      platform::tls::ReleaseThreadState();
      if (r.ok()) {
        platform::Select(platform::OnSend(answers, Answer{i, std::move(*r)}), platform::OnEvent(qctx.Done()));
      } else {
        platform::Select(
            platform::OnSend(errors, Failure{i, Errorf("resolving using %q: %w", rd.name->Addr, r.error())}),
            platform::OnEvent(qctx.Done()));
      }
    });
  };

  auto servers = [&rs] {
    std::vector<std::string> out;
    for (const resolverAndDelay& rd : rs) out.push_back(rd.name->Addr);
    return out;
  };
  auto mark_failing = [&] { markFailing(rs); };
  std::vector<Error> errs(rs.size());
  std::shared_ptr<Response> answer;
  bool grace_started = false;  // told to the test hook once its timer runs
  auto answered = [&](Answer a) {
    answer = std::move(a.second);
    return race.Answered(a.first);
  };
  // Records the error under its upstream's index, because the race's decisions name an upstream by
  // index and the error is looked up there later. The rcode is read before the move, as rc points
  // into f.second. Rcode 5 counts as a refusal, any other response code as a server failure, and
  // an error without one, such as a network failure, as kOther.
  auto failed = [&](Failure f) {
    if (errorHookForTest_) errorHookForTest_(f.second);
    upstreamRace::Failure kind = upstreamRace::Failure::kOther;
    if (const auto* rc = platform::As<rcodeResponseError>(f.second)) {
      kind = rc->rcode == 5 ? upstreamRace::Failure::kRefused : upstreamRace::Failure::kServFail;
    }
    errs[f.first] = std::move(f.second);
    const bool had_grace = race.grace().has_value();
    upstreamRace::Decision d = race.Failed(f.first, kind, clock_.Now());
    // True only for the failure that began the grace period, so the test hook runs once and not
    // for each later error.
    grace_started = !had_grace && race.grace();
    return d;
  };
  auto deliver = [&]() -> Error {
    // The size is taken first because answer is moved into Deliver; for the same reason this
    // lambda can run only once per query.
    const size_t n = answer ? answer->Bs.size() : 0;
    if (Error err = Deliver(qctx, responseChan, std::move(answer), "response")) {
      m.query_fwd_error_context->Add(1);
      return err;
    }
    if (verboseFwd_) logf_("response(%d, %v, %d) = %d, nil", id, qtype, name.str().size(), n);
    m.query_fwd_success->Add(1);
    health_.SetHealthy(DNSForwarderFailing());
    return {};
  };
  // Tells the client about the failure. Without synthesize the upstream's own error response is
  // passed on, which requires that errs[d.upstream] holds an rcodeResponseError; otherwise a
  // SERVFAIL is built from the query. Once the response is delivered the result is no error, and
  // the upstream's error surfaces only if building or delivering fails.
  auto send_failure = [&](const upstreamRace::Decision& d) -> Error {
    const Error& first_err = errs[d.upstream];
    std::shared_ptr<Response> r;
    if (!d.synthesize) {
      r = std::make_shared<Response>(Response{platform::As<rcodeResponseError>(first_err)->res, nullptr});
    } else {
      Result<std::vector<uint8_t>> sf = servfailResponse(fq->packet);
      if (!sf.ok()) {
        logf_("building servfail response: %v", sf.error());
        return first_err;
      }
      r = std::make_shared<Response>(Response{std::move(*sf), nullptr});
    }
    const size_t n = r->Bs.size();
    if (Deliver(qctx, responseChan, std::move(r), "failure")) {
      m.query_fwd_error_context->Add(1);
      m.query_fwd_error_context_got_error->Add(1);
      if (d.markFailingIfUndelivered) mark_failing();
      return first_err;
    }
    if (verboseFwd_) logf_("forwarder response(%d, %v, %d) = %d, %v", id, qtype, name.str().size(), n, first_err);
    return {};
  };
  // The query ended before a decision, so nothing is put on responseChan. If an upstream had
  // already failed, its error is returned as more telling than the timeout; otherwise the error
  // lists the servers, and the caller's context error is preferred to that of the derived one.
  auto expired = [&](const upstreamRace::Decision& d) -> Error {
    m.query_fwd_error_context->Add(1);
    if (!d.gotError) {
      if (d.markFailing) mark_failing();
      return Errorf("waiting for response or error from %v: %w", servers(), ctx.Err() ? ctx.Err() : qctx.Err());
    }
    m.query_fwd_error_context_got_error->Add(1);
    return errs[d.upstream];
  };

  auto carry_out = [&](const upstreamRace::Decision& d) -> Error {
    switch (d.kind) {
      case upstreamRace::Decision::kDeliver:
        return deliver();
      case upstreamRace::Decision::kSendFailure:
        return send_failure(d);
      case upstreamRace::Decision::kExpired:
        return expired(d);
      case upstreamRace::Decision::kNone:
        break;
    }
    return platform::NewError("forwarder decided nothing");  // not reached: a race of one decides
  };

  const std::vector<size_t> first = race.Due(clock_.Now());
  if (rs.size() == 1 && first.size() == 1) {
    // One upstream, asked at once: its exchange runs on this task, with
    // nothing to wait for beside it. The query's end closes its sockets,
    // which ends an exchange blocked on one.
    const std::function<bool()> stop = platform::AfterFunc(qctx, [pool = fq->closeOnCtxDone] { pool->Close(); });
    Result<std::shared_ptr<Response>> r = send(qctx, *fq, rs[0]);
    (void)stop();
    // A DNS-over-HTTPS exchange may have run a handshake on this thread.
    if (rs[0].name->Addr.starts_with("http")) platform::tls::ReleaseThreadState();
    // Success is checked before the context, so an answer that arrived just as the query ended is
    // still offered to the caller.
    if (r.ok()) return carry_out(answered(Answer{0, std::move(*r)}));
    // An exchange cut short by the query's end reports no error of its own.
    if (qctx.Err()) return carry_out(race.Ended());
    return carry_out(failed(Failure{0, Errorf("resolving using %q: %w", rs[0].name->Addr, r.error())}));
  }
  for (size_t i : first) ask(i);
  // One timer for the race's next wake (a later start or the grace's end);
  // without one, a channel nobody sends on.
  platform::Chan<platform::Time> wake(1);
  std::shared_ptr<vdtime::TimerController> timer;
  std::optional<platform::Time> armed;
  struct StopTimer {
    std::shared_ptr<vdtime::TimerController>& t;
    ~StopTimer() {
      if (t) t->Stop();
    }
  } stop_timer{timer};
  for (;;) {
    // The timer is replaced only when the wake time changes. If the wake moves from 500 ms to 700
    // ms after the start, and the first has just fired, the new timer runs for 200 ms. The fresh
    // channel matters: a tick left over from the old timer cannot be mistaken for the new one.
    if (const std::optional<platform::Time> next = race.nextWake(); next != armed) {
      if (timer) timer->Stop();
      timer.reset();
      wake = platform::Chan<platform::Time>(1);
      if (next) std::tie(timer, wake) = clock_.NewTimer(next->Sub(clock_.Now()));
      armed = next;
    }
    if (grace_started) {
      grace_started = false;
      if (graceHookForTest_) graceHookForTest_(*race.grace());
    }
    upstreamRace::Decision d;
    bool woke = false;
    platform::Select(platform::OnRecv(answers,
                                      [&](std::optional<Answer> v) {
                                        if (v) d = answered(std::move(*v));
                                      }),
                     platform::OnRecv(errors,
                                      [&](std::optional<Failure> v) {
                                        if (v) d = failed(std::move(*v));
                                      }),
                     platform::OnRecv(wake, [&] { woke = true; }),
                     platform::OnEvent(qctx.Done(), [&] { d = race.Ended(); }));
    if (woke) {
      // Forgetting the fired time makes the next pass arm a new timer if the race still wants a
      // wake, even one at the same instant.
      armed.reset();  // fired
      const platform::Time now = clock_.Now();
      for (size_t i : race.Due(now)) ask(i);
      // Upstreams due by now have just been started, so a wake time that is still not in the
      // future can only be the end of the grace period.
      if (const std::optional<platform::Time> next = race.nextWake(); next && !now.Before(*next)) {
        // The grace is over: an answer already waiting wins; otherwise every
        // error waiting counts before the failure goes.
        if (std::optional<Answer> a = answers.TryRecv()) {
          d = answered(std::move(*a));
        } else {
          // Stops as soon as one of the errors settles the race; any error left in the queue is
          // then ignored.
          while (d.kind == upstreamRace::Decision::kNone) {
            std::optional<Failure> e = errors.TryRecv();
            if (!e) break;
            d = failed(std::move(*e));
          }
          if (d.kind == upstreamRace::Decision::kNone) d = race.Wake(now);
        }
      }
    }
    // With no decision yet, the loop goes round and re-arms the timer, since a failure or a start
    // may have moved the next wake.
    if (d.kind != upstreamRace::Decision::kNone) return carry_out(d);
  }
}

// Lists the servers of the query comma-separated in the warning's arguments. The warning is
// cleared by the next delivered answer, or sooner by the next query that finds upstreams.
void forwarder::markFailing(const std::vector<resolverAndDelay>& rs) {
  std::string list;
  for (const resolverAndDelay& rd : rs) list += (list.empty() ? "" : ",") + rd.name->Addr;
  health::Args args;
  args[std::string(kArgDNSServers)] = list;
  health_.SetUnhealthy(DNSForwarderFailing(), args);
}

// Returns once mu_ could be taken, so it blocks for as long as another thread holds that lock.
void forwarder::probeLocks() { platform::MutexLock lock(mu_); }

// Only cancels ctx_ and waits for nothing; tasks started for a query hold their own reference and
// may still be running when this returns.
void forwarder::Close() { ctxCancel_(); }

// Works in two passes, so all DNS-over-HTTPS entries come first, one per URL, with no delay. The
// second pass adds the plain addresses. Two IPv4 and two IPv6 addresses of one public resolver
// give the HTTPS entry at 0, then 500 and 700 ms for the IPv4 pair and 500 and 700 ms for the IPv6
// pair. Resolvers without a known HTTPS twin start at once.
std::vector<resolverAndDelay> resolversWithDelays(const ResolverList& resolvers) {
  struct Twin {
    std::string url;
    bool onlyDoH = false;
  };
  std::vector<resolverAndDelay> out;
  std::map<std::string, bool> only_doh;  // per URL seen
  for (const auto& r : resolvers) {
    std::optional<platform::net::AddrPort> ipp = r ? r->IPPort() : std::nullopt;
    if (!ipp) continue;
    const publicdns::DoHEndpoint e = publicdns::DoHEndpointFromIP(ipp->Address());
    if (!e.ok || only_doh.contains(e.url)) continue;
    only_doh[e.url] = e.onlyDoH;
    out.push_back({std::make_shared<dnstype::Resolver>(dnstype::Resolver{e.url, {}, false}), platform::Duration()});
  }
  std::set<std::pair<std::string, int>> seen;  // (URL, address bits) of earlier plain entries
  for (const auto& r : resolvers) {
    std::optional<platform::net::AddrPort> ipp = r ? r->IPPort() : std::nullopt;
    const publicdns::DoHEndpoint e =
        ipp ? publicdns::DoHEndpointFromIP(ipp->Address()) : publicdns::DoHEndpoint{};
    if (!e.ok) {
      out.push_back({r, platform::Duration()});
      continue;
    }
    // The first pass entered every URL that can occur here, so the lookup adds nothing. Resolvers
    // marked onlyDoH are left with just their HTTPS entry.
    if (only_doh[e.url]) continue;
    // The insert succeeds only for the first address of this URL and address length, so IPv4 and
    // IPv6 each get one early start.
    const bool first = seen.insert({e.url, ipp->Address().BitLen()}).second;
    out.push_back({r, first ? kFirstPlainDelay : kLaterPlainDelay});
  }
  return out;
}

// Registers how to close a socket. Adding a key that is already present replaces its closer
// without calling it, so a key must be removed before it is reused.
void closePool::Add(const void* key, std::function<void()> close) {
  {
    platform::MutexLock lock(mu_);
    if (!closed_) {
      m_[key] = std::move(close);
      return;
    }
  }
  // The pool was closed already, so a socket opened too late is closed on the spot instead of
  // being left open. This call is made after mu_ has been released.
  close();
}

void closePool::Remove(const void* key) {
  platform::MutexLock lock(mu_);
  if (!closed_) m_.erase(key);
}

void closePool::Close() {
  // Closed under the lock, so that a Remove that returns finds its socket
  // either still open and out of the pool, or closed: never being closed.
  platform::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  // The closers run with mu_ held, so a closer must not call back into this pool.
  for (auto& [key, close] : m_) close();
  // Counted before the map is cleared. Sockets that Add closes later are not included.
  closedMembers_ = m_.size();
  m_.clear();
}

std::pair<bool, size_t> closePool::ClosedForTest() const {
  platform::MutexLock lock(mu_);
  return {closed_, closedMembers_};
}

size_t closePool::SizeForTest() const {
  platform::MutexLock lock(mu_);
  return m_.size();
}

const Error errServerFailure = platform::NewError("response code indicates server issue");
const Error errServerRefused = platform::NewError("response code indicates refusal");

std::string rcodeResponseError::Message() const {
  return rcode == 5 ? errServerRefused.Message() : errServerFailure.Message();
}
// Exposes the matching sentinel, so that callers can tell a refusal from other server trouble
// through the error chain. The split at rcode 5 must stay the same as in Message.
std::vector<Error> rcodeResponseError::Unwrap() const {
  return {rcode == 5 ? errServerRefused : errServerFailure};
}

// Bootstrap addresses matter only for a URL whose addresses publicdns does not know; otherwise the
// URL alone is the key. With addresses A and B the key is the URL, a NUL byte and "A,B". The order
// counts: the same addresses as B, A make a different key.
std::string dohClientCacheKey(std::string_view url, const std::vector<platform::net::Addr>& bootstrap) {
  if (bootstrap.empty() || !publicdns::DoHIPsOfBase(url).empty()) return std::string(url);
  std::string key(url);
  key.push_back('\0');
  for (size_t i = 0; i < bootstrap.size(); ++i) {
    if (i > 0) key.push_back(',');
    key += bootstrap[i].String();
  }
  return key;
}

bool ShouldUseRoutes(const controlknobs::Knobs*) {
  auto [v, ok] = GetKnobs().useRoutes().Get();
  // An unset knob means that routes are used.
  return ok ? v : true;
}

Result<std::pair<dnsname::FQDN, dm::Type>> nameFromQuery(std::span<const uint8_t> bs) {
  dnsParser p;
  if (Error e = parseQuery(p, bs)) return e;
  // Lowercased so that route matching and the logged hash do not depend on the case the client
  // used. The synthesised responses take the question from the packet itself and so keep its
  // spelling.
  Result<dnsname::FQDN> name = dnsname::ToFQDN(platform::strings::Lower(p.Question.Name.str()));
  if (!name.ok()) return name.error();
  return std::make_pair(std::move(*name), p.Question.Type);
}

Result<std::vector<uint8_t>> nxDomainResponse(std::span<const uint8_t> query) { return Synthesise(query, true); }
Result<std::vector<uint8_t>> servfailResponse(std::span<const uint8_t> query) { return Synthesise(query, false); }

// Looks only at the last 11 bytes instead of walking the records, so it finds an OPT record only
// if it comes last and is empty. Anything else counts as no OPT record: clampEDNSSize then changes
// nothing, and checkResponseSizeAndSetTC stays at 512 bytes.
std::optional<OPTRecord> findOPTRecord(std::span<const uint8_t> msg) {
  if (msg.size() < 12 + kOPTLen) return std::nullopt;
  if (msg[10] == 0 && msg[11] == 0) return std::nullopt;  // ARCOUNT
  const std::span<const uint8_t> opt = msg.subspan(msg.size() - kOPTLen);
  // Root owner, type 41, version 0, no options.
  if (opt[0] != 0 || opt[1] != 0 || opt[2] != 41 || opt[6] != 0 || opt[9] != 0 || opt[10] != 0) return std::nullopt;
  // The class field holds the sender's UDP payload size, high byte first: 0x04 0xD0 is 1232.
  return OPTRecord{static_cast<uint16_t>(opt[3] << 8 | opt[4]), opt};
}

void clampEDNSSize(std::span<uint8_t> msg, uint16_t max) {
  std::optional<OPTRecord> opt = findOPTRecord(msg);
  if (!opt || opt->udpSize <= max) return;
  // Bytes 3 and 4 of the record are overwritten in place, so the message keeps its length. A size
  // of 8192 with a max of 4095 becomes 0x0F 0xFF; sizes at or below max have already returned.
  uint8_t* size = msg.data() + msg.size() - kOPTLen + 3;
  size[0] = static_cast<uint8_t>(max >> 8);
  size[1] = static_cast<uint8_t>(max);
}

// Only sets the TC bit, which tells the client that the answer is truncated; the answer itself is
// not shortened. Other families, answers shorter than a header and answers with the bit already
// set are left alone.
void checkResponseSizeAndSetTC(std::span<uint8_t> answer, std::span<const uint8_t> query, std::string_view family) {
  if (family != "udp" || answer.size() < 12 || (answer[2] & 0x02) != 0) return;
  // Every DNS client takes 512 bytes over UDP, whatever smaller size its
  // OPT record claims.
  size_t limit = 512;
  // The size comes from the client's query, not from the answer. A client that advertises 1232
  // gets the bit on a 1400-byte answer; one that advertises 400 is still held to 512.
  if (std::optional<OPTRecord> opt = findOPTRecord(query)) limit = std::max<size_t>(limit, opt->udpSize);
  if (answer.size() > limit) answer[2] |= 0x02;
}

}  // namespace vd::dns::resolver
