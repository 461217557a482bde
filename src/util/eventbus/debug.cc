#include "util/eventbus/debug.h"

#include <algorithm>
#include <utility>

#include "platform/error/error.h"
#include "util/eventbus/internal.h"

namespace vd::eventbus {

namespace internal {

// What the router's hook and the watch's handles share. The hook holds the
// core (not the handle), so the last handle going away detaches the watch
// on the thread that drops it, never on the router.
struct WatchCore {
  const platform::Chan<RoutedEvent> read{kWatchBuffer};
  StopFlag stop;
  std::atomic<uint64_t> dropped{0};

  // Runs on the router with the hook's lock held: it must not wait.
  void offer(const RoutedEvent& r) {
    if (stop.IsStopped()) return;
    if (!read.TrySend(r)) dropped.fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace internal

struct RoutedEventWatch::Handle {
  std::shared_ptr<Bus> bus;  // keeps the hook alive for unregister
  std::shared_ptr<internal::WatchCore> core;
  std::function<void()> unregister;

  ~Handle() { close(); }
  void close() {
    // The stop flag first: a record the router is offering right now is
    // then dropped instead of being buffered after the close.
    core->stop.Stop();
    unregister();
  }
};

const platform::Chan<RoutedEvent>& RoutedEventWatch::Events() const { return h_->core->read; }
platform::Event& RoutedEventWatch::Done() const { return h_->core->stop.Done(); }
void RoutedEventWatch::Close() const { h_->close(); }
uint64_t RoutedEventWatch::Dropped() const { return h_->core->dropped.load(std::memory_order_relaxed); }

void Debugger::checkClient(const Client& c) const {
  if (c.bus() != bus_) platform::Fatal("SubscribeQueue given client belonging to wrong bus");
}

std::vector<std::shared_ptr<Client>> Debugger::Clients() const {
  std::vector<std::shared_ptr<Client>> out = bus_->listClients();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  return out;
}

std::vector<PublishedEvent> Debugger::PublishQueue() const { return bus_->snapshotPublishQueue(); }

std::vector<DeliveredEvent> Debugger::SubscribeQueue(Client& c) const {
  checkClient(c);
  return c.snapshotSubscribeQueue();
}

std::vector<TypeId> Debugger::PublishTypes(Client& c) const {
  checkClient(c);
  return c.publishTypes();
}

std::vector<TypeId> Debugger::SubscribeTypes(Client& c) const {
  checkClient(c);
  return c.subscribeTypes();
}

RoutedEventWatch Debugger::WatchBus() const {
  auto h = std::make_shared<RoutedEventWatch::Handle>();
  h->bus = bus_;
  h->core = std::make_shared<internal::WatchCore>();
  h->unregister = bus_->routeDebug().add([core = h->core](const RoutedEvent& r) { core->offer(r); });
  return RoutedEventWatch(std::move(h));
}

DebugEvent MakeDebugEvent(int64_t count, const RoutedEvent& r, platform::json::Value event) {
  DebugEvent d;
  d.Count = count;
  d.Type = r.event.Type().Name();
  d.From = r.from ? r.from->Name() : "";
  d.To.reserve(r.to.size());
  for (const auto& c : r.to) d.To.push_back(c->Name());
  d.Event = std::move(event);
  return d;
}

eventbus::Debugger Bus::Debugger() { return eventbus::Debugger(shared_from_this()); }

}  // namespace vd::eventbus
