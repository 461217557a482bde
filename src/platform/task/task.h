// Tasks: short jobs run on the process's elastic pool of threads.
//
// Go(fn) runs fn on a pool thread. Tasks are threads, so a task may block
// (on a lock, a channel, a socket): a blocked task holds its thread, and the
// pool grows while tasks wait without one, so a queued task never waits for
// another task to finish (only, in a burst, for the threads started one at a
// time before it), up to a cap on the number of threads (Options): beyond
// it, and when the system refuses a new thread, tasks wait in the queue for
// a thread to come back, and the pool logs a warning. Threads are reused; a
// thread idle for a while exits. Each
// thread has a bounded stack (256 KiB; more under sanitizers, whose frames
// are larger).
//
// Whoever starts a task waits for it (a WaitGroup, or its own signal) before
// the data the task uses goes away: no task outlives its owner. An exception
// escaping a task ends the process (std::terminate), as an uncaught one would
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <pthread.h>

#include "platform/sync/mutex.h"
#include "platform/time/time.h"

namespace vd::platform {

using Task = std::move_only_function<void()>;

// The stack of a pool thread unless the pool's Options say otherwise:
// 256 KiB, more under sanitizers, whose frames are larger (1 MiB under
// ThreadSanitizer, 4 MiB under AddressSanitizer).
size_t DefaultTaskStackSize();

// An elastic pool of threads. All methods are thread-safe.
class TaskPool {
 public:
  struct Options {
    size_t stack_size = 0;              // 0: DefaultTaskStackSize()
    Duration idle_timeout = 10 * Second;  // an idle thread exits after this
    size_t max_threads = 0;               // 0: kDefaultMaxThreads
  };
  // The cap on threads alive at once unless the Options say otherwise.
  static constexpr size_t kDefaultMaxThreads = 4096;
  TaskPool() : TaskPool(Options()) {}
  explicit TaskPool(Options options);
  // Shuts down (see Shutdown). When the destructor runs on one of the pool's
  // own threads (exit() called from a task) it cannot wait and returns.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs fn once on a pool thread, soon: on a thread back from a task, an
  // idle one, or a new one.
  void Go(Task fn) EXCLUDES(mu_);

  // Waits for every queued and running task, including tasks that they start
  // meanwhile, then stops the threads (a sentinel) and joins them. The pool
  // stays usable: a later Go starts new threads. Must not be called from one
  // of this pool's tasks (it would wait for itself): that stops the process.
  void Shutdown() EXCLUDES(mu_);

  struct Stats {
    size_t threads = 0;           // threads alive
    size_t idle = 0;              // threads waiting for work
    uint64_t threads_started = 0;  // threads started since the pool was made
    uint64_t tasks_run = 0;        // tasks finished
  };
  Stats GetStats() EXCLUDES(mu_);

  // The process's pool, behind Go. It shuts down (drains and joins) at
  // process exit, so a task that never ends keeps the process from exiting.
  static TaskPool& Default();

 private:
  // A thread's stack: the mapping, guard region included, and where the
  // usable part starts.
  struct Stack {
    void* map = nullptr;
    size_t map_size = 0;
    void* base = nullptr;
  };
  // A thread that left Work, to be joined; its stack is free after the join.
  struct Exited {
    pthread_t thread;
    Stack stack;
  };
  // A thread to start once the lock is released (see EnsureThreadLocked).
  struct Start {
    bool start = false;
    bool cap_reached = false;  // no thread started: the pool is at its cap
    Stack stack;  // a cached one, or none yet (map == nullptr)
  };
  struct ThreadArg;

  static void* ThreadMain(void* arg);
  void Work(const Stack& stack) EXCLUDES(mu_);
  [[nodiscard]] Start EnsureThreadLocked() REQUIRES(mu_);
  [[nodiscard]] Start StartThreadLocked() REQUIRES(mu_);
  void StartThread(Start s) EXCLUDES(mu_);
  // Undoes StartThreadLocked for a thread that could not start.
  void StartFailed(const Stack& stack, const std::string& why) EXCLUDES(mu_);
  std::vector<Exited> TakeExitedLocked() REQUIRES(mu_);
  // Joins the threads and keeps or unmaps their stacks.
  void Reap(std::vector<Exited> exited) EXCLUDES(mu_);
  // A new stack; map is nullptr when the system has no room for one.
  Stack MapStack() const;
  void UnmapStack(const Stack& s) const;

  const size_t stack_size_;  // a whole number of pages
  const Duration idle_timeout_;
  const size_t max_threads_;

  Mutex mu_;
  CondVar work_cv_;  // a task was queued, or the pool is stopping
  CondVar exit_cv_;  // a thread exited
  // Queued tasks, and the threads on their way to them (see
  // EnsureThreadLocked).
  std::deque<Task> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;      // sleeping, not called
  size_t waking_ GUARDED_BY(mu_) = 0;    // called from sleep, not yet back at the queue
  size_t starting_ GUARDED_BY(mu_) = 0;  // started, not yet at the queue
  size_t threads_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Warned that the cap was reached, or that a thread could not start: said
  // again only after the pool has been below the cap, or started a thread.
  bool cap_warned_ GUARDED_BY(mu_) = false;
  bool start_warned_ GUARDED_BY(mu_) = false;
  // Threads that have left Work and wait to be joined.
  std::vector<Exited> exited_ GUARDED_BY(mu_);
  // Stacks of joined threads, for the next threads to start.
  std::vector<Stack> free_stacks_ GUARDED_BY(mu_);
  uint64_t threads_started_ GUARDED_BY(mu_) = 0;
  uint64_t tasks_run_ GUARDED_BY(mu_) = 0;
};

// Runs fn on the process's task pool.
inline void Go(Task fn) { TaskPool::Default().Go(std::move(fn)); }

// Counts outstanding work; Wait blocks until the count is zero. Thread-safe.
// The count must be zero when the WaitGroup is destroyed, and must never go
// below zero (both stop the process).
class WaitGroup {
 public:
  WaitGroup() = default;
  ~WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n = 1) EXCLUDES(mu_);
  void Done() EXCLUDES(mu_) { Add(-1); }
  // Add(1), then runs fn on the task pool and calls Done when it returns.
  void Go(Task fn);
  void Wait() EXCLUDES(mu_);
  // Waits at most timeout (real time); true when the count reached zero.
  bool WaitFor(Duration timeout) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace vd::platform
