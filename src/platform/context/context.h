// Context: cancellation, a deadline and request-scoped values, passed down
// every call chain that may block.
//
//   auto [ctx, cancel] = WithTimeout(parent, 5 * Second);
//   Select(OnRecv(replies, ...), OnEvent(ctx.Done(), [&] { err = ctx.Err(); }));
//   cancel();
//
// A Context is a cheap, immutable handle (copies share one context) and
// every function here is thread-safe. Derived contexts form a tree: when a
// context is cancelled, so is every context derived from it, with the same
// error and cause. Err is empty while the context is live and then, for
// good, ErrCanceled (cancelled by its cancel function or an ancestor's) or
// ErrDeadlineExceeded (its deadline passed; that error's Timeout() is true).
// Done is set at the moment Err becomes non-empty.
//
// Deadlines run on the Clock a context was made with (the real clock unless
// one is given), so a test with a fake clock drives context time-outs by
// advancing it. The clock is used only while WithDeadline/WithTimeout run
// (Now and AfterFunc) and by the timer they arm; children do not inherit it.
//
// Call the cancel function of every derived context once it is no longer
// needed (calling it again does nothing): until then a cancellable parent
// keeps the child (and its deadline timer) alive.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/chan/event.h"
#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "platform/task/task.h"
#include "platform/time/time.h"

namespace vd::platform {

class Context;
namespace context_internal {
struct Node;
struct Access;
Error MakeDeadlineExceeded();
Context WithValueNode(const Context& parent, const void* key, std::shared_ptr<const void> value);
}  // namespace context_internal

// "context canceled"
inline const Error ErrCanceled = NewError("context canceled");
// "context deadline exceeded"; Timeout() is true.
inline const Error ErrDeadlineExceeded = context_internal::MakeDeadlineExceeded();

// A typed key for context values. Keys compare by identity: make each one
// once (a namespace-scope constant) and share it.
template <class T>
class ContextKey {
 public:
  explicit ContextKey(std::string name) : name_(std::move(name)) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class Context {
 public:
  // The background context (see Background).
  Context();

  // Empty while live; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  // Set when the context ends; waitable and selectable. Valid as long as
  // this Context (or any copy) lives. Never set for a context that cannot be
  // cancelled.
  Event& Done() const;
  // The deadline, when this context or an ancestor has one.
  std::optional<Time> Deadline() const;
  // The value stored under key by this context or its nearest ancestor
  // that has one; nullptr when none does. The pointee lives as long as the
  // context.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend struct context_internal::Access;
  explicit Context(std::shared_ptr<context_internal::Node> n) : n_(std::move(n)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<context_internal::Node> n_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

// The root of every context tree: never cancelled, no deadline, no values.
Context Background();

// A child that ends when cancel is called or parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel, but cancel takes a cause that Cause reports (Err is still
// ErrCanceled). An empty cause means ErrCanceled.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that also ends (with ErrDeadlineExceeded) when clock reaches
// deadline. A parent deadline that comes earlier wins; a deadline already
// passed ends the child at once.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, const Clock& clock);
// WithDeadline(parent, clock.Now() + timeout).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, const Clock& clock);
// A child with parent's values that is never cancelled and has no deadline.
Context WithoutCancel(const Context& parent);

// A child that carries value under key.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return context_internal::WithValueNode(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Why ctx ended: the cause given to a cancel-cause function of ctx or of
// the ancestor whose cancellation reached it; otherwise Err(). Empty while
// ctx is live.
Error Cause(const Context& ctx);

// Runs f on a task of its own once ctx ends (at once if it has ended). The
// returned stop function unregisters f: it returns true when that kept f
// from running, false when f has already been started or stop was already
// called. f runs at most once.
std::function<bool()> AfterFunc(const Context& ctx, Task f);

}  // namespace vd::platform
