// The race of attempts and the dial plan.
#include <cmath>
#include <cstdint>
#include <vector>

#include "control/controlhttp/controlhttp.h"
#include "control/controlhttp/upgrade.h"
#include "envknob/envknob.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::controlhttp {

using platform::Chan;
using platform::Duration;
using platform::Errorf;
using platform::OnEvent;
using platform::OnRecv;
using platform::OnSend;
using platform::Select;
namespace tls = platform::tls;

namespace {

constexpr Duration kFallbackDelay = 500 * platform::Millisecond;

bool ForceNoise443Knob() {
  static const auto knob = envknob::RegisterBool("VD_FORCE_NOISE_443");
  return knob();
}
bool DisablePQHTTPSKnob() {
  static const auto knob = envknob::RegisterBool("VD_DISABLE_NOISE_PQ_HTTPS");
  return knob();
}
bool DebugNoiseDialKnob() {
  static const auto knob = envknob::RegisterBool("VD_DEBUG_NOISE_DIAL");
  return knob();
}

struct Metrics {
  clientmetric::Metric* http;
  clientmetric::Metric* pq_https;
  clientmetric::Metric* p384_https;
  clientmetric::Metric* classic_https;
};
const Metrics& metrics() {
  static const Metrics m{
      clientmetric::NewCounter("controlhttp_dial_http"),
      clientmetric::NewCounter("controlhttp_dial_pq_https"),
      clientmetric::NewCounter("controlhttp_dial_p384_https"),
      clientmetric::NewCounter("controlhttp_dial_classic_https"),
  };
  return m;
}

void CountWinner(tls::CurveID curve) {
  if (curve == 0) {
    metrics().http->Add(1);
  } else if (curve == tls::MLKEM1024 || curve == tls::SecP256r1MLKEM768 || curve == tls::X25519MLKEM768 ||
             curve == tls::SecP384r1MLKEM1024) {
    metrics().pq_https->Add(1);
  } else if (curve == tls::CurveP384 || curve == tls::CurveP521) {
    metrics().p384_https->Add(1);
  } else {
    metrics().classic_https->Add(1);
  }
}

const health::Warnable* ScreenTimeWarnable() {
  static const health::Warnable* w = [] {
    auto* n = new health::Warnable;
    n->Code = "macos-screen-time";
    n->Title = "Veldrosin blocked by Screen Time";
    n->Text = health::StaticMessage(
        "macOS Screen Time seems to be blocking Veldrosin. Try disabling Screen Time in System Settings > Screen "
        "Time > Content & Privacy > Access to Web Content.");
    n->Severity = std::string(health::SeverityHigh);
    n->ImpactsConnectivity = true;
    return health::Register(n);
  }();
  return w;
}

struct AttemptResult {
  size_t idx = 0;
  std::unique_ptr<ClientConn> conn;
  tls::CurveID curve = 0;
  Error err;
};

struct dialAttempt {
  std::string name;
  std::string url;
  TLSMode mode;
};

std::string HostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// One dial's race; the dialing task alone runs it.
class Race {
 public:
  Race(const Dialer& d, const Context& parent, net::Addr addr, std::string ace)
      : d_(d), addr_(addr), ace_(std::move(ace)) {
    std::tie(ctx_, cancel_) = platform::WithCancel(parent);
  }
  ~Race() {
    cancel_();
    tasks_.Wait();
  }

