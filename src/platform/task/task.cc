#include "platform/task/task.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/error/error.h"
#include "platform/log/log.h"
#include "platform/stackdump/stackdump.h"

namespace vd::platform {

namespace {

#if defined(__has_feature)
#define VD_HAS_FEATURE(x) __has_feature(x)
#else
#define VD_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || VD_HAS_FEATURE(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || VD_HAS_FEATURE(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#undef VD_HAS_FEATURE

// Sanitizers grow every frame (red zones, shadow bookkeeping). The deepest
// JSON document the parser accepts takes up to 110 KiB of stack to parse,
// decode and write in an optimised build, 180 KiB under ThreadSanitizer and
// 1.3 MiB under AddressSanitizer (clang, unoptimised); the JSON package's
// tests check that it fits in half of this in every build.
constexpr size_t kDefaultStackSize = kAddressSanitizer  ? size_t{4} << 20
                                     : kThreadSanitizer ? size_t{1} << 20
                                                        : size_t{256} << 10;

// Unmapped space below each stack, so that a frame running past the end
// faults instead of writing into a neighbouring mapping.
constexpr size_t kGuardSize = 64 * 1024;

// Stacks of joined threads kept for the next threads to start.
constexpr size_t kCachedStacks = 16;

// Starts of new threads (or wake-ups of idle ones) under way at once. Each
// task that waits without a thread on its way gets one called at once, up to
// this many: a new thread's first run can wait a whole scheduling period on a
// busy machine, so tasks started one after another (each new thread calling
// the next) would wait that long once for every task ahead of them.
constexpr size_t kMaxCalls = 16;

// The pool whose thread this is, so that Shutdown from a task is caught.
thread_local TaskPool* current_pool = nullptr;

std::chrono::steady_clock::time_point SteadyAfter(Duration d) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.Nanoseconds());
}

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundToPages(size_t n) { return (n + PageSize() - 1) / PageSize() * PageSize(); }

}  // namespace

size_t DefaultTaskStackSize() { return kDefaultStackSize; }

struct TaskPool::ThreadArg {
  TaskPool* pool;
  Stack stack;
};

TaskPool::TaskPool(Options options)
    : stack_size_(RoundToPages(std::max<size_t>(options.stack_size ? options.stack_size : kDefaultStackSize,
                                                PTHREAD_STACK_MIN))),
      idle_timeout_(options.idle_timeout),
      max_threads_(options.max_threads ? options.max_threads : kDefaultMaxThreads) {}

TaskPool::~TaskPool() {
  if (current_pool == this) return;
  Shutdown();
  MutexLock lock(mu_);
  for (const Stack& s : free_stacks_) UnmapStack(s);
  free_stacks_.clear();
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
  std::vector<Exited> exited;
  Start start;
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(fn));
    start = EnsureThreadLocked();
    exited = TakeExitedLocked();
  }
  StartThread(start);
  Reap(std::move(exited));
}

TaskPool::Start TaskPool::EnsureThreadLocked() {
  // Threads on their way to the queue: woken ones and new ones. When tasks
  // outnumber them, one more is called, unless kMaxCalls wake-ups or starts
  // are already under way; a called thread that takes a task calls the next
  // for whatever still waits. A thread that comes back from its task takes
  // the next one from the queue, so short tasks are still drained mostly by
  // the threads already running.
  const size_t on_the_way = waking_ + starting_;
  if (queue_.size() <= on_the_way) return {};
  if (waking_ + starting_ >= kMaxCalls) return {};
  if (idle_ > 0) {
    --idle_;
    ++waking_;
    work_cv_.Signal();
    return {};
  }
  if (threads_ >= max_threads_) {
    if (cap_warned_) return {};
    cap_warned_ = true;
    Start s;
    s.cap_reached = true;
    return s;
  }
  return StartThreadLocked();
}

TaskPool::Start TaskPool::StartThreadLocked() {
  ++threads_;
  ++starting_;
  ++threads_started_;
  Start s;
  s.start = true;
  if (!free_stacks_.empty()) {
    s.stack = free_stacks_.back();
    free_stacks_.pop_back();
  }
  return s;
}

