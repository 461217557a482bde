#include "platform/task/task.h"

#include <chrono>
#include <cstring>

#include <sched.h>
#include <string>

#include "platform/error/error.h"
#include "platform/stackdump/stackdump.h"

namespace vd::platform {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Sanitizers grow every frame (red zones, shadow bookkeeping).
constexpr size_t kDefaultStackSize = (kSanitized ? 4 : 1) * 256 * 1024;

// The pool whose thread this is, so that Shutdown from a task is caught.
thread_local TaskPool* current_pool = nullptr;

std::chrono::steady_clock::time_point SteadyAfter(Duration d) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.Nanoseconds());
}

}  // namespace

TaskPool::TaskPool(Options options)
    : stack_size_(options.stack_size ? options.stack_size : kDefaultStackSize),
      idle_timeout_(options.idle_timeout) {}

TaskPool::~TaskPool() {
  if (current_pool == this) return;
  Shutdown();
}

TaskPool& TaskPool::Default() {
  // Made on first use and shut down (drained and joined) when the process
  // exits. The object itself is never freed, so a Go made later in exit
  // still finds valid memory (it starts a thread again).
  static TaskPool* pool = new TaskPool;
  static struct Stopper {
    ~Stopper() {
      if (current_pool != pool) pool->Shutdown();
    }
  } stopper;
  return *pool;
}

void TaskPool::Go(Task fn) {
  std::vector<pthread_t> exited;
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(fn));
    EnsureThreadLocked();
    exited = TakeExitedLocked();
  }
  for (pthread_t t : exited) pthread_join(t, nullptr);
}

void TaskPool::EnsureThreadLocked() {
  // Threads on their way to the queue: spinning ones, woken ones and new
  // ones. When tasks outnumber them, one more is called, unless a wake-up or
  // a start is already under way: that thread calls the next when it takes
  // a task. So a burst of short tasks is drained mostly by the threads
  // already running, while tasks behind blocked ones still each get a
  // thread, one wake-up or start at a time.
  if (queue_.size() <= spinning_ + waking_ + starting_ || waking_ + starting_ > 0) return;
  if (idle_ > 0) {
    --idle_;
    ++waking_;
    work_cv_.Signal();
  } else {
    StartThreadLocked();
  }
}

void TaskPool::StartThreadLocked() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size_);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &TaskPool::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) Fatal(std::string("task pool: cannot start a thread: ") + std::strerror(rc));
  ++threads_;
  ++starting_;
  ++threads_started_;
}

std::vector<pthread_t> TaskPool::TakeExitedLocked() {
  std::vector<pthread_t> out;
  out.swap(exited_);
  return out;
}

void* TaskPool::ThreadMain(void* pool) {
  auto* self = static_cast<TaskPool*>(pool);
  current_pool = self;
  pthread_setname_np(pthread_self(), "vd-task");
  stackdump::ThreadRegistration registration("vd-task");  // pool threads appear in stack dumps
  self->Work();
  return nullptr;
}

void TaskPool::Work() {
  MutexLock lock(mu_);
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      EnsureThreadLocked();
      mu_.Unlock();
      task();
      task = nullptr;  // destroy captures outside the lock
      mu_.Lock();
      ++tasks_run_;
      continue;
    }
    if (stopping_) break;
    if (Spin()) continue;
    ++idle_;
    auto deadline = SteadyAfter(idle_timeout_);
    bool timed_out = false;
    while (waking_ == 0 && !stopping_ && !timed_out) timed_out = !work_cv_.WaitUntil(mu_, deadline);
    if (waking_ > 0) {
      --waking_;  // called (the caller took it off idle_)
      continue;
    }
    --idle_;  // stopping, or idle for too long
    break;
  }
  --threads_;
  exited_.push_back(pthread_self());
  exit_cv_.SignalAll();
}

bool TaskPool::Spin() {
  // A short spin (yielding) before sleeping: under a stream of short tasks
  // the thread finds the next one without a wake-up through the kernel.
  constexpr int kSpins = 32;
  ++spinning_;
  bool found = false;
  for (int i = 0; i < kSpins && !found && !stopping_; ++i) {
    mu_.Unlock();
    sched_yield();
    mu_.Lock();
    found = !queue_.empty();
  }
  --spinning_;
  return found;
}

void TaskPool::Shutdown() {
  if (current_pool == this) Fatal("TaskPool::Shutdown called from one of its own tasks");
  std::vector<pthread_t> exited;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    work_cv_.SignalAll();
    exit_cv_.Wait(mu_, [this]() REQUIRES(mu_) { return threads_ == 0; });
    stopping_ = false;
    exited = TakeExitedLocked();
  }
  for (pthread_t t : exited) pthread_join(t, nullptr);
}

TaskPool::Stats TaskPool::GetStats() {
  MutexLock lock(mu_);
  return Stats{threads_, idle_, threads_started_, tasks_run_};
}

WaitGroup::~WaitGroup() {
  MutexLock lock(mu_);
  if (count_ != 0) Fatal("WaitGroup destroyed while work is outstanding");
}

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
  if (count_ < 0) Fatal("WaitGroup count below zero");
  // Signal under the lock: a waiter may destroy the group once it sees zero.
  if (count_ == 0) cv_.SignalAll();
}

void WaitGroup::Go(Task fn) {
  Add(1);
  platform::Go([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    Done();
  });
}

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  MutexLock lock(mu_);
  return cv_.WaitUntil(mu_, SteadyAfter(timeout), [this]() REQUIRES(mu_) { return count_ == 0; });
}

}  // namespace vd::platform
