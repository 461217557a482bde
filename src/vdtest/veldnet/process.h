// Process: a program a test starts, with its standard output and error
// collected as they come.
//
//   auto p = vdtest::Process::Start({"/path/prog", "-port", "0"});
//   ASSERT_TRUE(p.ok()) << p.error().Message();
//   std::optional<std::string> port = (*p)->WaitForOutput(std::regex("port=([0-9]+)"));
//   (*p)->Signal(SIGTERM);
//   EXPECT_EQ((*p)->Wait(), 0);
//
// A process still running when the object goes is killed (SIGKILL) and
// reaped, so a failing test leaves nothing behind. Thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"

namespace vd::vdtest {

class Process {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // Extra environment entries ("NAME=value"), over this process's own.
    std::vector<std::string> env;
    // Whether WriteInput feeds the standard input (else it is empty).
    bool with_input = false;
  };
  static platform::Result<std::unique_ptr<Process>> Start(Options opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the end: the exit status, or 128 + the signal that ended it;
  // -1 when it has not ended within timeout (it is then left running). After
  // an end, Out and Err hold everything the process wrote.
  int Wait(platform::Duration timeout = 30 * platform::Second);
  bool Exited();

  // Writes text to the standard input (with_input).
  platform::Error WriteInput(std::string_view text);

  std::string Out();
  std::string Err();
  // Waits until the standard output (or error) matches re and returns the
  // first group (the whole match when re has none); nullopt on time-out or
  // when the stream ended without a match.
  std::optional<std::string> WaitForOutput(const std::regex& re, platform::Duration timeout = 30 * platform::Second);
  std::optional<std::string> WaitForError(const std::regex& re, platform::Duration timeout = 30 * platform::Second);

 private:
  struct Stream;
  Process() = default;
  std::optional<std::string> WaitFor(Stream& s, const std::regex& re, platform::Duration timeout);
  bool ReapLocked(int flags) REQUIRES(mu_);

  pid_t pid_ = 0;
  int input_ = -1;
  std::unique_ptr<Stream> out_, err_;
  platform::Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  int status_ GUARDED_BY(mu_) = 0;
};

}  // namespace vd::vdtest
