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

// What a server program does with a port it is given on the command line.
enum class PortUse {
  kTCP,        // listens on it over TCP
  kUDP,        // receives on it over UDP
  kTCPAndUDP,  // both (a DNS server)
  kNone,       // nothing: a number it is told (where it connects, say), not waited for
};

// Who holds a port in the network namespace of process pid: its sockets
// that listen on the port over TCP, or are bound to it over UDP, as
// use asks (kNone: neither is looked at).
struct PortHolders {
  bool tool = false;   // some socket is pid's own, or one of its descendants'
  bool other = false;  // some socket is another process's
};
PortHolders HoldersOfPort(pid_t pid, int port, PortUse use);

// A server program listening on 127.0.0.1.
struct ToolServer {
  std::unique_ptr<BackgroundTool> tool;
  int port = 0;            // ports[0]
  std::vector<int> ports;  // one for each use asked for, in that order
};
// Starts the program that argv_for(ports) describes on ports that were free
// a moment before (one for each of uses, all different). The program is up
// once every port it serves is held by sockets of its own, and by no other
// process's: a port that anything else holds (taken meanwhile, or shared
// through SO_REUSEPORT) is never mistaken for the program's, and nothing
// connects to a port to find out. When another process holds one of the
// ports, or the program exits first (its bind failed), it is killed and
// started again on new numbers, a few times. A null tool means it never
// came up; the program is given 30 s each time.
ToolServer StartToolServer(const std::vector<PortUse>& uses,
                           const std::function<std::vector<std::string>(const std::vector<int>& ports)>& argv_for);
// The same for a program that listens on one TCP port.
ToolServer StartToolServer(const std::function<std::vector<std::string>(int port)>& argv_for);

}  // namespace vd::vdtest
