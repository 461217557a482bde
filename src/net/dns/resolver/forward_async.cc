// The forwarder's asynchronous path for the usual query (forwardAsync): the
// query is sent on the caller's thread from a fresh non-blocking socket and
// handed to the reactor, which reads its answer, runs its TCP fallback and
// its deadline, and completes it; the race core decides as it does for
// forwardWithDestChan.
#include <sys/socket.h>

#include "control/controlknobs/controlknobs.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/fwdlog.h"
#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/query.h"
#include "net/dns/resolver/resolver.h"
#include "net/dns/resolver/udp_reactor.h"
#include "net/dns/resolver/upstream_race.h"
#include "net/dns/resolver/upstream_socket.h"
#include "net/vddial/vddial.h"
#include "platform/sync/turn.h"
#include "platform/task/task.h"

namespace vd::dns::resolver {

namespace {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::net::AddrPort;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kMaxUpstreamEDNS = 4095;
// As the synchronous exchange: TCP joins a UDP attempt unanswered after 2 s.
constexpr platform::Duration kTCPFallbackDelay = 2 * platform::Second;
// Reactor threads, taking the queries in turn: a single one caps the rate
// at what one core does (and gets, on a busy machine).
constexpr int kReactors = 4;

// The reactor thread's receive buffer: every datagram is read into it and
// only an answer is copied out.
thread_local std::vector<uint8_t> recv_buf;

// The calling threads' places among the reactors: the threads take them in
// turn as they first forward, and then each keeps to its own, so that an
// inbox mostly has one thread adding to it (no contention on its lock) and
// the answers of one caller's forwards leave together.
struct callerTurns;

// The routes a thread last read for forwardAsync, of forwarder f as of
// generation gen (f is only compared: the generation, unique in the
// process, tells a later forwarder at the same address apart).
struct routesSeen {
  const void* f = nullptr;
  uint64_t gen = 0;
  std::shared_ptr<const std::vector<route>> routes;
  bool accept_dns = false;
};
thread_local routesSeen routes_seen;

std::atomic<uint64_t> routes_generations{0};

// The TCP fallback's result, left by its task for the reactor thread.
struct tcpSlot {
  platform::Mutex mu;
  std::optional<Result<Bytes>> result GUARDED_BY(mu);
};

}  // namespace

// One forwarded query with its UDP attempt in flight, owned by the reactor
// from Add on (all but the constructor run on the reactor thread). It
// holds its socket and lives in one of the reactors' recycled blocks: it is
// made on the caller's thread and destroyed on the reactor's.
class asyncUDPForward final : public reactorEntry {
 public:
  static void* operator new(size_t n) { return AllocateEntryBlock(n); }
  static void operator delete(void* p, size_t n) { FreeEntryBlock(p, n); }

  // sock_fd: the attempt's socket (of ipp's family), owned from here on.
  asyncUDPForward(forwarder& f, std::shared_ptr<udpReactor::inbox> in, uint64_t id, const platform::Context& ctx,
                  forwardQuery q, resolverAndDelay rd, AddrPort ipp, bool accept_dns,
                  platform::Time now, platform::Duration timeout, forwarder::ForwardDone done, int sock_fd)
      : f_(f),
        inbox_(std::move(in)),
        id_(id),
        ctx_(ctx),
        q_(std::move(q)),
        rs_(std::move(rd)),
        ipp_(ipp),
        race_(std::span<const platform::Duration>(&kNoDelay, 1), accept_dns, now),
        fallback_at_(now.Add(kTCPFallbackDelay)),
        end_at_(now.Add(timeout)),
        done_(std::move(done)) {
    sock_.emplace(platform::net::OsSysCalls(), sock_fd, ipp.Address().Is6() ? AF_INET6 : AF_INET);
    (void)race_.Due(now);  // the one upstream, asked now
  }
  ~asyncUDPForward() override { EndTCP(); }

  int fd() const override { return sock_ ? sock_->Fd() : -1; }
  // Its end reaches the entry as a Posted call, from the reactor.
  const platform::Context& context() const override { return ctx_; }

  // The send failed on the caller's thread: TCP starts at the first post.
  // The socket, which never sent, stays watched until the query ends (no
  // datagram can reach it).
  void SendFailed(Error err) { udp_err_ = std::move(err); }
  // Sends the query from the attempt's socket (on the caller's thread,
  // before Add).
  Error Send() { return sock_->SendTo(q_.packet, ipp_); }

