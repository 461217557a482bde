// The core thread: the one thread of the process that calls into the
// protocol engine. Work reaches it as jobs; between jobs it runs the engine's
// timers, and before it sleeps for the next job it busy-polls for one for a
// few microseconds (kJobSpin). Internal to the stack (netstack.cc, conn.cc).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sync/mutex.h"

namespace vd::platform::netstack {

class StackState;

class Core {
 public:
  using Job = std::function<void()>;

  // The process's core; its thread starts with the first call and lives as
  // long as the process.
  static Core& Get();

  // Queues fn for the core thread.
  void Post(Job fn);
  // Runs fn on the core thread and waits for it: at once when called there.
  void Run(const Job& fn);
  bool OnCoreThread() const { return std::this_thread::get_id() == id_.load(std::memory_order_relaxed); }

  // Core thread only: s sends what it queued once the current job is done.
  void MarkOutput(std::shared_ptr<StackState> s);

  // The engine's microsecond clock (it times every segment sent and every
  // acknowledgement) is read once per job on the core thread and the same
  // value serves the rest of the job, as the packets of one batch arrive and
  // leave together. A job that handles many packets one by one calls this
  // every few of them so that its times stay within microseconds. Off the
  // core thread every call reads the clock.
  static void ClockMoved();

 private:
  // How late the engine's timers may run while jobs keep coming.
  static constexpr std::chrono::milliseconds kTimersLate{5};
  // How long the core thread busy-polls for a job before it sleeps.
  static constexpr std::chrono::microseconds kJobSpin{25};

  Core();
  void Loop();
  bool JobsPending() EXCLUDES(mu_);
  void FlushOutputs();

  Mutex mu_;
  CondVar cv_;
  std::vector<Job> jobs_ GUARDED_BY(mu_);
  // Whether jobs_ holds any: what the core thread's busy-poll watches
  // (written under mu_).
  std::atomic<bool> has_jobs_{false};
  std::atomic<std::thread::id> id_;
  // Core thread only.
  std::vector<std::shared_ptr<StackState>> dirty_;
};

}  // namespace vd::platform::netstack
