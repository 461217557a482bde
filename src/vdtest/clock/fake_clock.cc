/*
 * Keeps simulated time as a nanosecond offset from a start time and holds the armed timers in a
 * map sorted by deadline. AfterFunc, NewTimer and NewTicker each arm a FakeTimer there, and
 * Advance takes the due ones out in order, running a function or sending on a channel. The clock
 * owns the shared State, while controllers hold only weak pointers to it and so do nothing once
 * the clock is gone. All of it is guarded by the State's mutex, which Advance releases around
 * callbacks.
 */
#include "vdtest/clock/fake_clock.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace vd::vdtest {

using platform::Chan;
using platform::Mutex;
using platform::MutexLock;

namespace {
class FakeTimer;
// Deadline (nanoseconds since the clock's start) and arming order.
using Key = std::pair<int64_t, uint64_t>;
}  // namespace

// The map owns its timers and they point back weakly, so the two do not keep each other alive. A
// timer has its key set exactly while it is in the map.
struct FakeClock::State {
  explicit State(Time t) : start(t) {}

  Time NowLocked() const REQUIRES(mu) { return start.Add(Duration(now_ns)); }
  void ArmLocked(const std::shared_ptr<FakeTimer>& t, Duration d) REQUIRES(mu);
  bool DisarmLocked(FakeTimer* t) REQUIRES(mu);

  const Time start;
  Mutex mu;
  int64_t now_ns GUARDED_BY(mu) = 0;
  // Makes every key unique, so timers with equal deadlines neither collide in the map nor lose
  // their arming order.
  uint64_t seq GUARDED_BY(mu) = 0;
  std::map<Key, std::shared_ptr<FakeTimer>> timers GUARDED_BY(mu);
};

namespace {

// One armed timer: an AfterFunc (f_), a NewTimer (c_) or a ticker's
// schedule (c_ and period_).
class FakeTimer final : public vdtime::TimerController, public std::enable_shared_from_this<FakeTimer> {
 public:
  FakeTimer(std::weak_ptr<FakeClock::State> s, vdtime::TimerFunc f) : s_(std::move(s)), f_(std::move(f)) {}
  FakeTimer(std::weak_ptr<FakeClock::State> s, Chan<Time> c, Duration period)
      : s_(std::move(s)), c_(std::move(c)), period_(period) {}

  // TimerController.
  bool Reset(Duration d) override {
    auto s = s_.lock();
    if (!s) return false;
    MutexLock lock(s->mu);
    bool was = s->DisarmLocked(this);
    // Drops a tick from the earlier arming, which a reader would otherwise take for the new one.
    if (c_) c_->TryRecv();
    s->ArmLocked(shared_from_this(), d);
    return was;
  }
  bool Stop() override {
    auto s = s_.lock();
    if (!s) return false;
    MutexLock lock(s->mu);
    if (c_) c_->TryRecv();
    return s->DisarmLocked(this);
  }

  // Called by Advance with the state's lock held, the timer already out of
  // the map. Returns true when f_ must run (after the lock is released).
  bool FireLocked(FakeClock::State& s) REQUIRES(s.mu) {
    if (!c_) return true;
    // Does not wait for a reader: with an untaken tick in the channel this one is lost, and
    // Advance goes on.
    c_->TrySend(s.NowLocked());
    // The time now reads this tick's deadline, so the next one is counted from there. With a 10 s
    // period, Advance(25 s) from zero ticks at 10 and 20 and leaves the timer armed for 30.
    if (period_ > Duration(0)) s.ArmLocked(shared_from_this(), period_);
    return false;
  }
  void RunFunc() { f_(); }

  std::optional<Key> key;  // guarded by the state's lock; set while armed

 private:
  friend class FakeTicker;
  std::weak_ptr<FakeClock::State> s_;
  vdtime::TimerFunc f_;
  std::optional<Chan<Time>> c_;
  Duration period_;  // guarded by the state's lock
};

class FakeTicker final : public vdtime::TickerController {
 public:
  FakeTicker(std::weak_ptr<FakeClock::State> s, std::shared_ptr<FakeTimer> t) : s_(std::move(s)), t_(std::move(t)) {}
  void Reset(Duration d) override {
    if (d <= Duration(0)) platform::Fatal("non-positive interval for ticker Reset");
    auto s = s_.lock();
    if (!s) return;
    MutexLock lock(s->mu);
    // Unlike FakeTimer::Reset, this leaves a tick already in the channel.
    s->DisarmLocked(t_.get());
    t_->period_ = d;
    s->ArmLocked(t_, d);
  }
  void Stop() override {
    auto s = s_.lock();
    if (!s) return;
    MutexLock lock(s->mu);
    s->DisarmLocked(t_.get());
  }

