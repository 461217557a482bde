// The bus's read-only inspection handle and its routed-event watch, for the
// local API's bus debug routes (an event stream, a publisher/subscriber
// graph and a queue-depth report).
//
//   eventbus::Debugger d = bus->Debugger();
//   for (auto& c : d.Clients()) ... d.PublishTypes(*c), d.SubscribeQueue(*c)
//   eventbus::RoutedEventWatch w = d.WatchBus();
//   Select(OnRecv(w.Events(), ...), OnEvent(request_done));
//   w.Close();
//
// A watch sees, for every event the router takes up after the watch is
// attached, one RoutedEvent (the event, its publishing client and the
// clients it is about to be handed to, possibly none), before any of those
// hand-offs and in routing order. Its buffer holds 100 records. The router
// never waits for a watch: when the buffer is full the record is dropped
// and counted (Dropped), so a watcher that stops reading stalls neither the
// router nor any publisher. While a watch is attached, every ShouldPublish
// on the bus answers true.
//
// Every method is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/chan/event.h"
#include "platform/json/json.h"
#include "util/eventbus/bus.h"

namespace vd::eventbus {

// Records a watch can hold before it drops.
inline constexpr size_t kWatchBuffer = 100;

namespace internal {
struct WatchCore;
}

// A routed-event watch. Copies share one watch; the last copy to go closes
// it. Close it when done: until then it stays attached to the router.
class RoutedEventWatch {
 public:
  RoutedEventWatch() = default;
  // The buffered stream of routing records. It is never closed.
  const platform::Chan<RoutedEvent>& Events() const;
  // Raised once the watch is closed.
  platform::Event& Done() const;
  // Detaches the watch; idempotent. Records already buffered stay readable.
  void Close() const;
  // Records dropped because the buffer was full.
  uint64_t Dropped() const;

 private:
  friend class Debugger;
  struct Handle;
  explicit RoutedEventWatch(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  std::shared_ptr<Handle> h_;
};

// The inspection handle of one bus. It holds no state beyond the bus.
class Debugger {
 public:
  explicit Debugger(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

  // Every client opened on the bus (closed ones too) until the bus closes,
  // sorted by name in byte order; empty after the bus closed.
  std::vector<std::shared_ptr<Client>> Clients() const;
  // The events waiting at the router, the one being routed included; empty
  // once the router has stopped.
  std::vector<PublishedEvent> PublishQueue() const;
  // The client's pending deliveries, the one being delivered first; empty
  // when it never subscribed or has closed.
  std::vector<DeliveredEvent> SubscribeQueue(Client& c) const;
  // The type of each live publisher of the client (one entry per
  // publisher) and of each live subscription, in no particular order.
  std::vector<TypeId> PublishTypes(Client& c) const;
  std::vector<TypeId> SubscribeTypes(Client& c) const;
  // The three queries above stop the process for a client of another bus.

  // Attaches a new watch to the router.
  RoutedEventWatch WatchBus() const;

 private:
  void checkClient(const Client& c) const;
  std::shared_ptr<Bus> bus_;
};

// One record of the local API's event stream. Event is the event value's
// JSON, which the stream's writer supplies (the bus moves events as opaque
// values).
struct DebugEvent {
  int64_t Count = 0;
  std::string Type;
  std::string From;
  std::vector<std::string> To;
  platform::json::Value Event;
  VD_JSON_RECORD(DebugEvent, (Count), (Type), (From), (To), (Event))
};

// The stream's record number count for r, with the event's JSON.
DebugEvent MakeDebugEvent(int64_t count, const RoutedEvent& r, platform::json::Value event);

// One event type of the local API's bus graph with one of its publishers.
struct DebugTopic {
  std::string Name;
  std::string Publisher;
  std::vector<std::string> Subscribers;
  VD_JSON_RECORD(DebugTopic, (Name), (Publisher), (Subscribers))
};

struct DebugTopics {
  std::vector<DebugTopic> Topics;
  VD_JSON_RECORD(DebugTopics, (Topics))
};

}  // namespace vd::eventbus
