#include "util/eventbus/bus.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/chan/select.h"
#include "platform/error/error.h"
#include "platform/task/task.h"
#include "util/eventbus/publish.h"
#include "util/eventbus/queue.h"
#include "util/eventbus/subscribe.h"

namespace vd::eventbus {

using platform::Event;
using platform::MutexLock;
using platform::OnEvent;
using platform::OnRecv;
using platform::OnSend;
using platform::Select;

// ---- Types and building blocks.

std::string DisplayTypeName(std::string_view name) {
  if (name.find('<') != std::string_view::npos) return std::string(name);
  const size_t last = name.rfind("::");
  if (last == std::string_view::npos) return std::string(name);
  std::string_view type = name.substr(last + 2);
  std::string_view scope = name.substr(0, last);
  const size_t prev = scope.rfind("::");
  if (prev != std::string_view::npos) scope = scope.substr(prev + 2);
  std::string out(scope);
  out += '.';
  out += type;
  return out;
}

const std::string& TypeId::Name() const {
  static const std::string none = "<nil>";
  return info_ ? info_->name : none;
}

namespace internal {

uint64_t NextHookID() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::shared_ptr<Worker> Worker::Run(std::function<void(Event& ctx)> fn) {
  auto w = std::make_shared<Worker>();
  platform::Go([w, fn = std::move(fn)] {
    struct Raise {
      Worker* w;
      ~Raise() { w->stopped_.Set(); }
    } raise{w.get()};
    fn(w->ctx_);
  });
  return w;
}

}  // namespace internal

// ---- Bus.

std::shared_ptr<Bus> New() { return NewWithOptions(BusOptions()); }

std::shared_ptr<Bus> NewWithOptions(BusOptions opts) {
  auto b = std::make_shared<Bus>(Bus::PassKey{}, std::move(opts));
  // The router holds the bus until it stops (Close).
  b->router_ = internal::Worker::Run([b](Event& ctx) { b->pump(ctx); });
  return b;
}

Bus::Bus(PassKey, BusOptions opts)
    : logf_(opts.logf ? std::move(opts.logf) : logger::StdLogf()),
      clock_(std::move(opts.clock)),
      clients_(std::in_place) {}

Bus::~Bus() = default;

std::shared_ptr<Client> Bus::Client(std::string name) {
  auto c = std::make_shared<eventbus::Client>(eventbus::Client::PassKey{}, std::move(name), shared_from_this());
  MutexLock lock(clients_mu_);
  if (!clients_) platform::Fatal("eventbus: Client called on a closed bus");
  clients_->push_back(c);
  return c;
}

void Bus::Close() {
  // The router first, so no event reaches a client after it closed.
  router_->StopAndWait();
  // The clients close with the clients lock held, so none is added behind
  // the walk and left open. Client::Close may wait for a callback: one that
  // runs while its bus closes must not ask the bus for a client.
  MutexLock lock(clients_mu_);
  if (!clients_) return;
  for (const auto& c : *clients_) c->Close();
  clients_.reset();
}

void Bus::ProbeLocks() {
  { MutexLock lock(topics_mu_); }
  { MutexLock lock(clients_mu_); }
}

bool Bus::shouldPublish(TypeId t) {
  if (route_debug_.active()) return true;
  MutexLock lock(topics_mu_);
  auto it = topics_.find(t);
  return it != topics_.end() && !it->second->empty();
}

std::shared_ptr<const Bus::DestList> Bus::dest(TypeId t) {
  MutexLock lock(topics_mu_);
  auto it = topics_.find(t);
  if (it == topics_.end()) return nullptr;
  return it->second;
}

void Bus::subscribe(TypeId t, std::shared_ptr<internal::SubscribeState> s) {
  MutexLock lock(topics_mu_);
  auto& list = topics_[t];
  auto next = list ? std::make_shared<DestList>(*list) : std::make_shared<DestList>();
  next->push_back(std::move(s));
  list = std::move(next);
}

void Bus::unsubscribe(TypeId t, const internal::SubscribeState* s) {
  MutexLock lock(topics_mu_);
  auto it = topics_.find(t);
  if (it == topics_.end()) return;
  const DestList& cur = *it->second;
  auto pos = std::find_if(cur.begin(), cur.end(), [s](const auto& e) { return e.get() == s; });
  if (pos == cur.end()) return;
  auto next = std::make_shared<DestList>();
  next->reserve(cur.size() - 1);
  for (const auto& e : cur) {
    if (e.get() != s) next->push_back(e);
  }
  it->second = std::move(next);
}

std::vector<std::shared_ptr<Client>> Bus::listClients() {
  MutexLock lock(clients_mu_);
  if (!clients_) return {};
  return *clients_;
}

std::vector<PublishedEvent> Bus::snapshotPublishQueue() {
  internal::SnapshotRequest<PublishedEvent> req;
  auto reply = req.reply;
  bool sent = false;
  Select(OnSend(snapshot_, std::move(req), [&](bool ok) { sent = ok; }), OnEvent(router_->Done()));
  if (!sent) return {};
  return reply.Recv().value_or(std::vector<PublishedEvent>{});
}

// The router: takes published events in one order and appends each to the
// queue of every destination before the next. At most 16 events wait in it.
void Bus::pump(Event& ctx) {
  constexpr size_t kMaxQueued = 16;
  internal::Queue<PublishedEvent> vals(kMaxQueued);
  auto answer = [&](std::optional<internal::SnapshotRequest<PublishedEvent>> req) {
    if (req) req->reply.TrySend(vals.Snapshot());
  };
  auto accept = [&](std::optional<PublishedEvent> ev) {
    if (ev) vals.Add(std::move(*ev));
  };
  for (;;) {
    while (vals.Empty()) {
      bool quit = false;
      Select(OnRecv(snapshot_, answer), OnRecv(write_, accept), OnEvent(ctx, [&] { quit = true; }));
      if (quit) return;
    }
    const PublishedEvent head = vals.Peek();  // a copy: accepting may move the array
    // The list is walked without the topics lock (changes replace it), so
    // subscribing and unsubscribing never wait for routing.
    const std::shared_ptr<const DestList> dests = dest(head.event.Type());
    if (route_debug_.active()) {
      RoutedEvent routed{head.event, head.from, {}};
      if (dests) {
        for (const auto& d : *dests) routed.to.push_back(d->client());
      }
      route_debug_.run(routed);
    }
    if (dests) {
      // A client's queue is unbounded: handing an event over never waits.
      for (const auto& d : *dests) d->enqueue(DeliveredEvent{head.event, head.from, d->client()});
    }
    vals.Drop();
  }
}

// ---- Client.

Client::Client(PassKey, std::string name, std::shared_ptr<Bus> bus)
    : name_(std::move(name)), bus_(std::move(bus)), pub_(std::in_place) {}

void Client::Close() {
  std::optional<std::unordered_map<const internal::publisher*, std::shared_ptr<internal::publisher>>> pubs;
  std::shared_ptr<internal::SubscribeState> sub;
  // Taken out under mu_ and closed after it: closing the subscriptions waits
  // for a running callback, which may close one of this client's publishers
  // (deletePublisher takes mu_).
  {
    MutexLock lock(mu_);
    pubs = std::move(pub_);
    pub_.reset();
    sub = std::move(sub_);
    sub_.reset();
  }
  if (sub) sub->close();
  if (pubs) {
    for (auto& [_, p] : *pubs) p->Close();
  }
  stop_.Stop();
}

void Client::addPublisher(std::shared_ptr<internal::publisher> p) {
  MutexLock lock(mu_);
  if (!pub_) platform::Fatal("cannot Publish on a closed client");
  const internal::publisher* key = p.get();
  pub_->emplace(key, std::move(p));
}

void Client::deletePublisher(const internal::publisher* p) {
  std::shared_ptr<internal::publisher> gone;  // released after the lock
  MutexLock lock(mu_);
  if (!pub_) return;
  auto it = pub_->find(p);
  if (it == pub_->end()) return;
  gone = std::move(it->second);
  pub_->erase(it);
}

std::vector<TypeId> Client::publishTypes() {
  MutexLock lock(mu_);
  std::vector<TypeId> out;
  if (!pub_) return out;
  for (const auto& [_, p] : *pub_) out.push_back(p->publishType());
  return out;
}

std::vector<TypeId> Client::subscribeTypes() {
  auto st = peekSubscribeState();
  if (!st) return {};
  return st->subscribeTypes();
}

std::shared_ptr<internal::SubscribeState> Client::peekSubscribeState() {
  MutexLock lock(mu_);
  return sub_;
}

std::vector<DeliveredEvent> Client::snapshotSubscribeQueue() {
  auto st = peekSubscribeState();
  if (!st) return {};
  return st->snapshotQueue();
}

std::shared_ptr<internal::SubscribeState> Client::subscribeStateLocked() {
  if (!sub_) sub_ = internal::SubscribeState::Start(shared_from_this());
  return sub_;
}

void Client::addSubscription(
    const char* closed_message,
    const std::function<std::shared_ptr<internal::subscriber>(const std::shared_ptr<internal::SubscribeState>&)>&
        make) {
  MutexLock lock(mu_);
  if (!pub_) platform::Fatal(closed_message);
  auto st = subscribeStateLocked();
  st->addSubscriber(make(st));
}

Monitor Client::Monitor(std::function<void(eventbus::Client&)> fn) {
  auto done = std::make_shared<Event>();
  auto self = shared_from_this();
  platform::Go([self, done, fn = std::move(fn)] {
    struct Raise {
      Event* e;
      ~Raise() { e->Set(); }
    } raise{done.get()};
    fn(*self);
  });
  return eventbus::Monitor(std::move(self), std::move(done));
}

// ---- Publisher.

namespace internal {

std::shared_ptr<PublisherCore> NewPublisher(Client& c, TypeId typ) {
  auto core = std::make_shared<PublisherCore>(c.shared_from_this(), typ);
  c.addPublisher(core);
  return core;
}

void PublisherCore::Close() {
  stop_.Stop();
  client_->deletePublisher(this);
}

void PublisherCore::publish(AnyEvent ev) {
  if (stop_.IsStopped()) return;
  Select(OnSend(client_->bus()->write(), PublishedEvent{std::move(ev), client_}), OnEvent(stop_.Done()));
}

}  // namespace internal
}  // namespace vd::eventbus
