// One exchange of a forwarded query with one upstream resolver: plain DNS
// over UDP with TCP as fallback, or DNS over HTTPS (doh.cc).
#include <atomic>
#include <functional>

#include "control/controlknobs/controlknobs.h"
#include "net/dns/resolver/doh.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/resolver.h"
#include "net/dns/resolver/upstream_socket.h"
#include "net/vddial/vddial.h"
#include "platform/fmt/fmt.h"
#include "net/dns/publicdns/publicdns.h"
#include "platform/http/body.h"
#include "platform/net/context_deadline.h"
#include "platform/net/dial.h"
#include "platform/task/task.h"
#include "version/version.h"

namespace vd::dns::resolver {

namespace {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::net::AddrPort;

// One receive buffer per UDP attempt; an answer is at most one byte short
// of it, so a filled buffer tells that the datagram may have been longer.
constexpr size_t kUDPBuffer = kUDPAnswerBuffer;
constexpr uint16_t kMaxUpstreamEDNS = 4095;
constexpr platform::Duration kTCPFallbackDelay = 2 * platform::Second;
constexpr platform::Duration kTCPTimeout = 5 * platform::Second;
// A DNS message is at most 65,535 bytes: a longer body is no answer.
constexpr size_t kMaxDoHBody = 65535;
constexpr std::string_view kDNSMessage = "application/dns-message";

std::atomic<uint64_t> send_seq{0};

uint16_t RCodeOf(std::span<const uint8_t> m) { return m.size() < 12 ? 5 : m[3] & 0x0f; }
uint16_t IDOf(std::span<const uint8_t> m) { return m.size() < 12 ? 0 : static_cast<uint16_t>(m[0] << 8 | m[1]); }
bool HasTC(std::span<const uint8_t> m) { return m.size() >= 12 && (m[2] & 0x02) != 0; }

// How one plain transport reports an upstream's failure code: the name its
// log lines start with and its two counters.
struct RCodeReport {
  std::string_view fn;  // "sendUDP" or "sendTCP"
  clientmetric::Metric* server;
  clientmetric::Metric* refused;
};

// An upstream's SERVFAIL or REFUSED answer m over UDP or TCP: logged and
// counted as the transport's, and an rcodeResponseError carrying m; no
// error for any other code.
Error UpstreamFailure(const logger::Logf& logf, const RCodeReport& t, std::span<const uint8_t> m) {
  const std::optional<uint16_t> rcode = failureRCode(m);
  if (!rcode) return {};
  if (*rcode == 2) {
    logf("%s: response code indicating server failure: %d", t.fn, *rcode);
    t.server->Add(1);
  } else {
    logf("%s: response code indicating refusal: %d", t.fn, *rcode);
    t.refused->Add(1);
  }
  return rcodeError(*rcode, m);
}

// A connected datagram connection of the userspace stack, seen as an
// attempt's socket: every send goes to its peer whatever the destination,
// and every datagram comes from the peer. Shutdown closes the connection,
// which wakes a blocked read; it is closed again (to no effect) when it
// goes.
class netstackPacketConn final : public upstreamEndpoint {
 public:
  netstackPacketConn(std::unique_ptr<platform::net::Conn> c, AddrPort peer) : c_(std::move(c)), peer_(peer) {}
  ~netstackPacketConn() override { (void)c_->Close(); }
  Error SendTo(std::span<const uint8_t> data, const AddrPort&) override { return c_->Write(data).err; }
  Result<platform::net::ReadFromResult> RecvFrom(std::span<uint8_t> buf) override {
    platform::io::IoResult r = c_->Read(buf);
    if (r.err) return r.err;
    return platform::net::ReadFromResult{r.n, peer_};
  }
  void Shutdown() override { (void)c_->Close(); }

