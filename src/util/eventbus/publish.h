// Publishers.
//
//   auto pub = eventbus::Publish<PortMapChange>(*cli);
//   if (pub.ShouldPublish()) pub.Publish(BuildCostlyEvent());
//
// Publish copies the event once and waits until the bus's router accepts it
// (never for subscribers). On a closed publisher, or one whose client has
// closed, Publish returns at once and the event is dropped; a Publish that
// is waiting returns, its event dropped, as soon as the publisher is
// stopped. A client may hold several publishers, also of one type. Copies of
// a Publisher share one publisher. Thread-safe.
#pragma once

#include <memory>
#include <utility>

#include "util/eventbus/bus.h"

namespace vd::eventbus {

namespace internal {

class PublisherCore final : public publisher {
 public:
  PublisherCore(std::shared_ptr<eventbus::Client> client, TypeId typ) : client_(std::move(client)), typ_(typ) {}
  void Close() override;
  TypeId publishType() const override { return typ_; }
  bool stopped() const { return stop_.IsStopped(); }
  bool ShouldPublish() const { return client_->shouldPublish(typ_); }
  void publish(AnyEvent ev);

 private:
  const std::shared_ptr<eventbus::Client> client_;
  StopFlag stop_;
  const TypeId typ_;
};

std::shared_ptr<PublisherCore> NewPublisher(Client& c, TypeId typ);

}  // namespace internal

template <class T>
class Publisher {
 public:
  Publisher() = default;
  explicit Publisher(std::shared_ptr<internal::PublisherCore> core) : core_(std::move(core)) {}

  void Publish(T v) const {
    if (core_->stopped()) return;
    core_->publish(AnyEvent::Of<T>(std::move(v)));
  }
  // True while a debug watcher is attached to the bus or some client
  // subscribes to T: ask it before building a costly event.
  bool ShouldPublish() const { return core_->ShouldPublish(); }
  // Stops the publisher (idempotent).
  void Close() const { core_->Close(); }

 private:
  std::shared_ptr<internal::PublisherCore> core_;
};

// A publisher of T on c; stops the process ("cannot Publish on a closed
// client") when c is closed.
template <class T>
Publisher<T> Publish(Client& c) {
  return Publisher<T>(internal::NewPublisher(c, TypeOf<T>()));
}

}  // namespace vd::eventbus
