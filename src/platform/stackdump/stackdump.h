// Stack dumps of the process's threads, for debug requests.
//
// Threads that should appear in a dump register themselves: the task pool's
// and the timer's threads do, and any other long-lived thread may hold a
// ThreadRegistration for its lifetime. DumpThreads takes a backtrace of each
// registered thread by sending it a signal (SIGRTMIN + 4, reserved for this)
// whose handler writes the return addresses into a slot allocated at
// registration; the caller waits for the answers up to a time-out and
// symbolises the frames afterwards, outside any handler. A thread that does
// not answer in time (it blocks the signal, or is stuck in the kernel with
// signals held) is listed without frames.
//
// A blocking system call interrupted by the signal may return EINTR (poll,
// nanosleep ...): callers of such calls already retry, as any signal can
// interrupt them.
//
// All functions are thread-safe. One dump runs at a time; a second caller
// waits for the first. Threads register and leave during a dump, except that
// a thread the dump has signalled leaves only once the dump is done with it.
#pragma once

#include <string>
#include <string_view>

#include "platform/time/time.h"

namespace vd::platform::stackdump {

// Registers the calling thread under name (cut to 31 bytes) until the object
// is destroyed; must be destroyed on the same thread. Registering a thread
// that is already registered does nothing (the outer registration counts).
class ThreadRegistration {
 public:
  explicit ThreadRegistration(std::string_view name);
  ~ThreadRegistration();
  ThreadRegistration(const ThreadRegistration&) = delete;
  ThreadRegistration& operator=(const ThreadRegistration&) = delete;

 private:
  bool owner_;
};

// The stack of the calling thread, as text: a header line
// `thread <tid> "<name>" (current):` and one line per frame,
// `  #<n> 0x<address> <symbol>`.
std::string DumpCurrentThread();

// The calling thread's stack followed by those of every registered thread,
// in the same form, separated by blank lines. A thread that did not answer
// within timeout gets the line `  (no answer)` in place of frames.
std::string DumpThreads(Duration timeout = Second);

// Threads registered now (the caller's own registration included).
size_t RegisteredThreads();

}  // namespace vd::platform::stackdump
