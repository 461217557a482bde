// The network change monitor: watches the host's address, route and link
// notifications and the wall clock, re-reads the network snapshot at most
// once per second, and turns every real change into a ChangeDelta that is
// published on the node's bus (client "netmon") and handed to each
// registered change callback on a task of its own.
//
// Tasks: a pump (operating-system notifications -> Poll), a debounce task
// (the only one that builds deltas), a 15 s wall-clock timer, one task per
// callback per delta. Monitor::mu guards the snapshot, callbacks, gateway
// cache, flags and wall-clock fields and is held for the whole change check,
// including the bus publish (which waits only until the router takes the
// event). Lock order: mu is never taken while a default-interface cache
// mutex or the notification reader's mutex is held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "net/netmon/state.h"
#include "platform/chan/chan.h"
#include "platform/chan/event.h"
#include "platform/context/context.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "types/logger/logger.h"
#include "util/eventbus/eventbus.h"
#include "util/set/set.h"
#include "vdtime/clock.h"

namespace vd::netmon {

using platform::Duration;

// One network change. On the bus it travels as a copy (the two snapshots are
// shared); callbacks receive one shared reference.
struct ChangeDelta {
  StatePtr old_state;  // absent for the first snapshot
  StatePtr new_state;  // never absent
  Duration JumpDuration;
  std::string DefaultRouteInterface;
  bool DefaultInterfaceChanged = false;
  bool IsLessExpensive = false;
  bool HasPACOrProxyConfigChanged = false;
  bool InterfaceIPsChanged = false;
  bool AvailableProtocolsChanged = false;
  bool DefaultInterfaceMaybeViable = false;
  bool IsInitialState = false;
  bool RebindLikelyRequired = false;

  const StatePtr& CurrentState() const { return new_state; }
  bool AnyInterfaceUp() const { return netmon::AnyInterfaceUp(new_state.get()); }
  bool TimeJumped() const { return JumpDuration > Duration(0); }
  // "old: ... new: ... [diff: ...] [rebind-reason=[...]]".
  std::string StateDesc() const;
  // ip was on some interface before and is on none now.
  bool InterfaceIPDisappeared(const Addr& ip) const;
};

// Builds a delta; fails with "new state cannot be nil" without a new state.
Result<ChangeDelta> NewChangeDelta(StatePtr old_state, StatePtr new_state, Duration jump);

using ChangeFunc = std::function<void(const std::shared_ptr<const ChangeDelta>&)>;

// The operating-system monitor behind a Monitor.
struct eventMessage {
  std::string eventType;
  bool ignore() const { return false; }
};
class osMon {
 public:
  virtual ~osMon() = default;
  virtual Error Close() = 0;
  // Blocks for the next event; fails with "closed" once closed.
  virtual Result<eventMessage> Receive() = 0;
};

// The lookup cache of the default-route interface index of one family.
class defaultInterfaceCache {
 public:
  explicit defaultInterfaceCache(int family) : family_(family) {}
  Result<uint32_t> get() EXCLUDES(mu_);
  void invalidate() EXCLUDES(mu_);
  void disable() EXCLUDES(mu_);

 private:
  Result<uint32_t> lookup() const;
  const int family_;
  platform::Mutex mu_;
  std::shared_ptr<platform::Event> inFlight_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  uint32_t index_ GUARDED_BY(mu_) = 0;
  bool valid_ GUARDED_BY(mu_) = false;
  bool disabled_ GUARDED_BY(mu_) = false;
};

class Monitor : public std::enable_shared_from_this<Monitor> {
  struct PassKey {};

 public:
  struct Options {
    // The clock of the timers; null for the real clock.
    std::shared_ptr<const vdtime::Clock> clock;
    // The wall clock of the jump check; empty for the timer clock's Now.
    std::function<platform::Time()> wallNow;
  };

  // A monitor on bus, logging through logf with "monitor: ". Created, not
  // started.
  static Result<std::shared_ptr<Monitor>> New(std::shared_ptr<eventbus::Bus> bus, logger::Logf logf,
                                              Options opts = Options());
  // A monitor holding one snapshot taken now; it never watches anything.
  static std::shared_ptr<Monitor> NewStatic();

  Monitor(PassKey, Options opts);
  ~Monitor();

  // Once; nothing when static, started or closed.
  void Start() EXCLUDES(mu_);
  // Once; the operating-system monitor's close error. Waits for the tasks.
  Error Close() EXCLUDES(mu_);

  StatePtr InterfaceState() EXCLUDES(mu_);
  // The returned function removes the callback.
  std::function<void()> RegisterChangeCallback(ChangeFunc cb) EXCLUDES(mu_);
  // An ordinary and a forced check request (dropped when one is pending).
  void Poll();
  void InjectEvent();
  HomeRouter GatewayAndSelfIP() EXCLUDES(mu_);
  Result<uint32_t> WindowsDefaultInterfaceIndex(int family);
  Result<bool> HasCGNATInterface() { return netmon::HasCGNATInterface(); }
  void ProbeLocks() EXCLUDES(mu_);

  bool IsStatic() const { return static_; }
  // The bus client "netmon"; null for a static monitor.
  const std::shared_ptr<eventbus::Client>& busClient() const { return b_; }

 private:
  friend class linuxMon;
  void pump();
  void debounce();
  void wallTimerFired() EXCLUDES(mu_);
  bool checkWallTimeAdvanceLocked() REQUIRES(mu_);
  void handlePotentialChange(StatePtr newState, bool forced) EXCLUDES(mu_);
  bool isActive() EXCLUDES(mu_);
  platform::Time wallNow() const;

  logger::Logf logf_;
  std::shared_ptr<eventbus::Client> b_;
  eventbus::Publisher<ChangeDelta> changed_;
  std::unique_ptr<osMon> om_;
  platform::Chan<bool> change_{1};
  platform::Event stop_;
  bool static_ = false;
  const vdtime::DefaultClock clock_;
  const std::function<platform::Time()> wall_;
  std::shared_ptr<defaultInterfaceCache> defaultInterface4_, defaultInterface6_;

  platform::Mutex mu_;
  set::HandleSet<ChangeFunc> cbs_ GUARDED_BY(mu_);
  StatePtr ifState_ GUARDED_BY(mu_);
  bool gwValid_ GUARDED_BY(mu_) = false;
  Addr gw_ GUARDED_BY(mu_);
  Addr gwSelfIP_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<vdtime::TimerController> wallTimer_ GUARDED_BY(mu_);
  platform::Time lastWall_ GUARDED_BY(mu_);
  Duration jumpDuration_ GUARDED_BY(mu_);

  platform::WaitGroup workers_;
};

// A log function that passes each format at most once per 300 s, and again
// at once after every change with RebindLikelyRequired (it subscribes on the
// monitor's own bus client until ctx ends; one limiter per monitor).
logger::Logf LinkChangeLogLimiter(const platform::Context& ctx, logger::Logf logf,
                                  const std::shared_ptr<Monitor>& mon);

// Creates the monitor's counters; the program's start calls it.
void RegisterMetrics();

}  // namespace vd::netmon
