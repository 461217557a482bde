#include "util/eventbus/subscribe.h"

#include <utility>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "syncs/waitgroupchan.h"

namespace vd::eventbus {

using platform::Event;
using platform::MutexLock;
using platform::OnEvent;
using platform::OnRecv;
using platform::OnSend;
using platform::Select;

namespace internal {

// ---- Subscription state and its dispatcher.

SubscribeState::SubscribeState(PassKey, std::shared_ptr<eventbus::Client> client)
    : client_(std::move(client)), outputs_(std::in_place) {}

std::shared_ptr<SubscribeState> SubscribeState::Start(std::shared_ptr<eventbus::Client> client) {
  auto st = std::make_shared<SubscribeState>(PassKey{}, std::move(client));
  // The dispatcher holds the state until it stops (close).
  st->dispatcher_ = Worker::Run([st](Event& ctx) { st->pump(ctx); });
  return st;
}

void SubscribeState::addSubscriber(std::shared_ptr<subscriber> s) {
  const TypeId t = s->subscribeType();
  MutexLock lock(outputs_mu_);
  if (!outputs_) return;  // closed together with its client; Subscribe refused that already
  if (outputs_->contains(t)) platform::Fatal(platform::Sprintf("double subscription for event %s", t.Name()));
  outputs_->emplace(t, std::move(s));
  // Under outputs_mu_ (lock order: subscription state, then topics), so a
  // close that takes the outputs cannot come between the two and leave t
  // subscribed on the bus after its subscriber closed.
  client_->bus()->subscribe(t, shared_from_this());
}

void SubscribeState::deleteSubscriber(TypeId t) {
  std::shared_ptr<subscriber> gone;  // released after the lock
  MutexLock lock(outputs_mu_);
  if (outputs_) {
    auto it = outputs_->find(t);
    if (it != outputs_->end()) {
      gone = std::move(it->second);
      outputs_->erase(it);
    }
  }
  client_->bus()->unsubscribe(t, this);
}

std::shared_ptr<subscriber> SubscribeState::subscriberFor(TypeId t) {
  MutexLock lock(outputs_mu_);
  if (!outputs_) return nullptr;
  auto it = outputs_->find(t);
  return it == outputs_->end() ? nullptr : it->second;
}

std::vector<TypeId> SubscribeState::subscribeTypes() {
  MutexLock lock(outputs_mu_);
  std::vector<TypeId> out;
  if (!outputs_) return out;
  for (const auto& [t, _] : *outputs_) out.push_back(t);
  return out;
}

std::vector<DeliveredEvent> SubscribeState::snapshotQueue() {
  MutexLock lock(mu_);
  if (ended_) return {};
  return queue_.Snapshot();
}

void SubscribeState::enqueue(DeliveredEvent ev) {
  MutexLock lock(mu_);
  if (ended_) return;
  const bool was_empty = queue_.Empty();
  queue_.Add(std::move(ev));
  if (was_empty) ready_.Set();
}

void SubscribeState::close() {
  dispatcher_->Stop();
  // A channel delivery ends at once; a callback gets a last grace period.
  if (!dispatcher_->Done().IsSet()) {
    auto [grace, grace_ch] = client_->bus()->clock().NewTimer(kCloseGrace);
    bool finished = false;
    Select(OnEvent(dispatcher_->Done(), [&] { finished = true; }), OnRecv(grace_ch));
    grace->Stop();
    if (!finished) {
      // Logged after mu_ is released: the router takes mu_ to queue events,
      // and the log function is the embedder's.
      std::shared_ptr<SubscriberCore> stuck;
      {
        MutexLock lock(mu_);
        stuck = current_;
      }
      if (stuck) stuck->LogGiveUp();
    }
  }
  {
    MutexLock lock(mu_);
    ended_ = true;
    queue_.Clear();  // undelivered events are discarded
  }
  std::optional<std::unordered_map<TypeId, std::shared_ptr<subscriber>>> outs;
  {
    MutexLock lock(outputs_mu_);
    outs = std::move(outputs_);
    outputs_.reset();
  }
  // Closed after outputs_mu_ is released: each Close unsubscribes through
  // deleteSubscriber, which takes it.
  if (outs) {
    for (auto& [_, s] : *outs) s->Close();
  }
}

void SubscribeState::pump(Event& ctx) {
  for (;;) {
    DeliveredEvent head;
    {
      MutexLock lock(mu_);
      if (queue_.Empty()) ready_.Reset();
    }
    bool quit = false;
    Select(OnEvent(ready_), OnEvent(ctx, [&] { quit = true; }));
    // Select picks among ready cases at random: a cancelled dispatcher stops
    // even when events are waiting too.
    if (quit || ctx.IsSet()) break;
    {
      MutexLock lock(mu_);
      if (queue_.Empty()) continue;
      head = queue_.Peek();
    }
    std::shared_ptr<subscriber> s = subscriberFor(head.event.Type());
    bool ok = true;
    if (s) {  // none: closed after the router queued the event
      {
        MutexLock lock(mu_);
        current_ = std::static_pointer_cast<SubscriberCore>(s);
      }
      // No lock is held while a delivery runs: a callback may publish,
      // subscribe or close subscriptions, which take these locks.
      DispatchContext d{ctx, head};
      ok = s->dispatch(d);
    }
    MutexLock lock(mu_);
    current_.reset();
    if (!ok) break;
    queue_.Drop();
  }
  MutexLock lock(mu_);
  ended_ = true;
  queue_.Clear();
}

// ---- Subscriber core.

SubscriberCore::SubscriberCore(TypeId typ, std::shared_ptr<SubscribeState> state, logger::Logf logf)
    : state_(std::move(state)), logf_(std::move(logf)), clock_(state_->client()->bus()->clock()), typ_(typ) {}

SubscriberCore::~SubscriberCore() {
  MutexLock lock(slow_mu_);
  if (slow_) slow_->Stop();
}

void SubscriberCore::Close() {
  stop_.Stop();
  {
    MutexLock lock(slow_mu_);
    if (slow_) slow_->Stop();
    armed_ = false;
  }
  state_->deleteSubscriber(typ_);
}

void SubscriberCore::StartDelivery() {
  MutexLock lock(slow_mu_);
  delivering_ = true;
  start_ = clock_.Now();
  deadline_ = start_.Add(kSlowSubscriber);
  if (armed_) return;  // fires no later than this delivery's deadline
  armed_ = true;
  if (slow_) {
    slow_->Reset(kSlowSubscriber);
    return;
  }
  // Weak: a firing after the subscription is gone finds nothing (the
  // destructor's Stop may come too late for a firing under way).
  std::weak_ptr<SubscriberCore> self = weak_from_this();
  slow_ = clock_.AfterFunc(kSlowSubscriber, [self] {
    if (auto s = self.lock()) s->SlowFired();
  });
}

void SubscriberCore::EndDelivery() {
  MutexLock lock(slow_mu_);
  delivering_ = false;
}

void SubscriberCore::SlowFired() {
  // The firing re-checks under slow_mu_ what it was armed for: a delivery
  // may have ended, or a later one begun, since. The line is logged after
  // the lock is released.
  platform::Duration elapsed;
  {
    MutexLock lock(slow_mu_);
    armed_ = false;
    // No delivery: the next one arms it again. A closing client's last
    // callback is timed by the close grace instead.
    if (!delivering_ || stop_.IsStopped() || state_->closing()) return;
    const platform::Time now = clock_.Now();
    const bool slow = !now.Before(deadline_);
    if (slow) deadline_ = now.Add(kSlowSubscriber);
    armed_ = true;
    slow_->Reset(deadline_.Sub(now));
    if (!slow) return;
    elapsed = now.Sub(start_);
  }
  logf_("subscriber for %s is slow (%v elapsed)", typ_.Name(), elapsed);
}

void SubscriberCore::LogGiveUp() {
  platform::Duration elapsed;
  {
    MutexLock lock(slow_mu_);
    elapsed = clock_.Since(start_);
  }
  logf_("giving up on subscriber for %s after %v at close", typ_.Name(), elapsed);
}

// ---- Call-site logger.

logger::Logf logfForCaller(const logger::Logf& logf, const CallSite& site) {
  if (!logf) return logger::DiscardLogf();
  if (site.file == nullptr || site.line == 0) return logf;
  auto [pkg, base] = callsite::PackageOf(site.file);
  if (pkg.empty() || base.empty()) return logf;
  std::string prefix = platform::Sprintf("%s %s:%d: ", pkg, base, site.line);
  // The prefix joins the format: keep a percent sign in a path literal.
  std::string escaped;
  for (char c : prefix) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return logger::WithPrefix(logf, std::move(escaped));
}

}  // namespace internal

// ---- Monitor.

void Monitor::Close() const {
  if (!cli_) return;
  cli_->Close();
  done_->Wait();
}

void Monitor::Wait() const {
  if (done_) done_->Wait();
}

Event& Monitor::Done() const { return done_ ? *done_ : syncs::RaisedEvent(); }

}  // namespace vd::eventbus