 private:
  const std::unique_ptr<platform::net::Conn> c_;
  const AddrPort peer_;
};

// A context without a deadline that ends when ctx ends (its deadline
// included). The deadlines of the query's contexts run on the forwarder's
// clock, which need not be the sockets' clock: dials and I/O are cut short
// by the end itself, never by a deadline handed to the system.
class Untimed {
 public:
  explicit Untimed(const platform::Context& ctx) {
    std::tie(ctx_, cancel_) = platform::WithCancel(platform::WithoutCancel(ctx));
    stop_ = platform::AfterFunc(ctx, [cancel = cancel_] { cancel(); });
  }
  ~Untimed() {
    stop_();
    cancel_();
  }
  Untimed(const Untimed&) = delete;
  Untimed& operator=(const Untimed&) = delete;
  const platform::Context& ctx() const { return ctx_; }

 private:
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  std::function<bool()> stop_;
};

// Registers a connection or socket with the query's pool for as long as it
// lives here: the pool's end shuts it (which wakes a blocked call); it is
// closed by its owner alone.
template <class C>
class Pooled {
 public:
  Pooled(closePool& pool, C* c) : pool_(pool), c_(c) {
    pool_.Add(c_, [c] { Shut(*c); });
  }
  ~Pooled() {
    pool_.Remove(c_);
    Done(*c_);
  }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;

