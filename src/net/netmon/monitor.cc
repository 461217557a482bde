#include "net/netmon/monitor.h"

#include <algorithm>
#include <vector>

#include "net/vdaddr/vdaddr.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "platform/log/log.h"
#include <unordered_map>
#include "util/clientmetric/clientmetric.h"

namespace vd::netmon {

using platform::Event;
using platform::NewError;
using platform::Second;
using platform::Sprintf;
using platform::Time;

namespace {

constexpr Duration kWallPoll = 15 * Second;
constexpr Duration kJumpThreshold = kWallPoll * 3 / 2;  // 22.5 s
constexpr Duration kMajorJump = 600 * Second;

struct Counters {
  clientmetric::Metric* eq = clientmetric::NewCounter("netmon_link_change_eq");
  clientmetric::Metric* change = clientmetric::NewCounter("netmon_link_change");
  clientmetric::Metric* timejump = clientmetric::NewCounter("netmon_link_change_timejump");
  clientmetric::Metric* major = clientmetric::NewCounter("netmon_link_change_major");
};
Counters& Metrics() {
  static Counters c;
  return c;
}

// The routable prefixes of an interface, sorted.
std::vector<Prefix> Routable(const State& s, const std::string& name) {
  std::vector<Prefix> out;
  auto it = s.InterfaceIPs.find(name);
  if (it == s.InterfaceIPs.end()) return out;
  for (const Prefix& p : it->second) {
    const Addr a = p.Address();
    if (a.IsLinkLocalMulticast()) continue;
    if (isUsableV4(a) || isUsableV6(a)) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const Prefix& a, const Prefix& b) {
    if (a.Address() != b.Address()) return a.Address() < b.Address();
    return a.Bits() < b.Bits();
  });
  return out;
}

bool InterfaceChangedOneWay(const State& from, const State& to) {
  for (const auto& [name, iface] : from.Interface) {
    std::vector<Prefix> mine = Routable(from, name);
    if (mine.empty()) continue;
    auto other = to.Interface.find(name);
    if (other == to.Interface.end() || !to.InterfaceIPs.count(name)) return true;
    if (iface.IsUp() != other->second.IsUp()) return true;
    if (mine != Routable(to, name)) return true;
  }
  return false;
}

bool InterestingInterfaceChange(const State* o, const State& n) {
  if (o == nullptr) return true;
  return InterfaceChangedOneWay(*o, n) || InterfaceChangedOneWay(n, *o);
}

}  // namespace

void RegisterMetrics() { (void)Metrics(); }

Result<ChangeDelta> NewChangeDelta(StatePtr o, StatePtr n, Duration jump) {
  if (!n) {
    platform::log::Bug(platform::log::kStandardLogf, "netmon.newChangeDelta.nilNew",
                       "NewChangeDelta called with nil new state");
    return NewError("new state cannot be nil");
  }
  ChangeDelta d;
  d.old_state = o;
  d.new_state = n;
  d.JumpDuration = jump;
  if (o) {
    d.AvailableProtocolsChanged = o->HaveV4 != n->HaveV4 || o->HaveV6 != n->HaveV6;
    d.DefaultInterfaceChanged = o->DefaultRouteInterface != n->DefaultRouteInterface;
    d.IsLessExpensive = o->IsExpensive && !n->IsExpensive;
    d.HasPACOrProxyConfigChanged = o->PAC != n->PAC || o->HTTPProxy != n->HTTPProxy;
    d.InterfaceIPsChanged = InterestingInterfaceChange(o.get(), *n);
  } else {
    d.DefaultInterfaceChanged = !n->DefaultRouteInterface.empty();
    d.HasPACOrProxyConfigChanged = true;
    d.InterfaceIPsChanged = true;
    d.IsInitialState = true;
  }
  d.DefaultRouteInterface = n->DefaultRouteInterface;
  auto it = n->Interface.find(n->DefaultRouteInterface);
  d.DefaultInterfaceMaybeViable = it != n->Interface.end() && it->second.IsUp();
  d.RebindLikelyRequired = d.DefaultInterfaceMaybeViable &&
                           (!o || d.JumpDuration >= kMajorJump || d.DefaultInterfaceChanged ||
                            d.InterfaceIPsChanged || d.IsLessExpensive || d.HasPACOrProxyConfigChanged ||
                            d.AvailableProtocolsChanged);
  return d;
}

