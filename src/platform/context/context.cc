#include "platform/context/context.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/sync/mutex.h"
#include "platform/timer/timer.h"

namespace vd::platform {
namespace context_internal {

namespace {

class DeadlineExceededNode final : public ErrorNode {
 public:
  std::string Message() const override { return "context deadline exceeded"; }
  bool Timeout() const override { return true; }
};

}  // namespace

Error MakeDeadlineExceeded() { return Error(std::make_shared<DeadlineExceededNode>()); }

struct CancelNode;

// One context. Immutable after construction except for a CancelNode's
// cancellation state, which its lock guards.
struct Node {
  virtual ~Node() = default;

  std::shared_ptr<Node> parent;
  // The context whose end this one reports: itself for a CancelNode, else
  // the nearest cancellable ancestor; null when it can never end. Kept
  // alive by the parent chain.
  CancelNode* canceler = nullptr;
  std::optional<Time> deadline;
  // A value node's key and value.
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

struct CancelNode final : Node, std::enable_shared_from_this<CancelNode> {
  // Ends this context and its descendants. The first call wins.
  void Cancel(bool remove_from_parent, const Error& err, const Error& cause) EXCLUDES(mu);
  void RemoveChild(CancelNode* child) EXCLUDES(mu) {
    MutexLock lock(mu);
    children.erase(child);
  }

