// Tracker: starts background tasks for its owner, counts them and runs
// callbacks when they end. ScrubbedTaskDump: the stacks of the process's
// tasks for a debug request, with addresses scrubbed. ScrubHex: replaces the memory addresses in a stack
// dump by stable placeholders, so dumps can be shared without revealing the
// process's address layout.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "util/set/set.h"

namespace vd::tasks {

class Tracker {
 public:
  Tracker() : s_(std::make_shared<State>()) {}
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Counts f and runs it on a task of its own. When f ends, the count drops
  // and every registered callback starts on a task of its own (never on the
  // ended task, never under the tracker's lock), once per ended task.
  void Spawn(platform::Task f);
  // Registers f to run each time a tracked task ends; the returned function
  // unregisters it (calling it again does nothing).
  std::function<void()> AddDoneCallback(std::function<void()> f);
  // Tasks started and not yet ended.
  int64_t RunningTasks() const { return s_->running.load(); }

 private:
  // Shared with the tasks, so a task that ends after its tracker is gone
  // touches nothing freed.
  struct State {
    std::atomic<int64_t> running{0};
    platform::Mutex mu;
    set::HandleSet<std::function<void()>> on_done GUARDED_BY(mu);
  };
  std::shared_ptr<State> s_;
};

// Replaces, in place, every "0x" followed by hexadecimal digits: "0x0"
// stays; any other address becomes "v<n>%<address mod 8>" (n numbering the
// distinct address texts of this dump from 1) padded with underscores or cut
// to the span's length; a span whose digits do not read as a 64-bit number
// gets "?" and underscores. The text keeps its length.
void ScrubHex(std::string& dump);

// The most a task dump returns; a longer one is cut.
inline constexpr size_t kMaxTaskDump = 1 << 20;

// The stack traces of every task (the task pool's and timer's threads and
// every other registered thread, see platform/stackdump) when all is true,
// or of the calling task alone, cut at kMaxTaskDump bytes and scrubbed with
// ScrubHex. Threads that do not answer within a second are listed without
// frames. Meant for rare debug requests: it signals every thread.
std::string ScrubbedTaskDump(bool all);

// ScrubbedTaskDump's last step: cuts a captured dump at kMaxTaskDump bytes
// and scrubs it.
std::string ScrubCapturedDump(std::string captured);

}  // namespace vd::tasks
