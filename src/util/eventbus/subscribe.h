// Subscriptions and per-client dispatch.
//
//   auto sub = eventbus::Subscribe<ChangeDelta>(*cli);       // read at your pace
//   Select(OnRecv(sub.Events(), [&](std::optional<ChangeDelta> d) {...}),
//          OnEvent(cli->Done()));
//
//   auto fsub = eventbus::SubscribeFunc<health::Change>(*cli, [](health::Change c) {...});
//
// Every client that subscribes gets one dispatcher task with an unbounded
// queue. The router hands it events; it delivers them to the client's
// subscriptions one at a time, in the bus's global order. A channel
// subscription offers each event on Events() until a reader takes it; a
// callback subscription runs its function on a task of its own and waits
// for it, so one client's callbacks never overlap, while other clients'
// callbacks run concurrently. A delivery that takes longer than 5 s is
// logged ("subscriber for %s is slow (%v elapsed)") every 5 s. While a
// delivery waits, the dispatcher keeps taking events, so a slow subscriber
// never holds the router.
//
// A client holds at most one subscription per event type: a second one, of
// either kind, stops the process ("double subscription for event %s").
// Subscribing on a closed client stops the process too.
//
// Closing: a subscription's Close stops delivery of its type (events of it
// already queued are discarded when they reach the head); a callback already
// running completes. Closing the client cancels its dispatcher: a channel
// delivery ends at once; a running callback is awaited for up to 25 s, then
// "giving up on subscriber for %s after %v at close" is logged and the
// callback is left to finish on its own. A callback may therefore capture
// only what outlives it. A callback that closes its own client holds the
// close for those 25 s.
//
// Log lines of a subscription carry the place of the Subscribe call:
// "<package path> <file>:<line>: " where the package path is the source
// file's directory below src/.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/chan/select.h"
#include "platform/task/task.h"
#include "util/callsite/callsite.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/queue.h"

namespace vd::eventbus {

using callsite::CallSite;

namespace internal {

inline constexpr platform::Duration kSlowSubscriber = 5 * platform::Second;
inline constexpr platform::Duration kCloseGrace = 25 * platform::Second;

using DeliverySnapshot = SnapshotRequest<DeliveredEvent>;

// What the dispatcher hands a delivery: its cancellation, its queue (head =
// the event to deliver), the router's hand-off (always open: the queue is
// unbounded) and the snapshot line.
struct DispatchContext {
  platform::Event& ctx;
  Queue<DeliveredEvent>& vals;
  const platform::Chan<DeliveredEvent>& write;
  const platform::Chan<DeliverySnapshot>& snapshot;
};

// One per subscribing client.
class SubscribeState : public std::enable_shared_from_this<SubscribeState> {
  struct PassKey {};

 public:
  SubscribeState(PassKey, std::shared_ptr<eventbus::Client> client);
  // Creates the state and starts its dispatcher.
  static std::shared_ptr<SubscribeState> Start(std::shared_ptr<eventbus::Client> client);

  // Stops the process on a second subscription of one type.
  void addSubscriber(std::shared_ptr<subscriber> s) EXCLUDES(outputs_mu_);
  void deleteSubscriber(TypeId t) EXCLUDES(outputs_mu_);
  std::shared_ptr<subscriber> subscriberFor(TypeId t) EXCLUDES(outputs_mu_);
  std::vector<TypeId> subscribeTypes() EXCLUDES(outputs_mu_);
  // The client's pending events, the one in delivery first; empty once the
  // dispatcher has ended.
  std::vector<DeliveredEvent> snapshotQueue();
  // Cancels and awaits the dispatcher, then closes every subscription.
  void close() EXCLUDES(outputs_mu_);

  const std::shared_ptr<eventbus::Client>& client() const { return client_; }
  const platform::Chan<DeliveredEvent>& write() const { return write_; }
  platform::Event& dispatcherDone() { return dispatcher_->Done(); }

 private:
  void pump(platform::Event& ctx);

