// Select: waits for the first of several channel operations and events.
//
//   int i = Select(
//       OnRecv(packets, [&](std::optional<Packet> p) { ... }),  // nullopt: closed
//       OnSend(out, std::move(msg), [&](bool sent) { ... }),     // false: closed
//       OnEvent(ctx.Done(), [&] { ... }),
//       OnRecv(timer_chan),                                      // no handler
//       OnDefault([&] { ... }));                                 // optional
//
// Exactly one case completes: its operation is performed and its handler
// runs (on the calling thread, after every lock is released); the others are
// left untouched (a send case that was not chosen sends nothing). When several
// cases are ready, the choice is uniformly random, so no case starves. With
// OnDefault, Select never waits: the default runs when no case is ready.
// Without it, Select blocks until a case can complete. Returns the chosen
// case's position in the argument list. A Select with no case at all and no
// default stops the process (it could never return).
//
// The channels and events must outlive the call; a receive on a closed
// channel and a send to one are ready at once (with nullopt / false).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/chan/chan.h"
#include "platform/chan/event.h"

namespace vd::platform {

namespace chan_internal {
struct NoHandler {
  template <class... A>
  void operator()(A&&...) const {}
};
}  // namespace chan_internal

template <class T, class F>
class RecvCase final : public chan_internal::Case {
 public:
  RecvCase(const Chan<T>& c, F fn) : s_(c.s_.get()), fn_(std::move(fn)) {}
  chan_internal::Selectable* target() override { return s_; }
  bool TryLocked() override NO_THREAD_SAFETY_ANALYSIS { return s_->TryRecvLocked(&value_); }
  void EnqueueLocked(chan_internal::WaitNode* n) override NO_THREAD_SAFETY_ANALYSIS {
    n->slot = &value_;
    s_->EnqueueRecvLocked(n);
  }
  void DequeueLocked(chan_internal::WaitNode* n) override NO_THREAD_SAFETY_ANALYSIS { s_->DequeueRecvLocked(n); }
  void Completed(const chan_internal::WaitNode&) override {}
  void Run() {
    if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
      fn_(std::move(value_));
    } else {
      fn_();
    }
  }

 private:
  chan_internal::ChanState<T>* s_;
  F fn_;
  std::optional<T> value_;
};

template <class T, class F>
class SendCase final : public chan_internal::Case {
 public:
  SendCase(const Chan<T>& c, T v, F fn) : s_(c.s_.get()), fn_(std::move(fn)), value_(std::move(v)) {}
  chan_internal::Selectable* target() override { return s_; }
  bool TryLocked() override NO_THREAD_SAFETY_ANALYSIS { return s_->TrySendLocked(&value_, &sent_); }
  void EnqueueLocked(chan_internal::WaitNode* n) override NO_THREAD_SAFETY_ANALYSIS {
    n->slot = &value_;
    s_->EnqueueSendLocked(n);
  }
  void DequeueLocked(chan_internal::WaitNode* n) override NO_THREAD_SAFETY_ANALYSIS { s_->DequeueSendLocked(n); }
  void Completed(const chan_internal::WaitNode& n) override { sent_ = n.ok; }
  void Run() {
    if constexpr (std::is_invocable_v<F&, bool>) {
      fn_(sent_);
    } else {
      fn_();
    }
  }

 private:
  chan_internal::ChanState<T>* s_;
  F fn_;
  T value_;
  bool sent_ = false;
};

template <class F>
class EventCase final : public chan_internal::Case {
 public:
  EventCase(Event& e, F fn) : e_(&e), fn_(std::move(fn)) {}
  chan_internal::Selectable* target() override { return e_->never_ ? nullptr : &e_->sel_; }
  bool TryLocked() override { return e_->IsSet(); }
  void EnqueueLocked(chan_internal::WaitNode* n) override NO_THREAD_SAFETY_ANALYSIS { e_->waiters_.PushBack(n); }
  void DequeueLocked(chan_internal::WaitNode* n) override NO_THREAD_SAFETY_ANALYSIS { e_->waiters_.Remove(n); }
  void Completed(const chan_internal::WaitNode&) override {}
  void Run() { fn_(); }

 private:
  Event* e_;
  F fn_;
};

template <class F>
struct DefaultCase {
  F fn;
  void Run() { fn(); }
};

// Receives from c; fn takes std::optional<T> (nullopt: closed) or nothing.
template <class T, class F = chan_internal::NoHandler>
RecvCase<T, F> OnRecv(const Chan<T>& c, F fn = {}) {
  return RecvCase<T, F>(c, std::move(fn));
}
// Sends v on c; fn takes bool (false: closed) or nothing.
template <class T, class U, class F = chan_internal::NoHandler>
SendCase<T, F> OnSend(const Chan<T>& c, U&& v, F fn = {}) {
  return SendCase<T, F>(c, T(std::forward<U>(v)), std::move(fn));
}
// Ready while e is set. Event::Wait's counterpart; e must be non-const.
template <class F = chan_internal::NoHandler>
EventCase<F> OnEvent(Event& e, F fn = {}) {
  return EventCase<F>(e, std::move(fn));
}
template <class F = chan_internal::NoHandler>
DefaultCase<F> OnDefault(F fn = {}) {
  return DefaultCase<F>{std::move(fn)};
}

namespace chan_internal {
template <class C>
inline constexpr bool kIsDefault = false;
template <class F>
inline constexpr bool kIsDefault<DefaultCase<F>> = true;
}  // namespace chan_internal

template <class... Cases>
int Select(Cases&&... cases) {
  using chan_internal::kIsDefault;
  constexpr size_t kDefaults = (size_t{0} + ... + (kIsDefault<std::decay_t<Cases>> ? 1 : 0));
  static_assert(kDefaults <= 1, "Select takes at most one OnDefault");
  constexpr size_t kN = sizeof...(Cases) - kDefaults;
  // Operation cases in argument order, and where each sits in the list.
  std::array<chan_internal::Case*, kN> ops{};
  std::array<int, kN> position{};
  int default_position = -1;
  {
    size_t k = 0;
    int arg = 0;
    auto collect = [&](auto& c) {
      if constexpr (kIsDefault<std::decay_t<decltype(c)>>) {
        default_position = arg;
      } else {
        ops[k] = &c;
        position[k] = arg;
        ++k;
      }
      ++arg;
    };
    (collect(cases), ...);
  }
  std::array<chan_internal::WaitNode, kN> nodes;
  std::array<int, kN> order;
  std::array<chan_internal::Selectable*, kN> locks;
  int chosen = chan_internal::SelectImpl(ops, nodes, order, locks, kDefaults == 1);
  int chosen_position = chosen == chan_internal::kSelectDefault ? default_position : position[chosen];
  int arg = 0;
  auto run = [&](auto& c) {
    if (arg++ == chosen_position) c.Run();
  };
  (run(cases), ...);
  return chosen_position;
}

}  // namespace vd::platform
