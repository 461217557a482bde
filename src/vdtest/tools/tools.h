// Real programs as black-box peers of a test (openssl, curl, python3 ...):
// find one, run one to its end, or keep one running in the background
// (python.h runs cross-check scripts).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/time/time.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::vdtest {

// The path of a program on PATH, or empty (tests skip when a tool is missing).
std::string FindTool(const std::string& name);

struct ToolResult {
  int exit_code = -1;
  std::string out, err;
};
// Runs a program to its end with the given standard input (killed after
// timeout); output captured.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input = "",
                   platform::Duration timeout = 60 * platform::Second);

// A program running in the background, killed and reaped on destruction.
// Output goes to files that Output() reads.
class BackgroundTool {
 public:
  explicit BackgroundTool(const std::vector<std::string>& argv);
  ~BackgroundTool();
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;
  // Standard output and error so far.
  std::string Output() const;
  bool Running();
  pid_t pid() const { return pid_; }
  // Writes to the program's standard input.
  void Input(const std::string& text);
  void CloseInput();

 private:
  TempDir dir_;  // the output files
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// A TCP port that was free a moment ago on 127.0.0.1, for tools that cannot
// listen on port 0 and report it.
int FreePort();

// The resident memory of a process, in KiB (0 when it cannot be read).
long ResidentKiB(pid_t pid);
// The most resident memory the process has had since it started, or since
// ResetPeakResident, in KiB (0 when it cannot be read).
long PeakResidentKiB(pid_t pid);
// Starts the peak afresh from the resident memory now; false when the
// kernel refuses.
bool ResetPeakResident(pid_t pid);
// The processor time (user and system) a process has used so far, in
// seconds (0 when it cannot be read).
double CPUSeconds(pid_t pid);

// A server program listening on 127.0.0.1.
struct ToolServer {
  std::unique_ptr<BackgroundTool> tool;
  int port = 0;
};
// Starts the program that argv_for(port) describes on a free port and waits
// until the port accepts connections. When the program exits first (another
// process took the port meanwhile), tries again on another port. A null
// tool means it never came up.
ToolServer StartToolServer(const std::function<std::vector<std::string>(int port)>& argv_for);

}  // namespace vd::vdtest