  const std::shared_ptr<eventbus::Client> client_;
  std::shared_ptr<Worker> dispatcher_;
  const platform::Chan<DeliveredEvent> write_;
  const platform::Chan<DeliverySnapshot> snapshot_;
  platform::Mutex outputs_mu_;
  // Absent once closed.
  std::optional<std::unordered_map<TypeId, std::shared_ptr<subscriber>>> outputs_ GUARDED_BY(outputs_mu_);
};

// The logger of a subscription made at site: logf with the prefix
// "<package path> <file>:<line>: "; logf unchanged when site names no file.
logger::Logf logfForCaller(const logger::Logf& logf, const CallSite& site);

// The waits of a delivery: a snapshot request is answered with a copy of
// the client's queue; an event from the router joins it.
void AnswerSnapshot(DispatchContext& d, std::optional<DeliverySnapshot> req);
void Accept(DispatchContext& d, std::optional<DeliveredEvent> ev);

// The body both subscription kinds share.
class SubscriberCore : public subscriber {
 public:
  SubscriberCore(TypeId typ, std::shared_ptr<SubscribeState> state, logger::Logf logf);
  void Close() override;
  TypeId subscribeType() const override { return typ_; }
  platform::Event& Done() { return stop_.Done(); }

 protected:
  enum class Outcome { kNone, kDelivered, kCancelled };

  // The slow timer; the dispatcher's task is its only user. A delivery
  // starts with StartDelivery; each firing is handed to SlowFired, which
  // logs once 5 s of the current delivery have passed and re-arms. The
  // timer is left armed between deliveries (a firing between or before a
  // delivery's 5 s only re-arms it), so a quick delivery costs no timer
  // operation; StopSlow stops it when the dispatcher ends.
  void StartDelivery();
  void SlowFired();
  void StopSlow();
  const platform::Chan<platform::Time>& SlowChan() const { return slow_ch_; }
  platform::Time DeliveryStart() const { return start_; }
  std::pair<std::shared_ptr<vdtime::TimerController>, platform::Chan<platform::Time>> GraceTimer() const {
    return clock_.NewTimer(kCloseGrace);
  }
  void LogGiveUp(platform::Time start) const;
  platform::Time Now() const { return clock_.Now(); }

 private:
  StopFlag stop_;
  const std::shared_ptr<SubscribeState> state_;
  const logger::Logf logf_;
  const vdtime::DefaultClock clock_;
  std::shared_ptr<vdtime::TimerController> slow_;
  platform::Chan<platform::Time> slow_ch_;
  bool slow_pending_ = false;
  platform::Time start_;     // of the current delivery
  platform::Time deadline_;  // of its next slow line
  const TypeId typ_;
};

template <class T>
class ChanSubscriber final : public SubscriberCore {
 public:
  ChanSubscriber(std::shared_ptr<SubscribeState> state, logger::Logf logf)
      : SubscriberCore(TypeOf<T>(), std::move(state), std::move(logf)) {}
  const platform::Chan<T>& read() const { return read_; }

  bool dispatch(DispatchContext& d) override {
    using namespace platform;
    const T v = *d.vals.Peek().event.template As<T>();
    StartDelivery();
    for (;;) {
      Outcome r = Outcome::kNone;
      Select(OnSend(read_, v, [&] { r = Outcome::kDelivered; }), OnRecv(SlowChan(), [&] { SlowFired(); }),
             OnRecv(d.snapshot, [&](std::optional<DeliverySnapshot> q) { AnswerSnapshot(d, std::move(q)); }),
             OnEvent(d.ctx, [&] { r = Outcome::kCancelled; }),
             OnRecv(d.write, [&](std::optional<DeliveredEvent> ev) { Accept(d, std::move(ev)); }));
      if (r == Outcome::kDelivered) {
        d.vals.Drop();
        return true;
      }
      if (r == Outcome::kCancelled) {
        StopSlow();
        return false;
      }
    }
  }

 private:
  const platform::Chan<T> read_;
};

template <class T>
class FuncSubscriber final : public SubscriberCore {
 public:
  FuncSubscriber(std::shared_ptr<SubscribeState> state, logger::Logf logf, std::function<void(T)> fn)
      : SubscriberCore(TypeOf<T>(), std::move(state), std::move(logf)),
        fn_(std::make_shared<const std::function<void(T)>>(std::move(fn))) {}

