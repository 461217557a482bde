/*
 * Runs a check from its start to the stored report and matches STUN answers to the probes that
 * caused them. getReport publishes a per-check state in curState_, starts a task for each plan
 * entry, waits for the first of several stop signals, falls back to HTTPS and ICMP when UDP
 * brought nothing, and stores a copy of the report. A probe leaves a handler in the state's
 * inFlight table under a random transaction ID. ReceiveSTUNPacket finds the state through
 * curState_, takes the handler out and runs it, which records the latency and ends the probe's
 * plan entry.
 */
#include "net/netcheck/netcheck.h"

#include <atomic>
#include <vector>

#include "envknob/envknob.h"
#include "net/netcheck/builder.h"
#include "net/netcheck/plan.h"
#include "net/netcheck/report_state.h"
#include "net/netns/netns.h"
#include "platform/chan/event.h"
#include "platform/chan/select.h"
#include "platform/crypto/rand.h"
#include "platform/net/dial.h"
#include "platform/net/resolver.h"
#include "platform/task/task.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::netcheck {

using platform::Millisecond;
using platform::NewError;
using platform::Second;

namespace {

const envknob::KnobGetter<bool>& DebugKnob() {
  static const auto k = envknob::RegisterBool("VD_DEBUG_NETCHECK");
  return k;
}

constexpr Duration kOverallTimeout = 5 * Second;
// Shorter than the overall limit, so that about 2 s remain for the HTTPS and ICMP fallback when no
// STUN answer comes.
constexpr Duration kSTUNWait = 3 * Second;
constexpr Duration kFullInterval = 5 * platform::Minute;

}  // namespace

// done is set once all entries have ended (at once for none).
struct Countdown {
  explicit Countdown(size_t n) : left(static_cast<int64_t>(n)) {
    if (n == 0) done.Set();
  }
  void Done() {
    // fetch_sub returns the value before the subtraction, so the entry that sees 1 is the last
    // one.
    if (left.fetch_sub(1) == 1) done.Set();
  }
  std::atomic<int64_t> left;
  platform::Event done;
};

// The counters are made once, on the first call. The list is positional: its order has to match
// the fields of Metrics.
const Metrics& M() {
  static const Metrics m{
      clientmetric::NewCounter("netcheck_report"),         clientmetric::NewCounter("netcheck_report_full"),
      clientmetric::NewCounter("netcheck_report_error"),   clientmetric::NewCounter("netcheck_stun_send_ipv4"),
      clientmetric::NewCounter("netcheck_stun_send_ipv6"), clientmetric::NewCounter("netcheck_stun_recv_ipv4"),
      clientmetric::NewCounter("netcheck_stun_recv_ipv6"), clientmetric::NewCounter("netcheck_https_measure"),
  };
  return m;
}

void RegisterKnobs() { (void)DebugKnob(); }
void RegisterMetrics() { (void)M(); }

// An entry ends when one of its probes is answered or finds that it would not help, or when the
// whole check is cancelled. A probe that merely cannot find an address or send leaves the entry
// open for its siblings.
void reportState::runPlan(const probePlan& plan, const std::shared_ptr<Countdown>& countdown) {
  for (const auto& [key, probes] : plan) {
    auto [entry, cancel] = platform::WithCancel(ctx);
    // The copies are needed because the loop's variables are gone before the task ends. The bare
    // this holds because getReport waits for tasks before it lets go of the state.
    tasks.Go([this, entry = entry, cancel = cancel, probes = probes, countdown] {
      for (const probe& p : probes) {
        tasks.Go([this, entry, cancel, p] { runProbe(entry, p, cancel); });
      }
      entry.Done().Wait();
      cancel();
      countdown->Done();
    });
  }
}

