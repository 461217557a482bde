#include "platform/net/context_deadline.h"

#include "platform/sync/mutex.h"

namespace vd::platform::net {

struct ContextDeadline::State {
  Mutex mu;
  bool done GUARDED_BY(mu) = false;
  bool fired GUARDED_BY(mu) = false;
};

ContextDeadline::ContextDeadline(const Context& ctx, Conn& conn) : conn_(conn), st_(std::make_shared<State>()) {
  if (std::optional<Time> d = ctx.Deadline()) {
    had_deadline_ = true;
    err_ = conn.SetDeadline(*d);
    if (err_) return;
  }
  // The guard's mutex keeps a late wake-up from landing after the guard
  // has cleared the deadline.
  stop_ = AfterFunc(ctx, [st = st_, c = &conn] {
    MutexLock lock(st->mu);
    if (st->done) return;
    st->fired = true;
    (void)c->SetDeadline(Time::FromUnix(1));  // a failure leaves the call to its own deadline
  });
}

ContextDeadline::~ContextDeadline() {
  if (stop_) stop_();
  bool fired;
  {
    MutexLock lock(st_->mu);
    st_->done = true;
    fired = st_->fired;
  }
  if (had_deadline_ || fired) (void)conn_.SetDeadline(Time());  // nothing to do about a closed connection
}

}  // namespace vd::platform::net