  Result<std::unique_ptr<ClientConn>> Run(bool force443) {
    const bool tls_ok = d_.HTTPSPort != "none" && ace_.empty();
    const std::string http_port = d_.HTTPPort.empty() ? "80" : d_.HTTPPort;
    const std::string https_port = d_.HTTPSPort.empty() ? "443" : d_.HTTPSPort;
    const std::string http_url = "http://" + HostPort(d_.Hostname, http_port) + std::string(kUpgradePath);
    const std::string https_url = "https://" + HostPort(d_.Hostname, https_port) + std::string(kUpgradePath);
    if (tls_ok && !DisablePQHTTPSKnob()) attempts_.push_back({"pq-https", https_url, TLSMode::kPostQuantum});
    if (!force443 || !tls_ok) attempts_.push_back({"http", http_url, TLSMode::kNone});
    if (tls_ok) attempts_.push_back({"https", https_url, TLSMode::kClassic});

    std::vector<Error> errs(attempts_.size());
    size_t failed = 0;
    StartNext();
    for (;;) {
      std::optional<Result<std::unique_ptr<ClientConn>>> out;
      Select(
          OnRecv(results_,
                 [&](std::optional<AttemptResult>&& r) {
                   if (!r->err) {
                     StopTimer();
                     cancel_();
                     CountWinner(r->curve);
                     out.emplace(std::move(r->conn));
                     return;
                   }
                   errs[r->idx] = r->err;
                   if (++failed == attempts_.size()) {
                     std::string list;
                     for (size_t i = 0; i < attempts_.size(); i++) {
                       list += (i ? ", " : "") + platform::Sprintf("%s: %v", attempts_[i].name, errs[i]);
                     }
                     out.emplace(Errorf("all connection attempts failed (%s)", list));
                     return;
                   }
                   if (r->idx == started_ - 1) StartNext();
                 }),
          OnRecv(timer_ch_, [&] { StartNext(); }),
          OnEvent(ctx_.Done(), [&] { out.emplace(Errorf("connection attempts aborted by context: %w", ctx_.Err())); }));
      if (out) return std::move(*out);
    }
  }

 private:
  // Starts the next attempt and arms the stagger timer while more remain.
  void StartNext() {
    if (started_ == attempts_.size()) return;
    StopTimer();
    const size_t idx = started_++;
    tasks_.Go([this, idx] { RunAttempt(idx); });
    if (started_ < attempts_.size()) {
      auto [timer, ch] = d_.Clock.NewTimer(d_.testFallbackDelay > Duration() ? d_.testFallbackDelay : kFallbackDelay);
      timer_ = std::move(timer);
      timer_ch_ = std::move(ch);
    }
  }
  void StopTimer() {
    if (timer_) timer_->Stop();
    timer_.reset();
    timer_ch_ = Chan<platform::Time>();  // never fires
  }

  void RunAttempt(size_t idx) {
    const dialAttempt& a = attempts_[idx];
    const bool debug = DebugNoiseDialKnob();
    const std::string where = ace_.empty() ? platform::Sprintf("%v", addr_) : ace_;
    if (debug) d_.Logf("trying noise dial (%s, %v, %v) ...", a.name, a.url, where);
    AttemptResult res;
    res.idx = idx;
    Result<Upgraded> up = DialURL(d_, ctx_, a.url, addr_, ace_, a.mode);
    if (up) {
      res.conn = std::move(up->conn);
      res.curve = up->curve;
    } else {
      res.err = up.error();
    }
    if (debug) {
      d_.Logf("noise dial (%s, %v, %v) = (%v, curve=%v, %v)", a.name, a.url, where, res.conn ? "conn" : "<nil>",
              res.curve, res.err);
    }
    // After the race the result is dropped here, which closes a connection.
    Select(OnSend(results_, std::move(res)), OnEvent(ctx_.Done()));
    tls::ReleaseThreadState();  // the attempt may have run a TLS handshake on this pool thread
  }

  const Dialer& d_;
  const net::Addr addr_;
  const std::string ace_;
  Context ctx_;
  platform::CancelFunc cancel_;
  std::vector<dialAttempt> attempts_;
  size_t started_ = 0;
  Chan<AttemptResult> results_;
  std::shared_ptr<vdtime::TimerController> timer_;
  Chan<platform::Time> timer_ch_;
  platform::WaitGroup tasks_;
};

// Whether this dial skips the plain port: forced by the knob, or the
// previous dial was less than 2 minutes ago.
bool forceNoise443(const Dialer& d) {
  if (ForceNoise443Knob()) return true;
  if (d.HealthTracker.LastNoiseDialWasRecent()) {
    bool expected = true;
    if (d.logPort80Failure.compare_exchange_strong(expected, false)) {
      d.Logf("controlhttp: forcing port 443 dial due to recent noise dial");
    }
    return true;
  }
  return false;
}

Result<std::unique_ptr<ClientConn>> dialHostOpt(const Dialer& d, const Context& ctx, net::Addr addr,
                                                const std::string& ace) {
  const bool force443 = forceNoise443(d);
  Race race(d, ctx, addr, ace);
  return race.Run(force443);
}

// The dial plan: each candidate on a timer of its own, the first success
// wins, name resolution when all have failed.
// A number of seconds from the dial plan as a Duration: a value past the
// range of a Duration is held at its end, and NaN counts as zero (converting
// either straight to an integer is undefined).
Duration PlanSeconds(double s) {
  if (std::isnan(s)) return Duration();
  const double ns = s * 1e9;
  if (ns >= 0x1p63) return Duration(INT64_MAX);
  if (ns <= -0x1p63) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(ns));
}