void reportState::runProbe(const Context& entry, const probe& p, const platform::CancelFunc& cancel_entry) {
  auto [reg, node] = namedNode(*dm, p.node);
  if (!node) {
    c->logf("netcheck.runProbe: named node %q not found", p.node);
    return;
  }
  if (p.delay > Duration()) {
    auto [timer, fired] = c->clock_.NewTimer(p.delay);
    bool ended = false;
    // Ending the entry wakes the probes still waiting out their delay, so an early answer spares
    // the later sends.
    platform::Select(platform::OnRecv(fired), platform::OnEvent(entry.Done(), [&] { ended = true; }));
    if (ended) {
      timer->Stop();
      return;
    }
  }
  {
    platform::MutexLock lock(mu);
    // Asked after the delay, so that whatever other probes learned in the meantime counts.
    // Cancelling ends the sibling probes too.
    if (!b.probeWouldHelp(p, reg->RegionID)) {
      cancel_entry();
      return;
    }
  }
  const AddrPort addr = c->nodeAddrPort(entry, *node, node->STUNPort, p.proto);
  if (!addr.IsValid()) {
    c->logf("netcheck.runProbe: named node %q has no %v address", p.node, String(p.proto));
    return;
  }
  const stun::TxID tx = platform::crypto::RandomArray<12>();
  const stun::RequestBytes req = stun::Request(tx);
  const Time sent = Time::Now();
  const DERPRegionID region = reg->RegionID;
  {
    platform::MutexLock lock(mu);
    // Registered before the packet is sent; otherwise a quick answer could arrive with no handler
    // and be dropped. The handler locks mu through addNodeLatency, so it must be called with mu
    // free.
    inFlight[tx] = [this, region, sent, cancel_entry](const AddrPort& mapped) {
      addNodeLatency(region, mapped, Time::Now().Sub(sent));
      cancel_entry();
    };
  }
  if (!c->SendPacket) {
    platform::MutexLock lock(mu);
    b.report().IPv4CanSend = false;
    b.report().IPv6CanSend = false;
    return;
  }
  (p.proto == probeProto::probeIPv4 ? M().stun_send_ipv4 : M().stun_send_ipv6)->Add(1);
  platform::io::IoResult w = c->SendPacket(req, addr);
  // Only a datagram written in full counts as sent.
  if (!w.err && w.n == req.size()) {
    platform::MutexLock lock(mu);
    b.noteSent(p.proto);
  }
  c->vlogf("sent to %v", addr);
}

void Client::probePortMapServices(reportState& rs) {
  {
    platform::MutexLock lock(rs.mu);
    // These values stand if the gateway probe fails below.
    rs.b.report().UPnP.Set(false);
    rs.b.report().PMP.Set(false);
    rs.b.report().PCP.Set(false);
  }
  // No deadline: the port mapper bounds its own wait.
  auto [res, err] = PortMapper->Probe(platform::Background());
  if (err) {
    // A gateway that cannot map is the common case, not worth a line.
    if (!platform::Is(err, portmappertype::ErrGatewayUnsupported)) logf("probePortMapServices: %v", err);
    return;
  }
  // Locked again only for the result, so STUN answers can be recorded while the gateway is being
  // asked.
  platform::MutexLock lock(rs.mu);
  rs.b.report().UPnP.Set(res.UPnP);
  rs.b.report().PMP.Set(res.PMP);
  rs.b.report().PCP.Set(res.PCP);
}

void reportState::addNodeLatency(DERPRegionID region, const AddrPort& mapped, Duration d) {
  platform::MutexLock lock(mu);
  if (std::optional<Duration> stop = b.addNodeLatency(region, mapped, d)) {
    // The first of these timers to fire ends the STUN wait.
    timers.push_back(c->clock_.AfterFunc(*stop, [ch = stopProbeCh] { (void)ch.TrySend(true); }));
  }
}

Client::Client() = default;
Client::~Client() = default;

bool Client::verbose() const { return Verbose || DebugKnob()(); }

platform::net::ListenConfig Client::listener() const { return netns::Listener(logFunc(), NetMon); }

// Takes mu_, so a caller must not hold it.
std::shared_ptr<dnscache::Resolver> Client::resolver() {
  platform::MutexLock lock(mu_);
  if (!resolver_) {
    // No Forward: the process's stub resolver asks the system's servers.
    resolver_ = std::make_shared<dnscache::Resolver>();
    resolver_->UseLastGood = true;
    resolver_->Logf = logFunc();
  }
  return resolver_;
}

