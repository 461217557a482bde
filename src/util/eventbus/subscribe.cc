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
  DeliverySnapshot req;
  auto reply = req.reply;
  bool sent = false;
  Select(OnSend(snapshot_, std::move(req), [&](bool ok) { sent = ok; }), OnEvent(dispatcher_->Done()));
  if (!sent) return {};
  return reply.Recv().value_or(std::vector<DeliveredEvent>{});
}

void SubscribeState::close() {
  dispatcher_->StopAndWait();
  std::optional<std::unordered_map<TypeId, std::shared_ptr<subscriber>>> outs;
  {
    MutexLock lock(outputs_mu_);
    outs = std::move(outputs_);
    outputs_.reset();
  }
  if (outs) {
    for (auto& [_, s] : *outs) s->Close();
  }
}

void SubscribeState::pump(Event& ctx) {
  Queue<DeliveredEvent> vals;  // unbounded
  DispatchContext d{ctx, vals, write_, snapshot_};
  for (;;) {
    while (vals.Empty()) {
      bool quit = false;
      Select(OnRecv(snapshot_, [&](std::optional<DeliverySnapshot> q) { AnswerSnapshot(d, std::move(q)); }),
             OnRecv(write_, [&](std::optional<DeliveredEvent> ev) { Accept(d, std::move(ev)); }),
             OnEvent(ctx, [&] { quit = true; }));
      if (quit) return;
    }
    std::shared_ptr<subscriber> s = subscriberFor(vals.Peek().event.Type());
    if (!s) {  // closed after the router queued the event
      vals.Drop();
      continue;
    }
    if (!s->dispatch(d)) return;
  }
}

// ---- Subscriber core.

SubscriberCore::SubscriberCore(TypeId typ, std::shared_ptr<SubscribeState> state, logger::Logf logf)
    : state_(std::move(state)), logf_(std::move(logf)), clock_(state_->client()->bus()->clock()), typ_(typ) {}

void SubscriberCore::Close() {
  stop_.Stop();
  state_->deleteSubscriber(typ_);
}

void SubscriberCore::StartDelivery() {
  start_ = clock_.Now();
  deadline_ = start_.Add(kSlowSubscriber);
  if (slow_pending_) return;  // fires no later than this delivery's deadline
  slow_pending_ = true;
  if (!slow_) {
    auto [timer, ch] = clock_.NewTimer(kSlowSubscriber);
    slow_ = std::move(timer);
    slow_ch_ = std::move(ch);
    return;
  }
  slow_->Reset(kSlowSubscriber);
}

void SubscriberCore::SlowFired() {
  const platform::Time now = clock_.Now();
  const bool slow = !now.Before(deadline_);
  if (slow) deadline_ = now.Add(kSlowSubscriber);
  slow_->Reset(deadline_.Sub(now));
  slow_pending_ = true;
  if (slow) logf_("subscriber for %s is slow (%v elapsed)", typ_.Name(), now.Sub(start_));
}

void SubscriberCore::StopSlow() {
  if (slow_) slow_->Stop();
  slow_pending_ = false;
}

void SubscriberCore::LogGiveUp(platform::Time start) const {
  logf_("giving up on subscriber for %s after %v at close", typ_.Name(), clock_.Since(start));
}

void AnswerSnapshot(DispatchContext& d, std::optional<DeliverySnapshot> req) {
  if (req) req->reply.TrySend(d.vals.Snapshot());
}

void Accept(DispatchContext& d, std::optional<DeliveredEvent> ev) {
  if (ev) d.vals.Add(std::move(*ev));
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
