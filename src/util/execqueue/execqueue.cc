#include "util/execqueue/execqueue.h"

#include "platform/chan/select.h"

namespace vd::execqueue {

const platform::Error ErrShutdown = platform::NewError("execqueue shut down");

ExecQueue::~ExecQueue() {
  if (worker_.load() == std::this_thread::get_id()) {
    Shutdown();  // the worker holds no lock while a task runs
    alive_->store(false);  // the worker stops after the task that ends here
    return;
  }
  (void)ShutdownAndWait(platform::Background());
}

void ExecQueue::InitLocked() {
  if (ctx_) return;
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  ctx_ = ctx;
  cancel_ = std::move(cancel);
}

std::shared_ptr<platform::Event> ExecQueue::DoneWaiterLocked() {
  if (in_flight_ && !done_waiter_) done_waiter_ = std::make_shared<platform::Event>();
  return done_waiter_;
}

void ExecQueue::Add(platform::Task f) {
  platform::MutexLock lock(mu_);
  if (closed_) return;
  InitLocked();
  if (in_flight_) {
    queue_.push_back(std::move(f));
    return;
  }
  in_flight_ = true;
  platform::Go([this, f = std::move(f)]() mutable { Work(std::move(f)); });
}

void ExecQueue::Work(platform::Task first) {
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  worker_.store(std::this_thread::get_id());
  platform::Task f = std::move(first);
  std::shared_ptr<platform::Event> waiter;
  std::deque<platform::Task> dropped;
  for (;;) {
    f();
    f = nullptr;  // its captures go now: they may hold the queue's owner
    if (!alive->load()) return;
    platform::MutexLock lock(mu_);
    if (queue_.empty() || closed_) {
      in_flight_ = false;
      dropped = std::move(queue_);  // work left behind by a shutdown is dropped
      queue_.clear();
      waiter = std::move(done_waiter_);
      worker_.store(std::thread::id());
      break;
    }
    f = std::move(queue_.front());
    queue_.pop_front();
  }
  // Raised after the lock is released: a waiter may destroy the queue at once.
  if (waiter) waiter->Set();
  dropped.clear();  // last: nothing of the queue is touched after
}

platform::Error ExecQueue::Wait(const platform::Context& ctx) {
  std::shared_ptr<platform::Event> waiter;
  platform::Context queue_ctx;
  {
    platform::MutexLock lock(mu_);
    InitLocked();
    if (closed_) return ErrShutdown;
    waiter = DoneWaiterLocked();
    queue_ctx = *ctx_;
  }
  if (!waiter) return platform::Error();
  platform::Error err;
  platform::Select(platform::OnEvent(ctx.Done(), [&] { err = ctx.Err(); }),
                   platform::OnEvent(queue_ctx.Done(), [&] { err = ErrShutdown; }),
                   platform::OnEvent(*waiter));
  return err;
}

void ExecQueue::Shutdown() {
  platform::MutexLock lock(mu_);
  closed_ = true;
  if (cancel_) cancel_();
}

platform::Error ExecQueue::ShutdownAndWait(const platform::Context& ctx) {
  std::shared_ptr<platform::Event> waiter;
  {
    platform::MutexLock lock(mu_);
    closed_ = true;
    if (cancel_) cancel_();
    waiter = DoneWaiterLocked();
  }
  if (!waiter) return platform::Error();
  platform::Error err;
  platform::Select(platform::OnEvent(ctx.Done(), [&] { err = ctx.Err(); }), platform::OnEvent(*waiter));
  return err;
}

}  // namespace vd::execqueue