 private:
  std::weak_ptr<FakeClock::State> s_;
  std::shared_ptr<FakeTimer> t_;
};

}  // namespace

void FakeClock::State::ArmLocked(const std::shared_ptr<FakeTimer>& t, Duration d) {
  // A negative duration counts as zero, so no deadline lies before the present.
  int64_t when = now_ns + (d > Duration(0) ? d.Nanoseconds() : 0);
  Key key{when, seq++};
  t->key = key;
  timers.emplace(key, t);
}

bool FakeClock::State::DisarmLocked(FakeTimer* t) {
  if (!t->key) return false;
  timers.erase(*t->key);
  t->key.reset();
  return true;
}

FakeClock::FakeClock() : FakeClock(Time::FromUnix(1767225600)) {}  // 2026-01-01T00:00:00Z

FakeClock::FakeClock(Time start) : s_(std::make_shared<State>(start)) {}

FakeClock::~FakeClock() {
  // Drop pending timers (and the captures of their functions) now; the
  // controllers see the state gone.
  std::map<Key, std::shared_ptr<FakeTimer>> pending;
  // Declared after pending and so released before it is destroyed: the captures' destructors then
  // run without the lock and may use other controllers of this clock.
  MutexLock lock(s_->mu);
  pending.swap(s_->timers);
  for (auto& [key, t] : pending) t->key.reset();
}

void FakeClock::Advance(Duration d) {
  if (d < Duration(0)) platform::Fatal("FakeClock::Advance with a negative duration");
  MutexLock lock(s_->mu);
  // Fixed before any callback runs, so a timer that a callback arms for this moment or earlier is
  // still picked up by the loop.
  const int64_t target = s_->now_ns + d.Nanoseconds();
  while (!s_->timers.empty() && s_->timers.begin()->first.first <= target) {
    auto first = s_->timers.begin();
    // Keeps the timer alive once its map entry is gone; the caller may have dropped its controller
    // long ago.
    std::shared_ptr<FakeTimer> t = std::move(first->second);
    // While the lock was released for a callback, another Advance may have moved the time further;
    // it must not go back.
    s_->now_ns = std::max(s_->now_ns, first->first.first);
    s_->timers.erase(first);
    t->key.reset();
    if (t->FireLocked(*s_)) {
      // The callback may arm or stop timers, which takes this lock. No iterator is kept across the
      // gap; the loop looks up the first timer afresh.
      s_->mu.Unlock();
      t->RunFunc();
      // Releases our reference, and perhaps the function's captures, before the lock is taken
      // again.
      t.reset();
      s_->mu.Lock();
    }
  }
  s_->now_ns = std::max(s_->now_ns, target);
}

size_t FakeClock::PendingTimers() const {
  MutexLock lock(s_->mu);
  return s_->timers.size();
}

bool FakeClock::HasTimerIn(Duration d) const {
  MutexLock lock(s_->mu);
  const int64_t when = s_->now_ns + d.Nanoseconds();
  // Sequence 0 sorts before any other at the same deadline, so this finds the first timer at or
  // after when. At 2 s with d = 3 s, a timer due at exactly 5 s matches and one due a nanosecond
  // later does not.
  auto it = s_->timers.lower_bound(Key{when, 0});
  return it != s_->timers.end() && it->first.first == when;
}

Time FakeClock::Now() const {
  MutexLock lock(s_->mu);
  return s_->NowLocked();
}

std::shared_ptr<vdtime::TimerController> FakeClock::AfterFunc(Duration d, vdtime::TimerFunc f) const {
  auto t = std::make_shared<FakeTimer>(s_, std::move(f));
  MutexLock lock(s_->mu);
  s_->ArmLocked(t, d);
  return t;
}

std::pair<std::shared_ptr<vdtime::TimerController>, Chan<Time>> FakeClock::NewTimer(Duration d) const {
  Chan<Time> c(1);
  // The timer and the caller share the channel. A zero period makes it fire once, without arming
  // itself again.
  auto t = std::make_shared<FakeTimer>(s_, c, Duration(0));
  MutexLock lock(s_->mu);
  s_->ArmLocked(t, d);
  return {t, c};
}

std::pair<std::shared_ptr<vdtime::TickerController>, Chan<Time>> FakeClock::NewTicker(Duration d) const {
  if (d <= Duration(0)) platform::Fatal("non-positive interval for NewTicker");
  Chan<Time> c(1);
  auto t = std::make_shared<FakeTimer>(s_, c, d);
  MutexLock lock(s_->mu);
  s_->ArmLocked(t, d);
  // The ticker holds the timer itself, so Reset can arm it again after Stop has taken it out of
  // the map.
  return {std::make_shared<FakeTicker>(s_, t), c};
}

}  // namespace vd::vdtest