std::string ChangeDelta::StateDesc() const {
  std::string s = Sprintf("old: %v new: %v", String(old_state.get()), String(new_state.get()));
  if (old_state && new_state) {
    std::string diff = InterfaceDiff(old_state.get(), new_state.get());
    if (!diff.empty()) s += Sprintf(" diff: %s", diff);
  }
  if (RebindLikelyRequired) {
    std::vector<std::string> r;
    if (!old_state) r.push_back("initial-state");
    if (TimeJumped()) r.push_back(Sprintf("time-jumped(%v)", JumpDuration.Round(Second)));
    if (DefaultInterfaceChanged) r.push_back("default-if-changed");
    if (InterfaceIPsChanged) r.push_back("ips-changed");
    if (IsLessExpensive) r.push_back("less-expensive");
    if (HasPACOrProxyConfigChanged) r.push_back("pac-proxy-changed");
    if (AvailableProtocolsChanged) r.push_back("protocols-changed");
    std::string joined;
    for (size_t i = 0; i < r.size(); ++i) joined += (i ? "," : "") + r[i];
    s += Sprintf(" rebind-reason=[%s]", joined);
  }
  return s;
}

bool ChangeDelta::InterfaceIPDisappeared(const Addr& ip) const {
  if (!old_state) return false;
  return old_state->HasIP(ip) && !HasIP(new_state.get(), ip);
}

// ---- default-interface cache

Result<uint32_t> defaultInterfaceCache::lookup() const {
  auto row = GetWindowsDefault(family_);
  if (!row.ok()) return row.error();
  if (!*row) return uint32_t{0};
  return (*row)->InterfaceIndex;
}

Result<uint32_t> defaultInterfaceCache::get() {
  for (int pass = 0;; ++pass) {
    std::shared_ptr<Event> wait;
    uint64_t gen;
    std::shared_ptr<Event> mine;
    {
      platform::MutexLock lock(mu_);
      if (disabled_) break;
      if (valid_) return index_;
      if (pass == 2) break;
      if (inFlight_) {
        wait = inFlight_;
      } else {
        mine = inFlight_ = std::make_shared<Event>();
        gen = generation_;
      }
    }
    if (wait) {
      wait->Wait();
      continue;
    }
    Result<uint32_t> r = lookup();
    platform::MutexLock lock(mu_);
    inFlight_.reset();
    mine->Set();
    if (disabled_) return r;
    if (generation_ == gen) {
      if (r.ok() && *r != 0) {
        index_ = *r;
        valid_ = true;
      }
      return r;
    }
  }
  return lookup();
}

void defaultInterfaceCache::invalidate() {
  platform::MutexLock lock(mu_);
  ++generation_;
  valid_ = false;
}

void defaultInterfaceCache::disable() {
  platform::MutexLock lock(mu_);
  ++generation_;
  valid_ = false;
  disabled_ = true;
}

// ---- the Linux operating-system monitor over netlink notifications

class linuxMon final : public osMon {
 public:
  linuxMon(logger::Logf logf, std::unique_ptr<sys::Notifier> n, std::weak_ptr<Monitor> mon,
           std::shared_ptr<defaultInterfaceCache> c4, std::shared_ptr<defaultInterfaceCache> c6)
      : logf_(std::move(logf)), n_(std::move(n)), mon_(std::move(mon)), c4_(std::move(c4)), c6_(std::move(c6)) {}

