// The in-process event bus: one Bus per node, named Clients on it, and one
// router task that takes every published event in one global order and hands
// it to the dispatcher task of each client that subscribes to its type.
//
//   auto bus = eventbus::New();
//   auto cli = bus->Client("netmon");
//   auto pub = eventbus::Publish<ChangeDelta>(*cli);      // publish.h
//   auto sub = eventbus::Subscribe<ChangeDelta>(*other);  // subscribe.h
//   pub.Publish(delta);
//   ...
//   bus->Close();   // last, after every component closed its client
//
// Ordering: the router accepts events one at a time and hands each to all
// its destinations before the next; every client's queue is FIFO. So every
// client sees the events of its types in one global order, and one task's
// successive publishes arrive in publication order.
//
// Waiting: a publisher waits only until the router accepts its event (the
// router takes events while fewer than 16 wait in it). The router appends
// each event to the unbounded queue of every subscribing client and never
// waits for a subscriber, so a slow subscriber holds back only its own
// client. Only a debug watcher on routeDebug runs on the router itself.
//
// Lifetime: Bus and Client are shared objects. A client keeps its bus's
// memory alive; the bus keeps every client it made until Close. Close the
// bus exactly once, after its clients' owners are done with them: it stops
// the router, discards what is queued, closes every client and drops them.
// After Close the bus must not be asked for clients (that stops the process).
//
// Lock order: Bus clients lock -> Client lock -> subscription-state lock ->
// Bus topics lock. Every public method is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/chan/event.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "util/eventbus/internal.h"
#include "util/eventbus/types.h"
#include "vdtime/clock.h"

namespace vd::eventbus {

class Bus;
class Client;
class Debugger;
class Monitor;

namespace internal {
class SubscribeState;
struct DispatchContext;

// What a client knows of each of its publishers.
class publisher {
 public:
  virtual ~publisher() = default;
  virtual void Close() = 0;
  virtual TypeId publishType() const = 0;
};

// What a client's subscription state knows of each subscription.
class subscriber {
 public:
  virtual ~subscriber() = default;
  virtual void Close() = 0;
  // Delivers the head of the client's queue; false when the dispatcher was
  // cancelled first.
  virtual bool dispatch(DispatchContext& d) = 0;
  virtual TypeId subscribeType() const = 0;
};

// A request for a copy of a queue; the reply channel has room for one.
template <class E>
struct SnapshotRequest {
  platform::Chan<std::vector<E>> reply{1};
};
}  // namespace internal

struct BusOptions {
  // Where the bus's and the subscriptions' log lines go; empty: the
  // process's standard logger.
  logger::Logf logf;
  // The clock of the slow-subscriber timers; empty: the real clock. Tests
  // pass a fake clock.
  std::shared_ptr<const vdtime::Clock> clock;
};

std::shared_ptr<Bus> New();
std::shared_ptr<Bus> NewWithOptions(BusOptions opts);

class Bus : public std::enable_shared_from_this<Bus> {
  struct PassKey {};
  friend std::shared_ptr<Bus> NewWithOptions(BusOptions opts);

 public:
  Bus(PassKey, BusOptions opts);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A new client with that name (names need not be unique).
  std::shared_ptr<eventbus::Client> Client(std::string name) EXCLUDES(clients_mu_);
  // See the file comment. Call once.
  void Close() EXCLUDES(clients_mu_);
  // Takes and releases the topics lock, then the clients lock: blocks while
  // either is held (the backend's lock watchdog calls it).
  void ProbeLocks() EXCLUDES(clients_mu_, topics_mu_);
  // A new inspection handle of this bus (debug.h).
  eventbus::Debugger Debugger();

  // ---- For publishers, subscriptions and the debugger; not for components.
  using DestList = std::vector<std::shared_ptr<internal::SubscribeState>>;

