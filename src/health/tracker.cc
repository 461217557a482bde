// The tracker's base operations, its read-out, construction and the absent
// tracker's behaviour.
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "health/tracker_impl.h"
#include "platform/crypto/sha.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/hex.h"
#include "util/cibuild/cibuild.h"

namespace vd::health {

using platform::Error;
using platform::Sprintf;

// Under CI, an operation on the absent tracker writes a warning with a stack
// dump of at most 1024 bytes.
void NilWarning() {
  if (!cibuild::On()) return;
  void* frames[32];
  int n = backtrace(frames, 32);
  std::string stack;
  // backtrace_symbols returns one allocated block holding both the array and its strings, so a
  // single free releases everything. If it returns null, the warning is written without a stack.
  if (char** syms = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && stack.size() < 1024; ++i) (stack += syms[i]) += '\n';
    free(syms);
  }
  // The loop tests the size before it appends, so the last frame can run past the limit and is cut
  // here.
  if (stack.size() > 1024) stack.resize(1024);
  std::string msg = Sprintf("## WARNING: (non-fatal) nil health.Tracker (being strict in CI):\n%s\n", stack);
  (void)!::write(2, msg.data(), msg.size());
}


// Hashes the JSON form followed by a newline; the newline is part of the hashed bytes, and
// dropping it would change each tag. Callers pass the state complete but for its ETag, so the tag
// covers the other fields.
std::string ETagOf(const UnhealthyState& s) {
  std::string body = platform::json::Marshal(s);
  body += '\n';
  auto d = platform::crypto::Sha256::Sum(platform::crypto::ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  return platform::strings::Hex(d);
}

// Rounds to whole seconds first: 125 s gives 2m5s and 400 ms gives 0s.
std::string DurationText(platform::Duration d) { return d.Round(platform::Second).String(); }

void TrackerImpl::publishLocked(Change c) { changePub.Publish(std::move(c)); }

// Builds the public form of a raised warning. ETag is left unset, since RaisedState and the
// published changes carry none; currentStateLocked adds it.
UnhealthyState TrackerImpl::unhealthyState(const Warnable* w, const warningState& ws) const {
  UnhealthyState us;
  us.WarnableCode = w->Code;
  us.Severity = w->Severity;
  us.Title = w->Title;
  us.Text = w->Text ? w->Text(ws.args) : std::string();
  us.BrokenSince = ws.BrokenSince;
  if (!ws.args.empty()) us.Args = platform::json::Map<std::string, std::string>(ws.args);
  for (const Warnable* d : w->DependsOn) us.DependsOn.push_back(d->Code);
  // Warming-up is listed as a dependency of each other warnable, matching the rule in
  // isEffectivelyHealthyLocked. Leaving itself out keeps it from depending on itself.
  if (w != WarmingUpWarnable()) us.DependsOn.push_back(WarmingUpWarnable()->Code);
  us.ImpactsConnectivity = w->ImpactsConnectivity;
  return us;
}

void TrackerImpl::setUnhealthyLocked(const Warnable* w, const Args& args) {
  if (w == nullptr) return;
  auto it = warnableVal.find(w);
  const bool had = it != warnableVal.end();
  // A warning already raised keeps its first BrokenSince, so new arguments do not restart its
  // display delay. It also means the comparison below can differ only in the arguments, and an
  // exact repeat publishes nothing.
  warningState ns{had ? it->second.BrokenSince : Now(), args};
  if (had && it->second == ns) return;
  if (!had) {
    // setHealthyLocked does not take entries out of this list, so a warnable raised a second time
    // may already be in it.
    if (std::find(warnables.begin(), warnables.end(), w) == warnables.end()) warnables.push_back(w);
    raisedBits.fetch_or(raisedBit(w), std::memory_order_release);
    it = warnableVal.emplace(w, ns).first;
  } else {
    it->second = ns;
  }
  auto us = std::make_shared<const UnhealthyState>(unhealthyState(w, ns));
  // Visibility here is only about the delay. A warning hidden behind a dependency is still
  // published; hiding happens in the read-outs.
  if (w->IsVisible(&ns, clock_)) {
    publishLocked(Change{false, true, w, us});
    return;
  }
  if (auto p = pendingVisibleTimers.find(w); p != pendingVisibleTimers.end()) {
    p->second.timer->Stop();
    pendingVisibleTimers.erase(p);
  }
  // The warning is already recorded at this point; only its delayed announcement is dropped.
  if (timersStopped) return;
  // The generation tells a firing whether its arming is still the pending
  // one: Stop above cannot hold back a firing already waiting for the lock,
  // which then finds a newer generation (the warning set again) or no entry
  // (healthy since) and publishes nothing. Weak: the tracker may be gone.
  const uint64_t gen = ++timerGen;
  // The delay counts from the first raising. With a 10 s delay, raised at 0 s and again with other
  // arguments at 4 s, the new timer runs 6 s and announces the second arguments at 10 s.
  const platform::Duration remaining = w->TimeToVisible - clock_.Since(ns.BrokenSince);
  std::weak_ptr<TrackerImpl> weak = weak_from_this();
  auto timer = clock_.AfterFunc(remaining, [weak, w, us, gen] {
    auto self = weak.lock();
    if (!self) return;
    platform::MutexLock lock(self->mu);
    auto p = self->pendingVisibleTimers.find(w);
    if (p == self->pendingVisibleTimers.end() || p->second.gen != gen) return;
    self->pendingVisibleTimers.erase(p);
    if (self->warnableVal.count(w)) self->publishLocked(Change{false, true, w, us});
  });
  pendingVisibleTimers[w] = PendingTimer{std::move(timer), gen};
}

void TrackerImpl::setHealthyLocked(const Warnable* w) {
  auto it = warnableVal.find(w);
  if (it == warnableVal.end()) return;
  // The state is moved out before the erase because the visibility test at the end still needs its
  // BrokenSince.
  const warningState old = std::move(it->second);
  warnableVal.erase(it);
  // Several warnables can share a bit, so the mask is rebuilt from those still raised. Clearing
  // just this one's bit could make SetHealthy skip another warnable that is still raised.
  uint64_t bits = 0;
  for (const auto& [other, ws] : warnableVal) bits |= raisedBit(other);
  raisedBits.store(bits, std::memory_order_release);
  if (auto p = pendingVisibleTimers.find(w); p != pendingVisibleTimers.end()) {
    p->second.timer->Stop();
    pendingVisibleTimers.erase(p);
  }
  // Recovery is published only if the warning had outlived its delay. One with a 10 s delay healed
  // after 3 s publishes neither its raising nor its end.
  if (w->IsVisible(&old, clock_)) publishLocked(Change{false, true, w, nullptr});
}

// True when the warning is not raised or is hidden. A dependency hides it only while that
// dependency is raised and not hidden itself, and it does so even before its own display delay is
// over. DependsOn must have no cycles, or raised warnables in one would recurse without end.
bool TrackerImpl::isEffectivelyHealthyLocked(const Warnable* w) const {
  if (!warnableVal.count(w)) return true;
  if (w != WarmingUpWarnable() && warnableVal.count(WarmingUpWarnable())) return true;
  for (const Warnable* d : w->DependsOn)
    if (!isEffectivelyHealthyLocked(d)) return true;
  return false;
}

// The same rule without the warming-up exception, for RaisedState.
bool TrackerImpl::isRaisedAndUnhiddenLocked(const Warnable* w) const {
  if (!warnableVal.count(w)) return false;
  for (const Warnable* d : w->DependsOn)
    if (isRaisedAndUnhiddenLocked(d)) return false;
  return true;
}

namespace {

// Values other than low and high, including an empty one, become medium; a message marked urgent
// is therefore shown as medium.
std::string ControlSeverity(const std::string& s) {
  if (s == "low") return "low";
  if (s == "high") return "high";
  return "medium";
}

}  // namespace

State TrackerImpl::currentStateLocked() const {
  State st;
  for (const auto& [w, ws] : warnableVal) {
    if (!w->IsVisible(&ws, clock_) || isEffectivelyHealthyLocked(w)) continue;
    UnhealthyState us = unhealthyState(w, ws);
    us.ETag = ETagOf(us);
    st.Warnings[w->Code] = std::move(us);
  }
  // Reads the messages last announced by the pass, so this state agrees with the published
  // changes. The prefix sets control ids apart from warnable codes.
  for (const auto& [id, msg] : lastNotifiedControlMessages) {
    UnhealthyState us;
    us.WarnableCode = "control-health." + id;
    us.Severity = ControlSeverity(msg.Severity);
    us.Title = msg.Title;
    us.Text = msg.Text;
    us.ImpactsConnectivity = msg.ImpactsConnectivity;
    if (msg.PrimaryAction) us.PrimaryAction = UnhealthyStateAction{msg.PrimaryAction->URL, msg.PrimaryAction->Label};
    us.ETag = ETagOf(us);
    st.Warnings[us.WarnableCode] = std::move(us);
  }
  return st;
}

std::vector<std::string> TrackerImpl::stringsLocked() const {
  static const Args kNoArgs;
  std::vector<std::string> out;
  for (const auto& [w, ws] : warnableVal) {
    if (!w->IsVisible(&ws, clock_) || isEffectivelyHealthyLocked(w)) continue;
    out.push_back(w->Text ? w->Text(ws.args) : std::string());
  }
  std::vector<std::string> control;
  // Unlike currentStateLocked, this reads the current messages, announced or not. A title alone
  // gets a full stop, so A becomes "A."; the texts are sorted after the warnables' own.
  for (const auto& [id, msg] : controlMessages) {
    std::string s;
    if (!msg.Title.empty() && !msg.Text.empty()) {
      s = msg.Title + ": " + msg.Text;
    } else if (!msg.Title.empty()) {
      s = msg.Title + ".";
    } else {
      s = msg.Text;
    }
    if (msg.PrimaryAction) s += " " + msg.PrimaryAction->Label + ": " + msg.PrimaryAction->URL;
    control.push_back(std::move(s));
  }
  std::sort(control.begin(), control.end());
  out.insert(out.end(), control.begin(), control.end());
  return out;
}

void TrackerImpl::stopTimersLocked() {
  // Set under the lock together with the clearing, so setUnhealthyLocked arms nothing afterwards.
  // A firing already waiting for the lock finds no entry and returns.
  timersStopped = true;
  for (auto& [w, p] : pendingVisibleTimers) p.timer->Stop();
  pendingVisibleTimers.clear();
  if (timer) timer->Stop();
  if (warmingUpTimer) warmingUpTimer->Stop();
}

// Must run on an object already owned by a shared_ptr, since weak_from_this is empty before that;
// hence NewTracker calls it after construction. The publisher is set up before the self check is
// armed.
void TrackerImpl::Start(const std::shared_ptr<eventbus::Bus>& bus) {
  eventClient = bus->Client("health.Tracker");
  changePub = eventbus::Publish<Change>(*eventClient);
  {
    platform::MutexLock lock(mu);
    armSelfCheckLocked();
  }
  // Once the bus closes the tracker's client there is no one left to tell:
  // the timers stop, and timersStopped keeps new ones from being armed.
  std::weak_ptr<TrackerImpl> weak = weak_from_this();
  closeMonitor = eventClient->Monitor([weak](eventbus::Client& c) {
    c.Done().Wait();
    if (auto self = weak.lock()) {
      platform::MutexLock lock(self->mu);
      self->stopTimersLocked();
    }
  });
}

Tracker NewTracker(std::shared_ptr<eventbus::Bus> bus, std::shared_ptr<const vdtime::Clock> clock) {
  if (!bus) platform::Fatal("no eventbus set");
  auto impl = std::make_shared<TrackerImpl>(std::move(clock));
  impl->Start(bus);
  return Tracker(std::move(impl));
}

void Tracker::SetMetricsRegistry(usermetric::Registry* reg) const {
  if (!impl_) return NilWarning();
  if (reg == nullptr) return;
  TrackerImpl& t = *impl_;
  platform::MutexLock lock(t.mu);
  // The first registry wins; later calls change nothing.
  if (t.metricHealthMessage) return;
  t.metricHealthMessage = reg->NewMultiLabelMap<MetricLabel>("veldrosind_health_messages", "gauge",
                                                               "Number of health messages broken down by type.");
  // The gauge is read by the metrics page on its own task, under the lock;
  // weak, since the registry may outlive the tracker.
  std::weak_ptr<TrackerImpl> weak = impl_;
  t.metricHealthMessage->Set(MetricLabel{"warning"},
                             std::make_shared<platform::expvar::Func>([weak]() -> platform::expvar::FuncValue {
                               auto self = weak.lock();
                               if (!self) return int64_t{0};
                               platform::MutexLock lock(self->mu);
                               // Running the pass first lets conditions that arise from elapsed
                               // time alone count, so reading the gauge can also publish changes.
                               self->updateBuiltinWarnablesLocked();
                               return static_cast<int64_t>(self->stringsLocked().size());
                             }));
}

void Tracker::ProbeLocks() const { VD_TRACKER_OR(); }

void Tracker::SetUnhealthy(const Warnable* w, const Args& args) const {
  VD_TRACKER_OR();
  t.setUnhealthyLocked(w, args);
}

void Tracker::SetHealthy(const Warnable* w) const {
  // Healthy already (its bit clear): nothing to change, and no lock taken.
  if (impl_ && (impl_->raisedBits.load(std::memory_order_acquire) & TrackerImpl::raisedBit(w)) == 0) return;
  VD_TRACKER_OR();
  t.setHealthyLocked(w);
}

bool Tracker::IsUnhealthy(const Warnable* w) const {
  VD_TRACKER_OR(false);
  // Tells whether the warning is raised, even if it is still delayed or hidden, and runs no pass
  // first.
  return t.warnableVal.count(w) != 0;
}

State Tracker::CurrentState() const {
  VD_TRACKER_OR(State());
  return t.currentStateLocked();
}

std::vector<std::string> Tracker::Strings() const {
  VD_TRACKER_OR({});
  return t.stringsLocked();
}

State Tracker::RaisedState() const {
  VD_TRACKER_OR(State());
  t.updateBuiltinWarnablesLocked();
  State st;
  for (const auto& [w, ws] : t.warnableVal) {
    // Warming-up is left out itself and hides nothing here. Control messages and ETags are not
    // part of this state.
    if (w == WarmingUpWarnable() || !t.isRaisedAndUnhiddenLocked(w)) continue;
    st.Warnings[w->Code] = t.unhealthyState(w, ws);
  }
  return st;
}

Error Tracker::OverallError() const {
  VD_TRACKER_OR(Error());
  t.updateBuiltinWarnablesLocked();
  std::vector<std::string> texts = t.stringsLocked();
  if (texts.empty()) return Error();
  std::vector<Error> errs;
  for (std::string& s : texts) errs.push_back(platform::NewError(std::move(s)));
  return platform::Join(std::move(errs));
}

}  // namespace vd::health