  Error Close() override {
    c4_->disable();
    c6_->disable();
    closed_.store(true);
    n_->Close();
    return Error();
  }

  Result<eventMessage> Receive() override {
    if (closed_.load()) {
      logf_("Receive call on closed monitor");
      return NewError("closed");
    }
    for (;;) {
      auto batch = n_->Wait();
      if (closed_.load()) return NewError("closed");
      if (!batch.ok()) return batch.error();
      std::string evt;
      for (const sys::Notification& note : *batch) {
        c4_->invalidate();
        c6_->invalidate();
        if (!Active()) continue;
        std::string t;
        switch (note.kind) {
          case sys::Notification::Kind::kAddress:
            t = note.addr.IsValid() && vdaddr::IsVeldrosinIP(note.addr.Unmap()) ? "vdaddr" : "addr";
            break;
          case sys::Notification::Kind::kRoute:
            t = note.addr.IsValid() && vdaddr::IsVeldrosinIP(note.addr) ? "vdroute" : "route";
            break;
          case sys::Notification::Kind::kInterface:
            // Linux may take a link down without address or route
            // notifications, so a link change is an event of its own.
            t = "link";
            break;
        }
        // Report the batch by its most telling event.
        if (evt.empty() || (evt.starts_with("vd") && !t.starts_with("vd"))) evt = t;
      }
      if (evt.empty()) continue;
      Duration since;
      {
        platform::MutexLock lock(mu_);
        const Time now = Time::Now();
        since = lastLog_.IsZero() ? Duration(0) : now.Sub(lastLog_);
        lastLog_ = now;
      }
      if (since > 5 * Second || !evt.starts_with("vd"))
        logf_("got windows change event after %v: evt=%s", since.Round(platform::Millisecond), evt);
      return eventMessage{evt};
    }
  }

 private:
  bool Active() {
    auto m = mon_.lock();
    return m && m->isActive();
  }

  const logger::Logf logf_;
  const std::unique_ptr<sys::Notifier> n_;
  const std::weak_ptr<Monitor> mon_;
  const std::shared_ptr<defaultInterfaceCache> c4_, c6_;
  std::atomic<bool> closed_{false};
  platform::Mutex mu_;
  Time lastLog_ GUARDED_BY(mu_);
};

// ---- Monitor

Monitor::Monitor(PassKey, Options opts) : clock_(std::move(opts.clock)), wall_(std::move(opts.wallNow)) {}

// Closing here keeps the worker tasks, which use this monitor, from
// outliving it when an owner forgot Close.
Monitor::~Monitor() { (void)Close(); }

Time Monitor::wallNow() const { return (wall_ ? wall_() : clock_.Now()).StripMonotonic(); }

Result<std::shared_ptr<Monitor>> Monitor::New(std::shared_ptr<eventbus::Bus> bus, logger::Logf logf, Options opts) {
  auto m = std::make_shared<Monitor>(PassKey{}, std::move(opts));
  m->logf_ = logger::WithPrefix(std::move(logf), "monitor: ");
  m->b_ = bus->Client("netmon");
  m->changed_ = eventbus::Publish<ChangeDelta>(*m->b_);
  {
    platform::MutexLock lock(m->mu_);
    m->lastWall_ = m->wallNow();
  }
  m->defaultInterface4_ = std::make_shared<defaultInterfaceCache>(sys::kFamilyV4);
  m->defaultInterface6_ = std::make_shared<defaultInterfaceCache>(sys::kFamilyV6);
  auto n = sys::NewNotifier();
  if (!n.ok()) {
    m->logf_("%v", n.error());
    m->b_->Close();
    return n.error();
  }
  m->om_ = std::make_unique<linuxMon>(m->logf_, std::move(*n), m, m->defaultInterface4_, m->defaultInterface6_);
  auto st = getState();
  if (!st.ok()) {
    (void)m->om_->Close();
    m->b_->Close();
    return st.error();
  }
  platform::MutexLock lock(m->mu_);
  m->ifState_ = *st;
  return m;
}