// glibc would give a new thread any stack from its cache of exited threads'
// stacks up to four times the size asked for (the 8 MiB of a finished
// std::thread, say), so the pool maps its own stacks, of exactly its size.
TaskPool::Stack TaskPool::MapStack() const {
  const size_t size = kGuardSize + stack_size_;
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return Stack{};
  if (mprotect(map, kGuardSize, PROT_NONE) != 0) {
    munmap(map, size);
    return Stack{};
  }
  return Stack{map, size, static_cast<char*>(map) + kGuardSize};
}

void TaskPool::UnmapStack(const Stack& s) const { munmap(s.map, s.map_size); }

void TaskPool::StartThread(Start s) {
  if (s.cap_reached) {
    log::Printf("task pool: %d threads, the most it runs; further tasks wait for one to come back",
                max_threads_);
  }
  if (!s.start) return;
  if (s.stack.map == nullptr) s.stack = MapStack();
  if (s.stack.map == nullptr) {
    const int err = errno;
    StartFailed(s.stack, std::string("cannot map a thread stack: ") + std::strerror(err));
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, s.stack.base, stack_size_);
  auto* arg = new ThreadArg{this, s.stack};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &TaskPool::ThreadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    StartFailed(s.stack, std::string("cannot start a thread: ") + std::strerror(rc));
    return;
  }
  bool warned;
  {
    MutexLock lock(mu_);
    warned = start_warned_;
    start_warned_ = false;
  }
  if (warned) log::Printf("task pool: threads start again");
}

// The tasks stay queued: a thread back from its task takes them, and the
// next Go tries to start a thread again.
void TaskPool::StartFailed(const Stack& stack, const std::string& why) {
  bool warn;
  {
    MutexLock lock(mu_);
    --threads_;
    --starting_;
    --threads_started_;
    if (stack.map != nullptr) free_stacks_.push_back(stack);
    warn = !start_warned_;
    start_warned_ = true;
    exit_cv_.SignalAll();  // Shutdown may be waiting for threads_ to reach 0
  }
  if (warn) log::Printf("task pool: %s; %s", why, "tasks wait for a running thread");
}

std::vector<TaskPool::Exited> TaskPool::TakeExitedLocked() {
  std::vector<Exited> out;
  out.swap(exited_);
  return out;
}

void TaskPool::Reap(std::vector<Exited> exited) {
  if (exited.empty()) return;
  for (const Exited& e : exited) pthread_join(e.thread, nullptr);
  // Joined: nothing uses these stacks any more.
  MutexLock lock(mu_);
  for (const Exited& e : exited) {
    if (free_stacks_.size() < kCachedStacks) {
      free_stacks_.push_back(e.stack);
    } else {
      UnmapStack(e.stack);
    }
  }
}

void* TaskPool::ThreadMain(void* arg) {
  ThreadArg a = *static_cast<ThreadArg*>(arg);
  delete static_cast<ThreadArg*>(arg);
  current_pool = a.pool;
  pthread_setname_np(pthread_self(), "vd-task");
  {
    stackdump::ThreadRegistration registration("vd-task");  // pool threads appear in stack dumps
    a.pool->Work(a.stack);
  }
  return nullptr;
}

void TaskPool::Work(const Stack& stack) {
  MutexLock lock(mu_);
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      Start start = EnsureThreadLocked();
      mu_.Unlock();
      StartThread(start);
      task();
      task = nullptr;  // destroy captures outside the lock
      mu_.Lock();
      ++tasks_run_;
      continue;
    }
    if (stopping_) break;
    // An empty queue puts the thread to sleep at once: a yielding spin
    // here gave the processor away to every other runnable thread on a
    // busy machine, and a woken sleeper runs sooner than a yielder.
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
  cap_warned_ = false;
  exited_.push_back(Exited{pthread_self(), stack});
  exit_cv_.SignalAll();
}

void TaskPool::Shutdown() {
  if (current_pool == this) Fatal("TaskPool::Shutdown called from one of its own tasks");
  std::vector<Exited> exited;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    work_cv_.SignalAll();
    exit_cv_.Wait(mu_, [this]() REQUIRES(mu_) { return threads_ == 0; });
    stopping_ = false;
    exited = TakeExitedLocked();
  }
  Reap(std::move(exited));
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