  bool Readable() override {
    if (!sock_ || udp_err_) return over_;
    if (recv_buf.size() < kUDPAnswerBuffer) recv_buf.resize(kUDPAnswerBuffer);
    for (;;) {
      Result<std::optional<platform::net::ReadFromResult>> r = sock_->TryRecvFrom(recv_buf);
      if (!r.ok()) {
        Metrics().query_fwd_udp_error_read->Add(1);
        return UDPFailed(r.error());
      }
      if (!*r) return false;  // nothing more for now
      const size_t n = (*r)->n;
      const std::span<const uint8_t> d(recv_buf.data(), n);
      if (!f_.udpDatagramIsAnswer(d, (*r)->addr, ipp_, static_cast<uint16_t>(q_.txid))) continue;
      Result<Bytes> a = f_.udpAnswer(Bytes(d.begin(), d.end()), n, q_);
      // As the synchronous race: an upstream's SERVFAIL or REFUSED over
      // UDP ends the exchange with that message.
      const bool done =
          a.ok() ? PlainResult(std::move(*a)) : PlainResult(platform::As<rcodeResponseError>(a.error())->res);
      // The attempt is over: an entry that ends takes its socket with it
      // (closed after the pass's answers have left), one that goes on
      // closes it now.
      if (!done) sock_.reset();
      return done;
    }
  }

  bool Wake(platform::Time now) override {
    if (over_) return true;
    if (!now.Before(end_at_)) return Ended(platform::ErrDeadlineExceeded);
    if (!tcp_started_ && !now.Before(fallback_at_)) return StartTCP();
    return false;
  }

  bool Posted() override {
    if (over_) return true;
    if (Error why = ctx_.Err()) return Ended(why);
    if (udp_err_ && !tcp_started_) return StartTCP();
    std::optional<Result<Bytes>> r;
    if (tcp_slot_) {
      platform::MutexLock lock(tcp_slot_->mu);
      r.swap(tcp_slot_->result);
    }
    if (!r) return false;
    if (r->ok()) return PlainResult(std::move(**r));
    tcp_err_ = r->error();
    tcp_first_ = !udp_err_;
    if (udp_err_) return BothFailed();
    return false;
  }

  void Closing() override {
    if (!over_) (void)Ended(platform::net::ErrClosed);
  }

  std::optional<platform::Time> nextWake() const override {
    if (over_) return std::nullopt;
    if (!tcp_started_ && fallback_at_.Before(end_at_)) return fallback_at_;
    return end_at_;
  }

 private:
  static constexpr platform::Duration kNoDelay{};

  bool UDPFailed(Error err) {
    udp_err_ = std::move(err);
    sock_.reset();
    if (!tcp_started_) return StartTCP();
    if (tcp_err_) return BothFailed();
    return false;
  }

  // The fallback, started when 2 s have passed or UDP failed: on a task of
  // its own, as the synchronous exchange runs it.
  bool StartTCP() {
    tcp_started_ = true;
    const bool skip = GetKnobs().skipTCPRetry() ||
                      (f_.controlKnobs_ && f_.controlKnobs_->DisableDNSForwarderTCPRetries.load());
    if (skip) {
      tcp_err_ = platform::NewError("no TCP retry: disabled by envknob or control knob");
      tcp_first_ = !udp_err_;
      if (udp_err_) return BothFailed();
      return false;
    }
    std::tie(tcp_ctx_, tcp_cancel_) = platform::WithCancel(ctx_);
    auto tq = std::make_shared<forwardQuery>(q_);
    tq->closeOnCtxDone = std::make_shared<closePool>();
    tcp_pool_ = tq->closeOnCtxDone;
    tcp_slot_ = std::make_shared<tcpSlot>();
    platform::Go([self = f_.shared_from_this(), tq, r = rs_.name, ctx = tcp_ctx_, slot = tcp_slot_, in = inbox_,
                  id = id_] {
      Result<Bytes> res = self->sendTCP(ctx, *tq, *r);
      {
        platform::MutexLock lock(slot->mu);
        slot->result = std::move(res);
      }
      udpReactor::Post(in, id);
    });
    return false;
  }

  // Ends a TCP attempt still running: its context, then its connection.
  void EndTCP() {
    if (tcp_cancel_) tcp_cancel_();
    if (tcp_pool_) tcp_pool_->Close();
  }