// A literal address is returned without a lookup. Otherwise the first resolved address of the
// wanted family is used, and the result is invalid when the lookup fails or yields none of that
// family.
AddrPort Client::nodeAddrPort(const Context& ctx, const veldcfg::DERPNode& n, int port, probeProto proto) {
  const nodeAddr a = nodeAddrPortLiteral(n, port, proto);
  if (!a.needs_lookup) return a.addr;
  auto lookup = [&]() -> Result<std::vector<platform::net::Addr>> {
    if (!UseDNSCache) return platform::net::DefaultResolver()->LookupIP(ctx, "ip", n.HostName);
    auto r = resolver()->LookupIP(ctx, n.HostName);
    if (!r) return r.error();
    return *r->allIPs;
  };
  const Result<std::vector<platform::net::Addr>> addrs = lookup();
  if (addrs) {
    for (const platform::net::Addr& ip : *addrs) {
      const platform::net::Addr u = ip.Unmap();
      // Both sides are true for IPv4 and both false for IPv6. The Unmap above makes an IPv4-mapped
      // IPv6 address count as IPv4.
      if ((proto == probeProto::probeIPv4) == u.Is4()) return AddrPort(u, a.port);
    }
    return AddrPort();
  }
  logf("netcheck: DNS lookup error for %q (node %q region %v): %v", n.HostName, n.Name, n.RegionID, addrs.error());
  return AddrPort();
}

// Binds any free port on the IPv6 loopback, which shows that the system supports IPv6, not that an
// IPv6 network is reachable.
bool Client::osHasIPv6(const Context& ctx) const {
  auto c = listener().ListenPacket(ctx, "udp6", "[::1]:0");
  if (!c) return false;
  (void)(*c)->Close();  // only opening it mattered
  return true;
}

Result<ReportPtr> Client::GetReport(const Context& ctx, std::shared_ptr<const veldcfg::DERPMap> dm,
                                    const GetReportOpts* opts) {
  // Together the two options would rule out every way of measuring. This refusal comes before the
  // counters, so it counts neither as a report nor as an error.
  if (opts && opts->OnlySTUN && opts->OnlyTCP443) {
    return NewError("netcheck: only one of OnlySTUN or OnlyTCP443 may be set in opts");
  }
  M().report->Add(1);
  Result<ReportPtr> r = getReport(ctx, std::move(dm), opts);
  if (!r) M().report_error->Add(1);
  return r;
}

Result<ReportPtr> Client::getReport(const Context& parent, std::shared_ptr<const veldcfg::DERPMap> dm,
                                    const GetReportOpts* opts) {
  auto [ctx, cancel] = platform::WithTimeout(parent, kOverallTimeout);
  const cancelOnReturn cancel_on_return{cancel};
  if (!dm) return NewError("netcheck: GetReport: DERP map is nil");
  if (!NetMon) return NewError("netcheck: GetReport: Client.NetMon is nil");

  std::shared_ptr<reportState> rs;
  ReportPtr last;
  DERPRegionID home = 0;
  {
    platform::MutexLock lock(mu_);
    // Tested under the same lock that sets curState_ below, so two callers at once cannot both
    // start a check.
    if (curState_) return NewError("invalid concurrent call to GetReport");
    const Time now = timeNow();
    last = history_.last();
    home = last ? last->PreferredDERP : 0;
    // A check is full the first time, when more than 5 minutes have passed since the last full
    // one, or when the last report had no UDP and found a captive portal.
    const bool full = lastFull_.IsZero() || now.Sub(lastFull_) > kFullInterval ||
                      (last && !last->UDP && last->CaptivePortal.EqualBool(true));
    if (full) {
      lastFull_ = now;
      M().report_full->Add(1);
      // Without the last report the plan starts afresh, but home was read above and still reaches
      // it.
      last = nullptr;
    }
    rs = std::make_shared<reportState>(this, now, opts, last != nullptr, Verbose ? 100 : 3, dm, ctx);
    curState_ = rs;
  }
  // Whatever way the check ends: its tasks stop and finish, then it is no
  // longer current.
  struct EndCheck {
    Client* c;
    reportState* rs;
    platform::CancelFunc cancel;
    ~EndCheck() {
      // Cancelling first wakes the tasks that wait on the context, so the wait is short. curState_
      // is cleared last: a new check is refused until the old one's tasks have finished. By then
      // the report is already stored, since the return value is computed before this runs.
      cancel();
      rs->tasks.Wait();
      platform::MutexLock lock(c->mu_);
      c->curState_ = nullptr;
    }
  } end_check{this, rs.get(), cancel};

  netmon::StatePtr if_state = NetMon->InterfaceState();
  const netmon::State no_state;
  const netmon::State& st = if_state ? *if_state : no_state;
  if (osHasIPv6(ctx)) {
    platform::MutexLock lock(rs->mu);
    rs->b.report().OSHasIPv6 = true;
  }

  // The gateway probe runs beside the STUN probes; it bounds its own wait.
  platform::WaitGroup portMap;
  const bool probePortMap = !SkipExternalNetwork && PortMapper;
  if (probePortMap) portMap.Go([this, rs] { probePortMapServices(*rs); });

  probePlan plan;
  // With OnlyTCP443 the plan stays empty, the countdown is done at once and the wait below ends
  // immediately.
  if (!rs->opts.OnlyTCP443) plan = makeProbePlan(*dm, st, last.get(), home);
  auto countdown = std::make_shared<Countdown>(plan.size());
  rs->runPlan(plan, countdown);

  auto [wait_timer, wait_fired] = clock_.NewTimer(kSTUNWait);
  // Four things end the wait: a timer set once enough regions answered, the end of all plan
  // entries, the end of the context, or 3 s.
  platform::Select(platform::OnRecv(rs->stopProbeCh, [&] { vlogf("saw enough regions; not waiting for rest"); }),
                   platform::OnEvent(countdown->done), platform::OnEvent(ctx.Done()), platform::OnRecv(wait_fired));
  wait_timer->Stop();
  if (probePortMap) {
    // The gateway's answer belongs in the report, so it is awaited even after the STUN wait is
    // over.
    portMap.Wait();
    vlogf("portMap done");
  }
  {
    platform::MutexLock lock(rs->mu);
    // Under the lock, because a late answer may still be adding a timer.
    for (const auto& t : rs->timers) t->Stop();
  }

  bool udp;
  {
    platform::MutexLock lock(rs->mu);
    // Copied out so that the lock is free again: the fallback takes it itself.
    udp = rs->b.report().UDP;
  }
  if (!udp && !ctx.Err() && !rs->opts.OnlySTUN) measureLatencyWithoutUDP(*rs);

  return finishAndStoreReport(*rs, *dm);
}