  bool dispatch(DispatchContext& d) override {
    using namespace platform;
    StartDelivery();
    auto done = std::make_shared<Event>();
    platform::Go([fn = fn_, v = T(*d.vals.Peek().event.template As<T>()), done]() mutable {
      (*fn)(std::move(v));
      done->Set();
    });
    for (;;) {
      Outcome r = Outcome::kNone;
      Select(OnEvent(*done, [&] { r = Outcome::kDelivered; }), OnRecv(SlowChan(), [&] { SlowFired(); }),
             OnRecv(d.snapshot, [&](std::optional<DeliverySnapshot> q) { AnswerSnapshot(d, std::move(q)); }),
             OnEvent(d.ctx, [&] { r = Outcome::kCancelled; }),
             OnRecv(d.write, [&](std::optional<DeliveredEvent> ev) { Accept(d, std::move(ev)); }));
      if (r == Outcome::kDelivered) {
        d.vals.Drop();
        return true;
      }
      if (r == Outcome::kCancelled) {
        // Closing: give the running callback a last grace period. The
        // slow timer is no longer watched; the grace has a timer of its own.
        auto [grace, grace_ch] = GraceTimer();
        bool finished = false;
        Select(OnEvent(*done, [&] { finished = true; }), OnRecv(grace_ch));
        if (!finished) LogGiveUp(DeliveryStart());
        grace->Stop();
        StopSlow();
        return false;
      }
    }
  }

 private:
  const std::shared_ptr<const std::function<void(T)>> fn_;
};

}  // namespace internal

// A channel subscription: read events from Events() at your own pace, and
// stop reading when the client's Done is raised. Copies share one
// subscription.
template <class T>
class Subscriber {
 public:
  Subscriber() = default;
  explicit Subscriber(std::shared_ptr<internal::ChanSubscriber<T>> core) : core_(std::move(core)) {}
  // The hand-off (unbuffered) the events arrive on. It is never closed.
  const platform::Chan<T>& Events() const { return core_->read(); }
  // Raised when the subscription closes (also by its client's close).
  platform::Event& Done() const { return core_->Done(); }
  void Close() const { core_->Close(); }

 private:
  std::shared_ptr<internal::ChanSubscriber<T>> core_;
};

// A callback subscription. Copies share one subscription.
template <class T>
class SubscriberFunc {
 public:
  SubscriberFunc() = default;
  explicit SubscriberFunc(std::shared_ptr<internal::FuncSubscriber<T>> core) : core_(std::move(core)) {}
  void Close() const { core_->Close(); }

 private:
  std::shared_ptr<internal::FuncSubscriber<T>> core_;
};

template <class T>
Subscriber<T> Subscribe(Client& c, CallSite site = CallSite()) {
  std::shared_ptr<internal::ChanSubscriber<T>> core;
  c.addSubscription("cannot Subscribe on a closed client",
                    [&](const std::shared_ptr<internal::SubscribeState>& st) -> std::shared_ptr<internal::subscriber> {
                      core = std::make_shared<internal::ChanSubscriber<T>>(
                          st, internal::logfForCaller(c.bus()->logf(), site));
                      return core;
                    });
  return Subscriber<T>(std::move(core));
}

// fn is called with a copy of each event: void(T) or void(const T&).
template <class T, class F>
SubscriberFunc<T> SubscribeFunc(Client& c, F fn, CallSite site = CallSite()) {
  std::shared_ptr<internal::FuncSubscriber<T>> core;
  c.addSubscription("cannot SubscribeFunc on a closed client",
                    [&](const std::shared_ptr<internal::SubscribeState>& st) -> std::shared_ptr<internal::subscriber> {
                      core = std::make_shared<internal::FuncSubscriber<T>>(
                          st, internal::logfForCaller(c.bus()->logf(), site), std::function<void(T)>(std::move(fn)));
                      return core;
                    });
  return SubscriberFunc<T>(std::move(core));
}

// A task bound to a client, made by Client::Monitor: fn runs with the client
// and is expected to return once the client's Done is raised. An empty
// Monitor is valid: Close and Wait return at once and Done is raised.
class Monitor {
 public:
  Monitor() = default;
  // Closes the client, then waits for fn to return.
  void Close() const;
  // Waits for fn to return.
  void Wait() const;
  platform::Event& Done() const;

 private:
  friend class Client;
  Monitor(std::shared_ptr<Client> cli, std::shared_ptr<platform::Event> done)
      : cli_(std::move(cli)), done_(std::move(done)) {}
  std::shared_ptr<Client> cli_;
  std::shared_ptr<platform::Event> done_;
};

}  // namespace vd::eventbus
