// Single-flight calls: concurrent requests for one key share one execution.
//
// Do: the first caller runs fn on its own thread; callers arriving while it
// runs wait and receive the same result. DoChanContext: fn runs on a task of
// its own under a context of its own; every caller receives its result on a
// one-slot channel, and the shared work is cancelled only once every caller
// has given up. Results are never kept beyond the call: once it has ended,
// the next caller starts a new execution.
//
// An exception escaping fn is a fault: under Do it reaches the caller that
// ran fn and every joiner (rethrown); when channel callers exist the process
// stops with the fault's text, since no caller could receive it.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/chan/event.h"
#include "platform/chan/select.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"

namespace vd::singleflight {

// What a DoChanContext caller receives.
template <class V>
struct Result {
  V Val{};
  platform::Error Err;
  bool Shared = false;  // more than one caller received this result
};

namespace internal {
// Test access to a Group's calls in flight (defined by tests).
template <class G>
struct GroupPeer;
// The fault's text, an empty line and a trace of the thread that caught it.
std::string FaultText(const std::exception_ptr& fault);
}  // namespace internal

// A Group must outlive its calls in flight. The zero Group is ready for use.
template <class K, class V, class Hash = std::hash<K>>
class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs fn() -> std::pair<V, Error> unless a call for key is in flight, in
  // which case waits for it. shared is true when more than one caller got
  // this result (for the caller that ran fn too).
  template <class Fn>
  std::tuple<V, platform::Error, bool> Do(const K& key, Fn&& fn) EXCLUDES(mu_) {
    std::shared_ptr<Call> c;
    bool joined = false;
    {
      platform::MutexLock lock(mu_);
      if (auto it = m_.find(key); it != m_.end()) {
        c = it->second;
        ++c->dups;
        joined = true;
      } else {
        c = std::make_shared<Call>();
        m_.emplace(key, c);
      }
    }
    if (joined) {
      c->done.Wait();
      if (c->fault) std::rethrow_exception(c->fault);
      return {c->val, c->err, true};
    }
    const bool shared = Run(key, c, std::forward<Fn>(fn));
    if (c->fault) std::rethrow_exception(c->fault);
    return {c->val, c->err, shared};
  }

  // Starts or joins the call for key; fn(const Context&) -> std::pair<V,
  // Error> runs on a task of its own under the call's own context, which is
  // cancelled once every caller's ctx has ended. Exactly one Result arrives
  // on the returned channel: the call's, or {V{}, ctx.Err(), false} when ctx
  // has ended by the time the caller stops waiting.
  platform::Chan<Result<V>> DoChanContext(const platform::Context& ctx, const K& key,
                                          std::function<std::pair<V, platform::Error>(const platform::Context&)> fn)
      EXCLUDES(mu_) {
    platform::Chan<Result<V>> q(1);
    std::shared_ptr<Call> c;
    platform::Context call_ctx;
    bool start = false;
    {
      platform::MutexLock lock(mu_);
      if (auto it = m_.find(key); it != m_.end()) {
        c = it->second;
        ++c->dups;
        c->ctx_waiters.fetch_add(1);
      } else {
        c = std::make_shared<Call>();
        c->ctx_waiters.store(1);
        // The call's own context comes from the background, not from the
        // caller's, so one caller giving up does not stop the work for the
        // others. Its cancel is set before the call becomes visible.
        auto [cc, cancel] = platform::WithCancel(platform::Background());
        call_ctx = cc;
        c->cancel = std::move(cancel);
        m_.emplace(key, c);
        start = true;
      }
      c->chans.push_back(q);
    }
    if (start) {
      platform::Go([this, key, c, call_ctx, fn = std::move(fn)]() mutable {
        Run(key, c, [&] { return fn(call_ctx); });
      });
    }
    platform::Chan<Result<V>> out(1);
    platform::Go([ctx, c, q, out] {
      std::optional<Result<V>> res;
      platform::Select(platform::OnRecv(q, [&](std::optional<Result<V>> r) { res = std::move(r); }),
                       platform::OnEvent(ctx.Done()));
      if (c->ctx_waiters.fetch_sub(1) == 1) {
        // The last interested caller: stop the work and wait for it to end.
        c->cancel();
        c->done.Wait();
      }
      // Without a result, ctx has ended.
      if (platform::Error err = ctx.Err()) res = Result<V>{V{}, err, false};
      out.Send(std::move(*res));
    });
    return out;
  }

 private:
  template <class G>
  friend struct internal::GroupPeer;

  struct Call {
    platform::Event done;  // raised when the call is over; the results are set before
    V val{};
    platform::Error err;
    std::exception_ptr fault;
    int dups = 0;                                  // under the group's mu_
    std::vector<platform::Chan<Result<V>>> chans;  // under the group's mu_
    platform::CancelFunc cancel;                   // set before fn starts
    std::atomic<int64_t> ctx_waiters{0};
  };

  // Runs fn for c, releases the Do waiters, frees the key and delivers to
  // the channel callers. Returns whether anyone joined.
  template <class Fn>
  bool Run(const K& key, const std::shared_ptr<Call>& c, Fn&& fn) EXCLUDES(mu_) {
    try {
      auto [v, err] = fn();
      c->val = std::move(v);
      c->err = std::move(err);
    } catch (...) {
      c->fault = std::current_exception();
    }
    bool shared;
    {
      platform::MutexLock lock(mu_);
      if (auto it = m_.find(key); it != m_.end() && it->second == c) m_.erase(it);
      shared = c->dups > 0;
      if (c->fault) {
        // No channel caller can receive a fault: stop with its text.
        if (!c->chans.empty()) platform::Fatal(internal::FaultText(c->fault));
      } else {
        for (const auto& ch : c->chans) ch.TrySend(Result<V>{c->val, c->err, shared});
      }
    }
    // Raised last, with the group no longer touched: a caller that has its
    // result may destroy the group at once.
    c->done.Set();
    return shared;
  }

  platform::Mutex mu_;
  std::unordered_map<K, std::shared_ptr<Call>, Hash> m_ GUARDED_BY(mu_);
};

}  // namespace vd::singleflight