ReportPtr Client::finishAndStoreReport(reportState& rs, const veldcfg::DERPMap& dm) {
  std::shared_ptr<Report> r;
  {
    platform::MutexLock lock(rs.mu);
    // A copy, so an answer that comes in late changes the check's own report but not the one
    // stored and returned.
    r = std::make_shared<Report>(rs.b.report());
  }
  DERPRegionID forced;
  {
    platform::MutexLock lock(mu_);
    // Read at the end of the check, so an override set while the check runs already applies to it.
    forced = forcePreferredDERP_;
    const HomeChoice choice{.dm = &dm,
                            .forced = forced,
                            .last_activity = rs.opts.GetLastDERPActivity,
                            .start = rs.start,
                            .now = timeNow()};
    addReportHistoryAndSetPreferredDERP(history_, choice, r);
  }
  logf("[v1] report: %v", logger::ArgWriter([&](logger::ArgWriter::Writer& w) {
         w.Write(ReportSummary(*r, dm, forced));
       }));
  return r;
}

void Client::ReceiveSTUNPacket(std::span<const uint8_t> pkt, const AddrPort& src) {
  vlogf("received STUN packet from %s", src);
  const platform::net::Addr ip = src.Address().Unmap();
  if (ip.Is4()) {
    M().stun_recv_ipv4->Add(1);
  } else if (ip.Is6()) {
    M().stun_recv_ipv6->Add(1);
  }
  std::shared_ptr<reportState> rs;
  {
    platform::MutexLock lock(mu_);
    // The shared pointer keeps the check's state alive for the handler below, even if the check
    // ends meanwhile.
    rs = curState_;
  }
  if (!rs) return;
  stun::Response resp = stun::ParseResponse(pkt);
  if (resp.err) {
    // Binding requests reach the same sockets; they are no answers.
    if (stun::ParseBindingRequest(pkt).err) {
      logf("netcheck: received unexpected STUN message response from %v: %v", src, resp.err);
    }
    return;
  }
  std::function<void(const AddrPort&)> handle;
  {
    platform::MutexLock lock(rs->mu);
    auto it = rs->inFlight.find(resp.tx);
    // An unknown transaction, or a second answer to the same probe, is dropped here.
    if (it == rs->inFlight.end()) return;
    // Taken out of the table, so it runs at most once, and called after the lock is released
    // because it takes that lock again.
    handle = std::move(it->second);
    rs->inFlight.erase(it);
  }
  handle(resp.addr);
}

RegionLatency Client::RecentRegionLatency() {
  platform::MutexLock lock(mu_);
  return history_.RecentRegionLatency();
}

void Client::SetForcePreferredDERP(DERPRegionID region) {
  platform::MutexLock lock(mu_);
  forcePreferredDERP_ = region;
}

}  // namespace vd::netcheck