  Event done;
  Mutex mu;
  Error err GUARDED_BY(mu);
  Error cause GUARDED_BY(mu);
  // Cancellable descendants that report through this node (nearest first);
  // they are cancelled with it.
  std::unordered_map<CancelNode*, std::shared_ptr<CancelNode>> children GUARDED_BY(mu);
  std::map<uint64_t, Task> after_funcs GUARDED_BY(mu);
  uint64_t next_after_func GUARDED_BY(mu) = 0;
  std::shared_ptr<TimerController> timer GUARDED_BY(mu);
};

void CancelNode::Cancel(bool remove_from_parent, const Error& e, const Error& c) {
  std::unordered_map<CancelNode*, std::shared_ptr<CancelNode>> kids;
  std::map<uint64_t, Task> funcs;
  std::shared_ptr<TimerController> t;
  {
    MutexLock lock(mu);
    if (err) return;
    err = e;
    cause = c ? c : e;
    kids.swap(children);
    funcs.swap(after_funcs);
    t = std::move(timer);
    done.Set();
  }
  // Outside the lock: a child's cancellation takes the child's lock, and
  // the functions and the timer belong to the caller's world.
  const Error& final_cause = c ? c : e;
  for (auto& [p, kid] : kids) kid->Cancel(false, e, final_cause);
  for (auto& [id, f] : funcs) Go(std::move(f));
  if (t) t->Stop();
  if (remove_from_parent && parent && parent->canceler) parent->canceler->RemoveChild(this);
}

struct Access {
  static const std::shared_ptr<Node>& NodeOf(const Context& ctx) { return ctx.n_; }
  static Context Make(std::shared_ptr<Node> n) { return Context(std::move(n)); }
};

namespace {

const std::shared_ptr<Node>& BackgroundNode() {
  static const auto* node = new std::shared_ptr<Node>(std::make_shared<Node>());
  return *node;
}

// A new cancellable child of parent, registered with the nearest
// cancellable ancestor (or cancelled at once when that one has ended).
std::shared_ptr<CancelNode> NewCancelNode(const Context& parent, std::optional<Time> deadline) {
  const std::shared_ptr<Node>& p = Access::NodeOf(parent);
  auto n = std::make_shared<CancelNode>();
  n->parent = p;
  n->canceler = n.get();
  n->deadline = deadline;
  if (CancelNode* ancestor = p->canceler) {
    Error err, cause;
    {
      MutexLock lock(ancestor->mu);
      if (!ancestor->err) {
        ancestor->children.emplace(n.get(), n);
        return n;
      }
      err = ancestor->err;
      cause = ancestor->cause;
    }
    n->Cancel(false, err, cause);
  }
  return n;
}

}  // namespace

Context WithValueNode(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  const std::shared_ptr<Node>& p = Access::NodeOf(parent);
  auto n = std::make_shared<Node>();
  n->parent = p;
  n->canceler = p->canceler;
  n->deadline = p->deadline;
  n->key = key;
  n->value = std::move(value);
  return Access::Make(std::move(n));
}

}  // namespace context_internal

using context_internal::Access;
using context_internal::CancelNode;
using context_internal::Node;

Context::Context() : n_(context_internal::BackgroundNode()) {}

Error Context::Err() const {
  CancelNode* c = n_->canceler;
  if (!c || !c->done.IsSet()) return Error();
  MutexLock lock(c->mu);
  return c->err;
}

Event& Context::Done() const {
  CancelNode* c = n_->canceler;
  return c ? c->done : Event::Never();
}

std::optional<Time> Context::Deadline() const { return n_->deadline; }

const void* Context::FindValue(const void* key) const {
  for (const Node* p = n_.get(); p; p = p->parent.get()) {
    if (p->key == key) return p->value.get();
  }
  return nullptr;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = context_internal::NewCancelNode(parent, Access::NodeOf(parent)->deadline);
  return {Access::Make(n), [n] { n->Cancel(true, ErrCanceled, Error()); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto n = context_internal::NewCancelNode(parent, Access::NodeOf(parent)->deadline);
  return {Access::Make(n), [n](Error cause) { n->Cancel(true, ErrCanceled, cause); }};
}

namespace {

// WithDeadline over any timer source: now is the source's current time and
// arm(d, f) arms a timer that runs f once d has passed.
template <class Arm>
std::pair<Context, CancelFunc> DeadlineContext(const Context& parent, Time deadline, Time now, Arm arm) {
  std::optional<Time> inherited = Access::NodeOf(parent)->deadline;
  if (inherited && inherited->Before(deadline)) return WithCancel(parent);  // the parent's comes first
  auto n = context_internal::NewCancelNode(parent, deadline);
  CancelFunc cancel = [n] { n->Cancel(true, ErrCanceled, Error()); };
  Duration left = deadline.Sub(now);
  if (left <= Duration(0)) {
    n->Cancel(true, ErrDeadlineExceeded, Error());
    return {Access::Make(n), std::move(cancel)};
  }
  MutexLock lock(n->mu);
  if (!n->err) {
    // The timer holds the context weakly: dropping the context (after its
    // cancel) frees it without waiting for the deadline.
    std::weak_ptr<CancelNode> weak = n;
    n->timer = arm(left, [weak] {
      if (auto live = weak.lock()) live->Cancel(true, ErrDeadlineExceeded, Error());
    });
  }
  return {Access::Make(n), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  return DeadlineContext(parent, deadline, Time::Now(), timer::AfterFunc);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, const Clock& clock) {
  return DeadlineContext(parent, deadline, clock.Now(),
                         [&clock](Duration d, TimerFunc f) { return clock.AfterFunc(d, std::move(f)); });
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  Time now = Time::Now();
  return DeadlineContext(parent, now.Add(timeout), now, timer::AfterFunc);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, const Clock& clock) {
  Time now = clock.Now();
  return DeadlineContext(parent, now.Add(timeout), now,
                         [&clock](Duration d, TimerFunc f) { return clock.AfterFunc(d, std::move(f)); });
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = Access::NodeOf(parent);
  return Access::Make(std::move(n));
}

Error Cause(const Context& ctx) {
  CancelNode* c = Access::NodeOf(ctx)->canceler;
  if (!c || !c->done.IsSet()) return Error();
  MutexLock lock(c->mu);
  return c->cause;
}

std::function<bool()> AfterFunc(const Context& ctx, Task f) {
  CancelNode* c = Access::NodeOf(ctx)->canceler;
  if (!c) {
    // Never ends: f never runs; the first stop reports that it kept f from
    // running.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    return [stopped] { return !stopped->exchange(true); };
  }
  uint64_t id;
  {
    MutexLock lock(c->mu);
    if (!c->err) {
      id = c->next_after_func++;
      c->after_funcs.emplace(id, std::move(f));
      return [weak = std::weak_ptr<CancelNode>(c->shared_from_this()), id] {
        auto n = weak.lock();
        if (!n) return false;
        MutexLock lock(n->mu);
        return n->after_funcs.erase(id) > 0;
      };
    }
  }
  Go(std::move(f));
  return [] { return false; };
}

}  // namespace vd::platform