std::shared_ptr<Monitor> Monitor::NewStatic() {
  auto m = std::make_shared<Monitor>(PassKey{}, Options());
  m->static_ = true;
  auto st = getState();
  platform::MutexLock lock(m->mu_);
  m->ifState_ = st.ok() ? *st : std::make_shared<const State>();
  return m;
}

bool Monitor::isActive() {
  platform::MutexLock lock(mu_);
  return started_ && !closed_;
}

void Monitor::Start() {
  platform::MutexLock lock(mu_);
  if (static_ || started_ || closed_) return;
  started_ = true;
  std::weak_ptr<Monitor> weak = weak_from_this();
  wallTimer_ = clock_.AfterFunc(kWallPoll, [weak] {
    if (auto m = weak.lock()) m->wallTimerFired();
  });
  if (om_) {
    workers_.Go([this] { pump(); });
    workers_.Go([this] { debounce(); });
  }
}

Error Monitor::Close() {
  bool was_started;
  {
    platform::MutexLock lock(mu_);
    if (static_ || closed_) return Error();
    closed_ = true;
    stop_.Set();
    if (wallTimer_) wallTimer_->Stop();
    was_started = started_;
  }
  Error err = om_ ? om_->Close() : Error();
  if (was_started) workers_.Wait();
  if (b_) b_->Close();
  return err;
}

StatePtr Monitor::InterfaceState() {
  platform::MutexLock lock(mu_);
  return ifState_;
}

std::function<void()> Monitor::RegisterChangeCallback(ChangeFunc cb) {
  if (static_) return [] {};
  platform::MutexLock lock(mu_);
  set::Handle h = cbs_.Add(std::move(cb));
  std::weak_ptr<Monitor> weak = weak_from_this();
  return [weak, h] {
    if (auto m = weak.lock()) {
      platform::MutexLock lock(m->mu_);
      m->cbs_.Delete(h);
    }
  };
}

void Monitor::Poll() {
  if (!static_) (void)change_.TrySend(false);
}

void Monitor::InjectEvent() {
  if (!static_) (void)change_.TrySend(true);
}

void Monitor::ProbeLocks() { platform::MutexLock lock(mu_); }

void Monitor::pump() {
  while (!stop_.IsSet()) {
    auto msg = om_->Receive();
    if (!msg.ok()) {
      if (stop_.IsSet()) return;
      logf_("error from link monitor: %v", msg.error());
      if (stop_.WaitFor(Second)) return;
      continue;
    }
    if (msg->ignore()) continue;
    Poll();
  }
}

void Monitor::debounce() {
  for (;;) {
    bool forced = false, done = false;
    platform::Select(platform::OnRecv(change_, [&](std::optional<bool> v) { forced = v.value_or(false); }),
                     platform::OnEvent(stop_, [&] { done = true; }));
    if (done) return;
    auto st = getState();
    if (!st.ok()) {
      logf_("interfaces.State: %v", st.error());
    } else {
      handlePotentialChange(*st, forced);
    }
    auto [timer, ch] = clock_.NewTimer(Second);
    platform::Select(platform::OnRecv(ch), platform::OnEvent(stop_, [&] { done = true; }));
    timer->Stop();
    if (done) return;
  }
}

bool Monitor::checkWallTimeAdvanceLocked() {
  const Time now = wallNow();
  if (now.Sub(lastWall_) > kJumpThreshold) jumpDuration_ = now.Sub(lastWall_);
  lastWall_ = now;
  return jumpDuration_ != Duration(0);
}

void Monitor::wallTimerFired() {
  platform::MutexLock lock(mu_);
  if (closed_) return;
  if (checkWallTimeAdvanceLocked()) InjectEvent();
  std::weak_ptr<Monitor> weak = weak_from_this();
  wallTimer_ = clock_.AfterFunc(kWallPoll, [weak] {
    if (auto m = weak.lock()) m->wallTimerFired();
  });
}