  bool BothFailed() {
    return Failed(tcp_first_ ? platform::Join({tcp_err_, udp_err_}) : platform::Join({udp_err_, tcp_err_}));
  }

  // The exchange's answer, over UDP or TCP.
  bool PlainResult(Bytes b) {
    if (const std::optional<uint16_t> rcode = failureRCode(b)) return Failed(rcodeError(*rcode, b));
    answer_ = std::make_shared<Response>(Response{std::move(b), nullptr});
    return CarryOut(race_.Answered(0));
  }

  bool Failed(const Error& exchange) {
    first_err_ = Errorf("resolving using %q: %w", rs_.name->Addr, exchange);
    upstreamRace::Failure kind = upstreamRace::Failure::kOther;
    if (const auto* rc = platform::As<rcodeResponseError>(first_err_)) {
      kind = rc->rcode == 5 ? upstreamRace::Failure::kRefused : upstreamRace::Failure::kServFail;
    }
    return CarryOut(race_.Failed(0, kind, f_.clock_.Now()));
  }

  bool Ended(const Error& why) {
    if (sock_ && !udp_err_) Metrics().query_fwd_udp_read_ctx_done->Add(1);
    why_ = why;
    return CarryOut(race_.Ended());
  }

  // Carries out the race's decision as forwardWithDestChan does, with the
  // answer or failure always delivered (nothing waits for room).
  bool CarryOut(const upstreamRace::Decision& d) {
    Counters& m = Metrics();
    switch (d.kind) {
      case upstreamRace::Decision::kNone:
        return false;
      case upstreamRace::Decision::kDeliver:
        m.query_fwd_success->Add(1);
        f_.health_.SetHealthy(DNSForwarderFailing());
        return Finish(std::move(answer_));
      case upstreamRace::Decision::kSendFailure: {
        if (!d.synthesize) {
          return Finish(std::make_shared<Response>(Response{platform::As<rcodeResponseError>(first_err_)->res, nullptr}));
        }
        Result<Bytes> sf = servfailResponse(q_.packet);
        if (!sf.ok()) {
          f_.logf_("building servfail response: %v", sf.error());
          return Finish(first_err_);
        }
        return Finish(std::make_shared<Response>(Response{std::move(*sf), nullptr}));
      }
      case upstreamRace::Decision::kExpired:
        m.query_fwd_error_context->Add(1);
        if (d.gotError) {
          m.query_fwd_error_context_got_error->Add(1);
          return Finish(first_err_);
        }
        if (d.markFailing) f_.markFailing({rs_});
        return Finish(Errorf("waiting for response or error from %v: %w", std::vector<std::string>{rs_.name->Addr},
                             why_));
    }
    return false;
  }

  // The socket stays until the entry's destruction (see udpReactor).
  bool Finish(Result<std::shared_ptr<Response>> r) {
    over_ = true;
    EndTCP();
    forwarder::ForwardDone done = std::move(done_);
    done(std::move(r));
    return true;
  }

