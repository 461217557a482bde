// ExecQueue: runs functions one at a time, in the order they were added, on
// a worker task that exists only while there is work. A queued function may
// add to its own queue; it then runs on the same worker after the ones
// before it. The default-constructed queue is ready for use. Destroying a
// queue shuts it down and waits for the function in progress.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "platform/chan/event.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"

namespace vd::execqueue {

// "execqueue shut down".
extern const platform::Error ErrShutdown;

class ExecQueue {
 public:
  ExecQueue() = default;
  ~ExecQueue();
  ExecQueue(const ExecQueue&) = delete;
  ExecQueue& operator=(const ExecQueue&) = delete;

  // Queues f; ignored once the queue is shut down. Never waits for the work.
  void Add(platform::Task f) EXCLUDES(mu_);
  // Waits until the queue is idle (work added meanwhile on the same worker
  // included); the caller's ctx error when ctx ends first, ErrShutdown for a
  // queue that is or gets shut down.
  platform::Error Wait(const platform::Context& ctx) EXCLUDES(mu_);
  // Closes the queue (queued work is dropped, the function in progress
  // finishes) without waiting.
  void Shutdown() EXCLUDES(mu_);
  // Closes the queue, then waits for the function in progress (or ctx).
  platform::Error ShutdownAndWait(const platform::Context& ctx) EXCLUDES(mu_);

 private:
  void InitLocked() REQUIRES(mu_);
  void Work(platform::Task first) EXCLUDES(mu_);
  // The signal of the running worker's end, made on demand.
  std::shared_ptr<platform::Event> DoneWaiterLocked() REQUIRES(mu_);

  platform::Mutex mu_;
  std::optional<platform::Context> ctx_ GUARDED_BY(mu_);  // the queue's lifetime
  platform::CancelFunc cancel_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool in_flight_ GUARDED_BY(mu_) = false;
  std::shared_ptr<platform::Event> done_waiter_ GUARDED_BY(mu_);
  std::deque<platform::Task> queue_ GUARDED_BY(mu_);
  // The thread running the queue's work, if any. A task may drop the last
  // reference to the queue's owner, so the queue is destroyed on its own
  // worker: the destructor then cannot wait for the worker, and tells it
  // through alive_ (which the worker holds) to touch the queue no more.
  std::atomic<std::thread::id> worker_{};
  const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace vd::execqueue