  // Whether an event of type t would reach anyone: a debug watcher is
  // attached or some client subscribes to t.
  bool shouldPublish(TypeId t) EXCLUDES(topics_mu_);
  // The destinations of t in subscription order. The list never changes
  // once handed out (changes replace it), so callers walk it unlocked.
  std::shared_ptr<const DestList> dest(TypeId t) EXCLUDES(topics_mu_);
  void subscribe(TypeId t, std::shared_ptr<internal::SubscribeState> s) EXCLUDES(topics_mu_);
  void unsubscribe(TypeId t, const internal::SubscribeState* s) EXCLUDES(topics_mu_);
  // Every client ever opened (closed ones too), in no particular order;
  // empty after Close.
  std::vector<std::shared_ptr<eventbus::Client>> listClients() EXCLUDES(clients_mu_);
  // The events waiting in the router, the one being routed first; empty
  // once the router has stopped.
  std::vector<PublishedEvent> snapshotPublishQueue();
  internal::Hook<RoutedEvent>& routeDebug() { return route_debug_; }
  const logger::Logf& logf() const { return logf_; }
  const vdtime::DefaultClock& clock() const { return clock_; }
  // The publish hand-off (unbuffered).
  const platform::Chan<PublishedEvent>& write() const { return write_; }

 private:
  void pump(platform::Event& ctx);

  std::shared_ptr<internal::Worker> router_;
  const platform::Chan<PublishedEvent> write_;
  const platform::Chan<internal::SnapshotRequest<PublishedEvent>> snapshot_;
  internal::Hook<RoutedEvent> route_debug_;
  const logger::Logf logf_;
  const vdtime::DefaultClock clock_;

  platform::Mutex topics_mu_;
  std::unordered_map<TypeId, std::shared_ptr<const DestList>> topics_ GUARDED_BY(topics_mu_);

  platform::Mutex clients_mu_;
  // Absent once the bus has closed.
  std::optional<std::vector<std::shared_ptr<eventbus::Client>>> clients_ GUARDED_BY(clients_mu_);
};

class Client : public std::enable_shared_from_this<Client> {
  struct PassKey {};

 public:
  Client(PassKey, std::string name, std::shared_ptr<Bus> bus);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Name() const { return name_; }
  // Raised when the client closes; a component's event loop for this
  // client ends on it.
  platform::Event& Done() { return stop_.Done(); }
  // Closes the subscription state (its dispatcher stopped and awaited,
  // queued events discarded, subscriptions closed), then every publisher,
  // then raises Done. Further calls do nothing. A callback of this client
  // that is still running delays the close by at most 25 s.
  void Close() EXCLUDES(mu_);
  // Runs fn(*this) on a task of its own; see Monitor in subscribe.h.
  eventbus::Monitor Monitor(std::function<void(eventbus::Client&)> fn);

  // ---- For publishers, subscriptions and the debugger; not for components.
  const std::shared_ptr<Bus>& bus() const { return bus_; }
  bool shouldPublish(TypeId t) { return bus_->shouldPublish(t); }
  // Stops the process with "cannot Publish on a closed client" when closed.
  void addPublisher(std::shared_ptr<internal::publisher> p) EXCLUDES(mu_);
  // Nothing once the client is closed.
  void deletePublisher(const internal::publisher* p) EXCLUDES(mu_);
  // One entry per live publisher; empty once closed.
  std::vector<TypeId> publishTypes() EXCLUDES(mu_);
  std::vector<TypeId> subscribeTypes() EXCLUDES(mu_);
  std::shared_ptr<internal::SubscribeState> peekSubscribeState() EXCLUDES(mu_);
  std::vector<DeliveredEvent> snapshotSubscribeQueue() EXCLUDES(mu_);
  // With the client's lock held: stops the process with closed_message when
  // the client is closed, creates the subscription state if needed, and
  // registers make(state) with it.
  void addSubscription(const char* closed_message,
                       const std::function<std::shared_ptr<internal::subscriber>(
                           const std::shared_ptr<internal::SubscribeState>&)>& make) EXCLUDES(mu_);

 private:
  friend class Bus;
  std::shared_ptr<internal::SubscribeState> subscribeStateLocked() REQUIRES(mu_);

  const std::string name_;
  const std::shared_ptr<Bus> bus_;
  platform::Mutex mu_;
  // Both absent once the client is closed.
  std::optional<std::unordered_map<const internal::publisher*, std::shared_ptr<internal::publisher>>> pub_
      GUARDED_BY(mu_);
  std::shared_ptr<internal::SubscribeState> sub_ GUARDED_BY(mu_);
  internal::StopFlag stop_;
};

}  // namespace vd::eventbus