void Monitor::handlePotentialChange(StatePtr newState, bool forced) {
  platform::MutexLock lock(mu_);
  StatePtr old = ifState_;
  const bool timeJumped = checkWallTimeAdvanceLocked();
  if (!timeJumped && !forced && Equal(old.get(), newState.get())) {
    Metrics().eq->Add(1);
    return;
  }
  auto delta = NewChangeDelta(old, newState, jumpDuration_);
  if (!delta.ok()) {
    platform::log::Bug(logf_, "netmon.changeDelta", "error creating ChangeDelta: %v", delta.error());
    return;
  }
  if (delta->RebindLikelyRequired) gwValid_ = false;
  ifState_ = newState;
  if (timeJumped) {
    jumpDuration_ = Duration(0);
    logf_("time jump detected (slept %v), probably wake from sleep", delta->JumpDuration.Round(Second));
  }
  Metrics().change->Add(1);
  if (delta->RebindLikelyRequired) Metrics().major->Add(1);
  if (delta->TimeJumped()) Metrics().timejump->Add(1);
  changed_.Publish(*delta);
  auto shared = std::make_shared<const ChangeDelta>(std::move(*delta));
  for (const auto& [h, cb] : cbs_) {
    platform::Go([cb = cb, shared] { cb(shared); });
  }
}

HomeRouter Monitor::GatewayAndSelfIP() {
  if (static_) return HomeRouter();
  platform::MutexLock lock(mu_);
  if (gwValid_) return HomeRouter{gw_, gwSelfIP_, true};
  HomeRouter r = LikelyHomeRouterIP();
  if (r.ok) {
    const bool changed = r.gateway != gw_ || r.self != gwSelfIP_;
    gw_ = r.gateway;
    gwSelfIP_ = r.self;
    gwValid_ = true;
    if (changed) logf_("gateway and self IP changed: gw=%v self=%v", gw_, gwSelfIP_);
  }
  return r;
}

Result<uint32_t> Monitor::WindowsDefaultInterfaceIndex(int family) {
  if (family != sys::kFamilyV4 && family != sys::kFamilyV6)
    return NewError("invalid address family for Windows default interface");
  if (om_) return (family == sys::kFamilyV4 ? defaultInterface4_ : defaultInterface6_)->get();
  auto row = GetWindowsDefault(family);
  if (!row.ok()) return row.error();
  if (!*row) return uint32_t{0};
  return (*row)->InterfaceIndex;
}

namespace {

// Format text -> Unix second of its last output.
struct LastOutput {
  platform::Mutex mu;
  std::unordered_map<std::string, int64_t> at GUARDED_BY(mu);
};

}  // namespace

logger::Logf LinkChangeLogLimiter(const platform::Context& ctx, logger::Logf logf, const std::shared_ptr<Monitor>& mon) {
  auto last = std::make_shared<LastOutput>();
  if (!mon->IsStatic() && mon->busClient()) {
    auto sub = eventbus::SubscribeFunc<ChangeDelta>(*mon->busClient(), [last](const ChangeDelta& d) {
      if (!d.RebindLikelyRequired) return;
      platform::MutexLock lock(last->mu);
      last->at.clear();
    });
    std::shared_ptr<eventbus::Client> cli = mon->busClient();
    platform::Go([ctx, sub, cli] {
      platform::Select(platform::OnEvent(ctx.Done()), platform::OnEvent(cli->Done()));
      sub.Close();
    });
  }
  return logger::Logf([logf = std::move(logf), last](std::string_view format, logger::Args args) {
    const int64_t now = Time::Now().Unix();
    {
      platform::MutexLock lock(last->mu);
      auto [it, fresh] = last->at.try_emplace(std::string(format), now);
      if (!fresh) {
        if (now - it->second < 300) return;
        it->second = now;
      }
    }
    logf.Call(format, args);
  });
}

}  // namespace vd::netmon