Result<std::unique_ptr<ClientConn>> dialPlan(const Dialer& d, const Context& parent) {
  auto derived = platform::WithCancel(parent);
  const Context ctx = derived.first;
  const platform::CancelFunc cancel = derived.second;
  Chan<Result<std::unique_ptr<ClientConn>>> results;
  struct Guard {
    platform::Mutex mu;
    bool done GUARDED_BY(mu) = false;
  };
  auto guard = std::make_shared<Guard>();
  platform::WaitGroup tasks;
  std::vector<std::shared_ptr<vdtime::TimerController>> timers;
  const auto& cands = d.DialPlan->Candidates;
  for (const veldcfg::ControlIPCandidate& c : cands) {
    const double delay = c.DialStartDelaySec;
    timers.push_back(d.Clock.AfterFunc(
        PlanSeconds(delay), [&, guard, c, delay, ctx = ctx] {
          // The guard (held here by value) says whether the dial is over;
          // only then are the dial's locals gone.
          platform::MutexLock lock(guard->mu);
          if (guard->done) return;
          tasks.Go([&, c, delay, ctx] {
            if (c.ACEHost.empty()) {
              d.Logf("[v2] controlhttp: waited %.2f seconds, dialing %q @ %s", delay, d.Hostname, c.IP);
            } else {
              d.Logf("[v2] controlhttp: waited %.2f seconds, dialing %q via ACE %s (%s)", delay, d.Hostname, c.ACEHost,
                     c.IP.IsValid() ? c.IP.String() : std::string("dns"));
            }
            auto [cctx, ccancel] = platform::WithTimeout(ctx, PlanSeconds(c.DialTimeoutSec));
            Result<std::unique_ptr<ClientConn>> r = dialHostOpt(d, cctx, c.IP, c.ACEHost);
            ccancel();
            const bool ok = r.ok();
            bool taken = false;
            Select(OnSend(results, std::move(r), [&](bool sent) { taken = sent; }), OnEvent(ctx.Done()));
            if (taken && ok) {
              d.Logf("[v1] controlhttp: succeeded dialing %q @ %v from dial plan", d.Hostname,
                     c.ACEHost.empty() ? c.IP.String() : c.ACEHost);
            }
          });
        }));
  }
  auto finish = [&] {
    {
      platform::MutexLock lock(guard->mu);
      guard->done = true;
    }
    for (auto& t : timers) t->Stop();
    cancel();
    tasks.Wait();
  };

  std::vector<Error> errs;
  for (;;) {
    std::optional<Result<std::unique_ptr<ClientConn>>> out;
    bool ended = false;
    Select(OnRecv(results,
                  [&](std::optional<Result<std::unique_ptr<ClientConn>>>&& r) {
                    if (r->ok()) {
                      out.emplace(std::move(*r));
                    } else {
                      errs.push_back(r->error());
                    }
                  }),
           OnEvent(ctx.Done(), [&] { ended = true; }));
    if (out) {
      finish();
      return std::move(*out);
    }
    if (ended) {
      d.Logf("controlhttp: context aborted dialing");
      Error err = ctx.Err();
      finish();
      return err;
    }
    if (errs.size() == cands.size()) {
      d.Logf("controlhttp: failed dialing using DialPlan, falling back to DNS; errs=%s", platform::Join(errs));
      Result<std::unique_ptr<ClientConn>> r = dialHostOpt(d, ctx, net::Addr(), "");
      finish();
      return r;
    }
  }
}

}  // namespace

Result<std::unique_ptr<ClientConn>> Dialer::Dial(const Context& ctx) const {
  if (Hostname.empty()) return platform::NewError("required Dialer.Hostname empty");
  logPort80Failure.store(true);
  if (envknob::BoolDefaultTrue("VD_USE_CONTROL_DIAL_PLAN") && DialPlan && !DialPlan->Candidates.empty()) {
    return dialPlan(*this, ctx);
  }
  return dialHostOpt(*this, ctx, net::Addr(), "");
}

void Register() {
  (void)ForceNoise443Knob();
  (void)DisablePQHTTPSKnob();
  (void)DebugNoiseDialKnob();
  (void)metrics();
  (void)ScreenTimeWarnable();
}

}  // namespace vd::controlhttp