  forwarder& f_;
  const std::shared_ptr<udpReactor::inbox> inbox_;
  const uint64_t id_;
  const platform::Context ctx_;
  // Held here rather than shared: a TCP fallback takes a copy.
  const forwardQuery q_;
  const resolverAndDelay rs_;
  const AddrPort ipp_;
  upstreamRace race_;
  const platform::Time fallback_at_, end_at_;
  forwarder::ForwardDone done_;
  std::optional<upstreamSocket> sock_;  // none once the UDP attempt is over
  bool over_ = false;
  Error udp_err_, tcp_err_, first_err_, why_;
  bool tcp_started_ = false;
  bool tcp_first_ = false;  // TCP failed before UDP did
  platform::Context tcp_ctx_;
  platform::CancelFunc tcp_cancel_;
  std::shared_ptr<closePool> tcp_pool_;
  std::shared_ptr<tcpSlot> tcp_slot_;
  std::shared_ptr<Response> answer_;
};

static_assert(sizeof(asyncUDPForward) <= kEntryBlock, "a forward fits a recycled entry block");

uint64_t NextRoutesGeneration() { return routes_generations.fetch_add(1, std::memory_order_relaxed) + 1; }

forwarder::forwarder() = default;

forwarder::~forwarder() {
  // The reactors first: their entries use the forwarder.
  for (auto& r : reactors_) r->Close();
}

udpReactor* forwarder::reactor() {
  std::call_once(reactor_once_, [this] {
    for (int i = 0; i < kReactors; ++i) {
      Result<std::unique_ptr<udpReactor>> r = udpReactor::Start(clock_);
      if (!r.ok()) {
        logf_("async forwarding unavailable: %v", r.error());
        break;
      }
      reactors_.push_back(std::move(*r));
    }
  });
  if (reactors_.empty()) return nullptr;
  return reactors_[platform::ThreadTurn<callerTurns>() % reactors_.size()].get();
}

size_t forwarder::AsyncInFlightForTest() const {
  size_t n = 0;
  for (const auto& r : reactors_) n += r->SizeForTest();
  return n;
}

bool forwarder::forwardAsync(const platform::Context& ctx, const packet& query, platform::Duration timeout,
                             ForwardDone& done) {
  // What the task-free path serves; everything else (and every query a
  // test hook or verbose logging watches) takes forwardWithDestChan.
  if (query.family != "udp" || verboseFwd_ || poolHookForTest_ || errorHookForTest_ || graceHookForTest_) return false;
  Result<std::pair<dnsname::FQDN, dm::Type>> q = nameFromQuery(query.bs);
  if (!q.ok() || hasRDNSBonjourPrefix(q->first.str())) return false;
  // The routes and acceptDNS as this thread last read them, read again
  // under the lock only when they have changed since (or another forwarder
  // is asked): every caller thread would otherwise queue on that lock, query
  // after query. The route is looked up as resolvers does.
  routesSeen& seen = routes_seen;
  if (seen.f != this || seen.gen != routesGen_.load(std::memory_order_acquire)) {
    platform::MutexLock lock(mu_);
    seen.f = this;
    seen.gen = routesGen_.load(std::memory_order_relaxed);
    seen.routes = routes_;
    seen.accept_dns = acceptDNS_;
  }
  const bool accept_dns = seen.accept_dns;
  const std::vector<resolverAndDelay>* rs = nullptr;
  for (const route& rt : *seen.routes) {
    if (rt.Suffix.Contains(q->first)) {
      rs = &rt.Resolvers;
      break;
    }
  }
  if (rs == nullptr || rs->size() != 1 || (*rs)[0].startDelay > platform::Duration()) return false;
  const resolverAndDelay& rd = (*rs)[0];
  const std::optional<AddrPort> ipp = rd.name->IPPort();
  if (!ipp || rd.name->Addr.starts_with("http") || rd.name->Addr.starts_with("tls://")) return false;
  if (dialer_ && dialer_->UseNetstackForIP && dialer_->UseNetstackForIP(ipp->Address())) return false;
  if (ctx.Err()) return false;
  udpReactor* r = reactor();
  if (r == nullptr) return false;
  Result<int> sock = upstreamSocket::OpenFD(platform::net::OsSysCalls(), *ipp, true);
  if (!sock.ok()) return false;  // the synchronous path fails it, logged and counted

  // From here as forwardWithDestChan and sendUDP count and record it.
  Counters& m = Metrics();
  m.query_fwd->Add(1);
  AddForwardedName(q->first.str(), clock_.Now());
  std::vector<uint8_t> upstream(query.bs.begin(), query.bs.end());
  clampEDNSSize(upstream, kMaxUpstreamEDNS);
  health_.SetHealthy(DNSForwarderFailing());
  forwardQuery fq = makeForwardQuery(std::move(upstream), query.family, query.addr);
  const uint64_t id = r->NextID();
  auto entry = std::make_unique<asyncUDPForward>(*this, r->Inbox(), id, ctx, std::move(fq), rd, *ipp, accept_dns,
                                                 clock_.Now(), timeout, std::move(done), *sock);
  m.query_fwd_udp->Add(1);
  Error sent = entry->Send();
  if (!sent) {
    m.query_fwd_udp_wrote->Add(1);
  } else if (!ctx.Err()) {
    m.query_fwd_udp_error_write->Add(1);
  }
  if (sent) entry->SendFailed(ctx.Err() ? ctx.Err() : sent);
  std::unique_ptr<reactorEntry> e = std::move(entry);
  if (!r->Add(id, e)) {
    // The reactor has closed: the query ends as at the forwarder's end.
    e->Closing();
    return true;
  }
  if (sent || ctx.Err()) udpReactor::Post(r->Inbox(), id);
  return true;
}

}  // namespace vd::dns::resolver