 private:
  static void Shut(platform::net::Conn& c) { (void)c.Close(); }
  static void Shut(upstreamEndpoint& c) { c.Shutdown(); }
  // On the way out: a connection is closed here; a socket when its owner
  // lets it go.
  static void Done(platform::net::Conn& c) { (void)c.Close(); }
  static void Done(upstreamEndpoint&) {}
  closePool& pool_;
  C* c_;
};

using Bytes = std::vector<uint8_t>;
using Attempt = std::function<std::pair<Bytes, Error>(const platform::Context&)>;

// The plain-DNS race of one exchange, with the primary (the UDP attempt) on
// the calling task: the fallback (the TCP attempt) runs on a task of its
// own, started once `delay` has passed or the primary has failed, whichever
// comes first; the first success ends the race and the other attempt's
// context; when both fail, their errors joined in the order they came. The
// primary returns soon after its context ends (the UDP attempt's socket is
// closed then). A query answered within the delay costs no task and no wait
// on a channel here.
std::pair<Bytes, Error> RacePlain(const platform::Context& ctx, platform::Duration delay, const Attempt& primary,
                                  Attempt fallback, const vdtime::DefaultClock& clock) {
  struct Fallback {
    platform::Mutex mu;
    bool started GUARDED_BY(mu) = false;
    bool primary_done GUARDED_BY(mu) = false;
    bool first GUARDED_BY(mu) = false;  // its result came before the primary's
    std::pair<Bytes, Error> result GUARDED_BY(mu);
    platform::Event done;
  };
  auto [rctx, cancel] = platform::WithCancel(ctx);
  auto fb = std::make_shared<Fallback>();
  auto run_fallback = [fb, rctx = rctx, cancel = cancel, f = std::move(fallback)] {
    platform::Go([fb, rctx, cancel, f] {
      // An ended race means the fallback never runs.
      std::pair<Bytes, Error> r = rctx.Err() ? std::pair<Bytes, Error>{Bytes(), rctx.Err()} : f(rctx);
      const bool won = !r.second;
      {
        platform::MutexLock lock(fb->mu);
        fb->first = !fb->primary_done;
        fb->result = std::move(r);
      }
      if (won) cancel();  // ends the primary
      fb->done.Set();
    });
  };
  std::shared_ptr<vdtime::TimerController> timer;
  if (delay <= platform::Duration()) {
    {
      platform::MutexLock lock(fb->mu);
      fb->started = true;
    }
    run_fallback();
  } else {
    // The timer's callback may run after the primary is done: it starts
    // the fallback only while the primary still runs.
    timer = clock.AfterFunc(delay, [fb, run_fallback] {
      {
        platform::MutexLock lock(fb->mu);
        if (fb->started || fb->primary_done) return;
        fb->started = true;
      }
      run_fallback();
    });
  }
  std::pair<Bytes, Error> p = primary(rctx);
  if (timer) timer->Stop();
  bool started = false, start_now = false;
  {
    platform::MutexLock lock(fb->mu);
    fb->primary_done = true;
    started = fb->started;
    if (p.second && !started) start_now = fb->started = true;
  }
  if (!p.second) {
    cancel();  // a fallback still running sees its context end
    return p;
  }
  if (start_now) run_fallback();
  fb->done.Wait();
  std::pair<Bytes, Error> f;
  bool fallback_first = false;
  {
    platform::MutexLock lock(fb->mu);
    f = std::move(fb->result);
    fallback_first = fb->first;
  }
  cancel();
  if (!f.second) return f;
  return {Bytes(), fallback_first ? platform::Join({f.second, p.second}) : platform::Join({p.second, f.second})};
}

// One DNS-over-HTTP(S) exchange through do_fn; done runs once the body is
// read (or the exchange failed).
Result<std::shared_ptr<Response>> ExchangeDoH(const platform::Context& ctx, const std::string& url,
                                              std::span<const uint8_t> query, const platform::http::DoFunc& do_fn) {
  Counters& m = Metrics();
  m.query_fwd_doh->Add(1);
  Result<platform::http::Request> req = platform::http::NewRequest(
      "POST", url, platform::http::StringBody(std::string(query.begin(), query.end())));
  if (!req.ok()) {
    m.query_fwd_doh_error_transport->Add(1);
    return req.error();
  }
  req->header.Set("Content-Type", std::string(kDNSMessage));
  req->header.Set("Accept", std::string(kDNSMessage));
  req->header.Set("User-Agent", "veldrosind/" + version::Long());
  Result<platform::http::Response> resp = do_fn(ctx, *req);
  if (!resp.ok()) {
    m.query_fwd_doh_error_transport->Add(1);
    return resp.error();
  }
  struct CloseBody {
    platform::http::Body& b;
    ~CloseBody() { (void)b.Close(); }
  } close_body{*resp->body};
  if (resp->status_code != 200) {
    m.query_fwd_doh_error_status->Add(1);
    if (resp->status_code >= 500 && resp->status_code <= 599) return Errorf("%w: %s", errServerFailure, resp->status);
    return platform::NewError(resp->status);
  }
  const std::vector<std::string>* ct = resp->header.Values("Content-Type");
  const std::string content_type = ct && !ct->empty() ? ct->front() : std::string();
  if (content_type != kDNSMessage) {
    m.query_fwd_doh_error_content_type->Add(1);
    return Errorf("unexpected response Content-Type %q", content_type);
  }
  Result<std::string> body = platform::http::ReadAll(*resp->body, kMaxDoHBody);
  if (!body.ok()) {
    m.query_fwd_doh_error_body->Add(1);
    return body.error();
  }
  std::vector<uint8_t> bs(body->begin(), body->end());
  if (HasTC(bs)) m.query_fwd_truncated->Add(1);
  auto meta = std::make_shared<DoHResponseMeta>(DoHResponseMeta{url, resp->header});
  return std::make_shared<Response>(Response{std::move(bs), std::move(meta)});
}

}  // namespace

std::optional<uint16_t> failureRCode(std::span<const uint8_t> m) {
  const uint16_t rcode = RCodeOf(m);
  if (rcode == 2 || rcode == 5) return rcode;
  return std::nullopt;
}

Error rcodeError(uint16_t rcode, std::span<const uint8_t> m) {
  return Error(std::make_shared<rcodeResponseError>(rcode, std::vector<uint8_t>(m.begin(), m.end())));
}

Result<std::shared_ptr<Response>> forwarder::sendDoH(const platform::Context& ctx, const std::string& url,
                                                     dohClient& c, std::span<const uint8_t> query) {
  Result<std::shared_ptr<Response>> r = ExchangeDoH(
      ctx, url, query, [&c](const platform::Context& x, platform::http::Request& req) { return c.Do(x, req); });
  c.Done();
  return r;
}

Result<std::shared_ptr<Response>> forwarder::sendDoHPeerAPI(const platform::Context& ctx, const std::string& url,
                                                            std::span<const uint8_t> query) {
  platform::http::Client& client = dialer_->PeerAPIHTTPClient();
  return ExchangeDoH(ctx, url, query,
                     [&client](const platform::Context& x, platform::http::Request& req) { return client.Do(x, req); });
}

std::shared_ptr<dohClient> forwarder::getDoHClientForResolver(const dnstype::Resolver& r) {
  // Held for the whole call, making a client included (it does no I/O).
  platform::MutexLock lock(mu_);
  const std::vector<platform::net::Addr> bootstrap(r.BootstrapResolution.begin(), r.BootstrapResolution.end());
  const std::string key = dohClientCacheKey(r.Addr, bootstrap);
  if (auto it = dohClient_.find(key); it != dohClient_.end()) return it->second;
  Result<platform::http::URL> u = platform::http::ParseURL(r.Addr);
  if (!u.ok()) return nullptr;
  std::vector<platform::net::Addr> ips = publicdns::DoHIPsOfBase(r.Addr);
  if (ips.empty()) ips = bootstrap;
  if (ips.empty()) {
    Result<platform::net::Addr> literal = platform::net::ParseAddr(u->Hostname());
    if (!literal.ok()) return nullptr;
    ips.push_back(*literal);
  }
  uint16_t port = 443;
  if (const std::string p = u->Port(); !p.empty()) {
    const int v = std::atoi(p.c_str());
    if (v <= 0 || v > 65535) return nullptr;
    port = static_cast<uint16_t>(v);
  }
  std::vector<AddrPort> addrs;
  for (const platform::net::Addr& ip : ips) addrs.emplace_back(ip, port);
  // The dial is chosen now and kept for the client's life.
  netx::DialFunc dial;
  std::shared_ptr<vddial::Dialer> d = dialer_;
  if (ShouldUseRoutes(controlKnobs_.get())) {
    dial = [d](const platform::Context& c, const std::string& n, const std::string& a) { return d->UserDial(c, n, a); };
  } else {
    dial = [d](const platform::Context& c, const std::string& n, const std::string& a) {
      return d->SystemDial(c, n, a);
    };
  }
  auto c = std::make_shared<dohClient>(std::move(*u), std::move(addrs), std::move(dial), dohRoots_, clock_);
  dohClient_[key] = c;
  return c;
}

Result<std::unique_ptr<upstreamEndpoint>> forwarder::dialUDP(const platform::Context& ctx, const AddrPort& ipp) {
  if (dialer_ && dialer_->UseNetstackForIP && dialer_->UseNetstackForIP(ipp.Address())) {
    if (!dialer_->NetstackDialUDP) return platform::NewError("dialer not initialized correctly: no NetstackDialUDP");
    Result<std::unique_ptr<platform::net::Conn>> c = dialer_->NetstackDialUDP(ctx, ipp);
    if (!c.ok()) return c.error();
    return std::unique_ptr<upstreamEndpoint>(std::make_unique<netstackPacketConn>(std::move(*c), ipp));
  }
  // A socket of the address's family on the host, none once the query has
  // ended; the link selector is not consulted.
  Result<std::unique_ptr<upstreamSocket>> s =
      ctx.Err() ? Result<std::unique_ptr<upstreamSocket>>(ctx.Err())
                : upstreamSocket::Open(platform::net::OsSysCalls(), ipp);
  if (!s.ok()) {
    logf_("ListenPacket failed: %v", s.error());
    return s.error();
  }
  return std::unique_ptr<upstreamEndpoint>(std::move(*s));
}

Result<std::vector<uint8_t>> forwarder::sendUDP(const platform::Context& ctx, const forwardQuery& q,
                                                const dnstype::Resolver& r) {
  Counters& m = Metrics();
  std::optional<AddrPort> ipp = r.IPPort();
  if (!ipp) {
    m.query_fwd_error_type->Add(1);
    return Errorf("unrecognized resolver type %q", r.Addr);
  }
  m.query_fwd_udp->Add(1);
  Result<std::unique_ptr<upstreamEndpoint>> pc = dialUDP(ctx, *ipp);
  if (!pc.ok()) return pc.error();
  upstreamEndpoint& conn = **pc;
  const Pooled<upstreamEndpoint> pooled(*q.closeOnCtxDone, &conn);
  // The read has no deadline: it ends when the socket is shut, by the
  // query's pool at the query's end, or at once when this attempt's context
  // ends first (a race it lost, or its query's end): a pool of its own then
  // shuts it. On the way out the attempt leaves that pool before the socket
  // is closed and goes.
  auto own = std::make_shared<closePool>();
  own->Add(&conn, [c = &conn] { c->Shutdown(); });
  struct Leave {
    closePool& own;
    const void* key;
    std::function<bool()> stop;
    ~Leave() {
      (void)stop();
      own.Remove(key);
    }
  } leave{*own, &conn, platform::AfterFunc(ctx, [own] { own->Close(); })};

  if (Error w = conn.SendTo(q.packet, *ipp)) {
    if (Error e = ctx.Err()) return e;
    m.query_fwd_udp_error_write->Add(1);
    return w;
  }
  m.query_fwd_udp_wrote->Add(1);

  // No read deadline: the read ends when the query's pool shuts the socket.
  std::vector<uint8_t> buf(kUDPBuffer);
  for (;;) {
    Result<platform::net::ReadFromResult> rr = conn.RecvFrom(buf);
    if (!rr.ok()) {
      if (Error e = ctx.Err()) {
        m.query_fwd_udp_read_ctx_done->Add(1);
        return e;
      }
      m.query_fwd_udp_error_read->Add(1);
      return rr.error();
    }
    if (udpDatagramIsAnswer(std::span(buf.data(), rr->n), rr->addr, *ipp, static_cast<uint16_t>(q.txid))) {
      return udpAnswer(std::move(buf), rr->n, q);
    }
  }
}

bool forwarder::udpDatagramIsAnswer(std::span<const uint8_t> d, const AddrPort& from, const AddrPort& ipp,
                                    uint16_t txid) {
  Counters& m = Metrics();
  // Every datagram's source is checked, a cut one's too: only the resolver
  // (address with zone, and port) may answer.
  if (from != ipp) {
    m.query_fwd_udp_drop_src->Add(1);
    return false;
  }
  if (d.size() < 12) {
    logf_("recv: packet too small (%d bytes)", d.size());
    return false;
  }
  if (IDOf(d) != txid) {
    m.query_fwd_udp_error_txid->Add(1);
    return false;
  }
  return true;
}

Result<std::vector<uint8_t>> forwarder::udpAnswer(std::vector<uint8_t> buf, size_t n, const forwardQuery& q) {
  Counters& m = Metrics();
  buf.resize(std::min(n, kUDPBuffer - 1));
  if (Error e = UpstreamFailure(logf_, {"sendUDP", m.query_fwd_udp_error_server, m.query_fwd_udp_error_refused}, buf)) {
    return e;
  }
  // A filled buffer: the datagram may have been longer than what was kept.
  if (n > kUDPBuffer - 1) buf[2] |= 0x02;
  checkResponseSizeAndSetTC(buf, q.packet, q.family);
  if (HasTC(buf)) m.query_fwd_truncated->Add(1);
  clampEDNSSize(buf, kMaxUpstreamEDNS);
  m.query_fwd_udp_success->Add(1);
  return buf;
}

Result<std::vector<uint8_t>> forwarder::sendTCP(const platform::Context& ctx, const forwardQuery& q,
                                                const dnstype::Resolver& r) {
  Counters& m = Metrics();
  std::optional<AddrPort> ipp = r.IPPort();
  if (!ipp) {
    m.query_fwd_error_type->Add(1);
    return Errorf("unrecognized resolver type %q", r.Addr);
  }
  m.query_fwd_tcp->Add(1);
  auto [tctx, cancel] = platform::WithTimeout(ctx, kTCPTimeout, clock_);
  struct Cancel {
    platform::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_return{cancel};
  const std::string network = ipp->Address().Is6() ? "tcp6" : "tcp4";
  const Untimed dctx(tctx);
  Result<vddial::ConnPtr> c = ShouldUseRoutes(controlKnobs_.get())
                                  ? dialer_->UserDial(dctx.ctx(), network, ipp->String())
                                  : dialer_->SystemDial(dctx.ctx(), network, ipp->String());
  if (!c.ok()) {
    if (Error e = tctx.Err()) return e;
    return c.error();
  }
  platform::net::Conn& conn = **c;
  const Pooled<platform::net::Conn> pooled(*q.closeOnCtxDone, &conn);
  // The connection's deadline is the context's end: then every blocked
  // call returns at once (the guard's lock keeps a late wake-up off a
  // connection that is gone).
  const platform::net::ContextDeadline deadline(dctx.ctx(), conn);
  if (deadline.err()) logf_("sendTCP: setting conn deadline: %v", deadline.err());

  std::vector<uint8_t> out;
  out.reserve(2 + q.packet.size());
  out.push_back(static_cast<uint8_t>(q.packet.size() >> 8));
  out.push_back(static_cast<uint8_t>(q.packet.size()));
  out.insert(out.end(), q.packet.begin(), q.packet.end());
  if (platform::io::IoResult w = conn.Write(out); w.err) {
    m.query_fwd_tcp_error_write->Add(1);
    if (Error e = tctx.Err()) return e;
    return w.err;
  }
  m.query_fwd_tcp_wrote->Add(1);

  uint8_t len[2];
  if (platform::io::IoResult rl = platform::io::ReadFull(conn, len); rl.err) {
    m.query_fwd_tcp_error_read->Add(1);
    if (Error e = tctx.Err()) return e;
    return rl.err;
  }
  std::vector<uint8_t> res(static_cast<size_t>(len[0] << 8 | len[1]));
  if (platform::io::IoResult rb = platform::io::ReadFull(conn, res); rb.err) {
    m.query_fwd_tcp_error_read->Add(1);
    if (Error e = tctx.Err()) return e;
    return rb.err;
  }
  if (IDOf(res) != static_cast<uint16_t>(q.txid)) {
    m.query_fwd_tcp_error_txid->Add(1);
    return platform::NewError("txid doesn't match");
  }
  if (Error e = UpstreamFailure(logf_, {"sendTCP", m.query_fwd_tcp_error_server, m.query_fwd_tcp_error_refused}, res)) {
    return e;
  }
  m.query_fwd_tcp_success->Add(1);
  return res;
}

Result<std::shared_ptr<Response>> forwarder::send(const platform::Context& ctx, const forwardQuery& q,
                                                  const resolverAndDelay& rr) {
  Counters& m = Metrics();
  const dnstype::Resolver& r = *rr.name;
  const std::string& a = r.Addr;
  uint64_t seq = 0;
  Result<std::pair<dnsname::FQDN, dm::Type>> qname(platform::NewError("unread"));
  if (verboseFwd_) {
    seq = send_seq.fetch_add(1) + 1;
    qname = nameFromQuery(q.packet);
    logf_("forwarder.send(%q, %d, %v, %d) from %v [%d] ...", a, q.txid, qname.ok() ? qname->second : dm::Type(),
          qname.ok() ? qname->first.str().size() : 0, q.src, seq);
  }
  // The race does not wait for its loser: what the attempts use is theirs.
  auto retried_tcp = std::make_shared<std::atomic<bool>>(false);
  Result<std::shared_ptr<Response>> out = [&]() -> Result<std::shared_ptr<Response>> {
    if (a.starts_with("http://")) {
      const Untimed dctx(ctx);
      Result<std::shared_ptr<Response>> res = sendDoHPeerAPI(dctx.ctx(), a, q.packet);
      if (!res.ok() && ctx.Err()) return ctx.Err();
      if (res.ok()) checkResponseSizeAndSetTC((*res)->Bs, q.packet, q.family);
      return res;
    }
    if (a.starts_with("https://")) {
      std::shared_ptr<dohClient> c = getDoHClientForResolver(r);
      if (!c) {
        m.query_fwd_error_type->Add(1);
        return Errorf("cannot dial https:// resolver %q: no known IPs or bootstrap resolution", a);
      }
      const Untimed dctx(ctx);
      Result<std::shared_ptr<Response>> res = sendDoH(dctx.ctx(), a, *c, q.packet);
      if (!res.ok() && ctx.Err()) return ctx.Err();
      if (res.ok()) checkResponseSizeAndSetTC((*res)->Bs, q.packet, q.family);
      return res;
    }
    if (a.starts_with("tls://")) {
      m.query_fwd_error_type->Add(1);
      return platform::NewError("tls:// resolvers not supported yet");
    }
    const bool over_udp = q.family == "udp";
    const bool skip_tcp =
        GetKnobs().skipTCPRetry() || (controlKnobs_ && controlKnobs_->DisableDNSForwarderTCPRetries.load());
    auto self = shared_from_this();
    auto fq = std::make_shared<const forwardQuery>(q);
    auto res_copy = std::make_shared<const dnstype::Resolver>(r);
    auto [msg, err] = RacePlain(
        ctx, over_udp ? kTCPFallbackDelay : platform::Duration(),
        [this, &q, &r, over_udp, skip_tcp, &retried_tcp](const platform::Context& c) -> std::pair<Bytes, Error> {
          Result<Bytes> res = sendUDP(c, q, r);
          if (!res.ok()) {
            if (const auto* rc = platform::As<rcodeResponseError>(res.error())) return {rc->res, Error()};
            return {Bytes(), res.error()};
          }
          if (HasTC(*res) && !over_udp && !skip_tcp) {
            *retried_tcp = true;
            return {Bytes(), Error(std::make_shared<truncatedResponseError>(std::move(*res)))};
          }
          return {std::move(*res), Error()};
        },
        // Runs on a task that may outlive this call: it holds what it uses.
        [self, fq, res_copy, skip_tcp](const platform::Context& c) -> std::pair<Bytes, Error> {
          if (skip_tcp) return {Bytes(), platform::NewError("no TCP retry: disabled by envknob or control knob")};
          Result<Bytes> res = self->sendTCP(c, *fq, *res_copy);
          if (!res.ok()) return {Bytes(), res.error()};
          return {std::move(*res), Error()};
        },
        clock_);
    if (err) {
      if (const auto* t = platform::As<truncatedResponseError>(err)) {
        return std::make_shared<Response>(Response{t->res, nullptr});
      }
      return err;
    }
    // The UDP attempt hands an upstream's failure on as a success.
    if (const std::optional<uint16_t> rcode = failureRCode(msg)) return rcodeError(*rcode, msg);
    return std::make_shared<Response>(Response{std::move(msg), nullptr});
  }();
  if (*retried_tcp) {
    if (!out.ok()) {
      logf_("forwarder.send(%q): could not retry via TCP: %v", a, out.error());
    } else {
      logf_("forwarder.send(%q): successfully retried via TCP", a);
    }
  }
  if (verboseFwd_) {
    logf_("forwarder.send(%q, %d, %v, %d) from %v [%d] = %v, %v", a, q.txid, qname.ok() ? qname->second : dm::Type(),
          qname.ok() ? qname->first.str().size() : 0, q.src, seq, out.ok() ? (*out)->Bs.size() : 0,
          out.ok() ? Error() : out.error());
  }
  return out;
}

}  // namespace vd::dns::resolver
