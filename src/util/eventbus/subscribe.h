// Subscriptions and per-client dispatch.
//
//   auto sub = eventbus::Subscribe<ChangeDelta>(*cli);       // read at your pace
//   Select(OnRecv(sub.Events(), [&](std::optional<ChangeDelta> d) {...}),
//          OnEvent(cli->Done()));
//
//   auto fsub = eventbus::SubscribeFunc<health::Change>(*cli, [](health::Change c) {...});
//
// Every client that subscribes gets one dispatcher task with an unbounded
// queue. The router appends each event to the queue of every subscribing
// client (never waiting, so a slow subscriber holds back only its own
// client); the dispatcher delivers the queue's head to the client's
// subscription of its type, one event at a time, in the bus's global order.
// A channel subscription offers each event on Events() until a reader takes
// it; a callback subscription runs its function on the dispatcher's task,
// so one client's callbacks never overlap, while other clients' callbacks
// run concurrently. A delivery that takes longer than 5 s is logged
// ("subscriber for %s is slow (%v elapsed)") every 5 s.
//
// A client holds at most one subscription per event type: a second one, of
// either kind, stops the process ("double subscription for event %s").
// Subscribing on a closed client stops the process too.
//
// Closing: a subscription's Close stops delivery of its type (events of it
// already queued are discarded when they reach the head); a callback already
// running completes. Closing the client cancels its dispatcher: a channel
// delivery ends at once; a running callback is awaited for up to 25 s, then
// "giving up on subscriber for %s after %v at close" is logged, queued events
// are discarded and the callback is left to finish on its own (the
// dispatcher's task ends after it). A callback may therefore capture only
// what outlives it. A callback that closes its own client holds the close
// for those 25 s.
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
#include "util/callsite/callsite.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/queue.h"

namespace vd::eventbus {

using callsite::CallSite;

namespace internal {

inline constexpr platform::Duration kSlowSubscriber = 5 * platform::Second;
inline constexpr platform::Duration kCloseGrace = 25 * platform::Second;

class SubscriberCore;

// What the dispatcher hands a delivery: its cancellation and the event.
struct DispatchContext {
  platform::Event& ctx;
  const DeliveredEvent& head;
};

// One per subscribing client: the client's delivery queue, filled by the
// router (never waiting: the queue is unbounded), and the dispatcher task
// that delivers its head to the subscription of its type.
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
  std::vector<DeliveredEvent> snapshotQueue() EXCLUDES(mu_);
  // Cancels the dispatcher and waits for it, at most 25 s for a callback
  // that is running; then closes every subscription.
  void close() EXCLUDES(outputs_mu_, mu_);

  const std::shared_ptr<eventbus::Client>& client() const { return client_; }
  // The router's hand-off: queues ev unless the dispatcher has ended.
  void enqueue(DeliveredEvent ev) EXCLUDES(mu_);
  platform::Event& dispatcherDone() { return dispatcher_->Done(); }
  // Whether the dispatcher has been told to stop (the client is closing).
  bool closing() const { return dispatcher_->Stopping(); }

 private:
  void pump(platform::Event& ctx) EXCLUDES(mu_);

  const std::shared_ptr<eventbus::Client> client_;
  std::shared_ptr<Worker> dispatcher_;

  platform::Mutex mu_;
  Queue<DeliveredEvent> queue_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  // The subscription whose delivery is in progress (for the close log).
  std::shared_ptr<SubscriberCore> current_ GUARDED_BY(mu_);
  // Raised while the queue holds events (changed under mu_).
  platform::Event ready_;

  platform::Mutex outputs_mu_;
  // Absent once closed.
  std::optional<std::unordered_map<TypeId, std::shared_ptr<subscriber>>> outputs_ GUARDED_BY(outputs_mu_);
};

// The logger of a subscription made at site: logf with the prefix
// "<package path> <file>:<line>: "; logf unchanged when site names no file.
logger::Logf logfForCaller(const logger::Logf& logf, const CallSite& site);

// The body both subscription kinds share, with the slow-delivery timer.
class SubscriberCore : public subscriber, public std::enable_shared_from_this<SubscriberCore> {
 public:
  SubscriberCore(TypeId typ, std::shared_ptr<SubscribeState> state, logger::Logf logf);
  ~SubscriberCore() override;
  void Close() override;
  TypeId subscribeType() const override { return typ_; }
  platform::Event& Done() { return stop_.Done(); }
  // "giving up on subscriber for %s after %v at close", timed from the
  // start of the delivery in progress.
  void LogGiveUp() EXCLUDES(slow_mu_);

 protected:
  // Brackets a delivery. While one lasts, the slow timer logs "subscriber
  // for %s is slow (%v elapsed)" every 5 s. The timer stays armed between
  // deliveries (a firing with no delivery, or before the current one's 5 s,
  // only re-arms it), so a quick delivery costs no timer operation.
  void StartDelivery() EXCLUDES(slow_mu_);
  void EndDelivery() EXCLUDES(slow_mu_);

 private:
  void SlowFired() EXCLUDES(slow_mu_);

  StopFlag stop_;
  const std::shared_ptr<SubscribeState> state_;
  const logger::Logf logf_;
  const vdtime::DefaultClock clock_;
  const TypeId typ_;

  platform::Mutex slow_mu_;
  std::shared_ptr<vdtime::TimerController> slow_ GUARDED_BY(slow_mu_);
  bool armed_ GUARDED_BY(slow_mu_) = false;
  bool delivering_ GUARDED_BY(slow_mu_) = false;
  platform::Time start_ GUARDED_BY(slow_mu_);
  platform::Time deadline_ GUARDED_BY(slow_mu_);
};

template <class T>
class ChanSubscriber final : public SubscriberCore {
 public:
  ChanSubscriber(std::shared_ptr<SubscribeState> state, logger::Logf logf)
      : SubscriberCore(TypeOf<T>(), std::move(state), std::move(logf)) {}
  const platform::Chan<T>& read() const { return read_; }

  // Offers the event until a reader takes it or the dispatcher is cancelled.
  bool dispatch(DispatchContext& d) override {
    using namespace platform;
    StartDelivery();
    bool delivered = false;
    Select(OnSend(read_, *d.head.event.template As<T>(), [&] { delivered = true; }), OnEvent(d.ctx));
    EndDelivery();
    return delivered;
  }

 private:
  const platform::Chan<T> read_;
};

template <class T>
class FuncSubscriber final : public SubscriberCore {
 public:
  FuncSubscriber(std::shared_ptr<SubscribeState> state, logger::Logf logf, std::function<void(T)> fn)
      : SubscriberCore(TypeOf<T>(), std::move(state), std::move(logf)), fn_(std::move(fn)) {}

  // Runs the callback on the dispatcher's task.
  bool dispatch(DispatchContext& d) override {
    StartDelivery();
    fn_(T(*d.head.event.template As<T>()));
    EndDelivery();
    return true;
  }

 private:
  const std::function<void(T)> fn_;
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
