#include "vdtest/tools/tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/error/error.h"

extern char** environ;

namespace vd::vdtest {

using platform::Fatal;

namespace {

// Starts argv with stdin from a pipe (write end returned in *stdin_fd) or a
// file, and stdout/stderr to files.
pid_t Spawn(const std::vector<std::string>& argv, int* stdin_fd, const std::string& out, const std::string& err) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) Fatal("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    return -1;
  }
  *stdin_fd = in[1];
  return pid;
}

}  // namespace

std::string FindTool(const std::string& name) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string candidate = p.substr(i, j - i) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    i = j + 1;
  }
  return {};
}

ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input, platform::Duration timeout) {
  TempDir dir("vd-tool");
  ToolResult res;
  int in_fd = -1;
  pid_t pid = Spawn(argv, &in_fd, dir.Path("out"), dir.Path("err"));
  if (pid < 0) return res;
  if (!input.empty()) {
    ssize_t w = write(in_fd, input.data(), input.size());
    (void)w;
  }
  close(in_fd);
  // Wait for the child's exit on its pidfd, bounded by the time-out.
  int status = 0;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    int ms = static_cast<int>(timeout.Milliseconds());
    if (poll(&pfd, 1, ms) == 0) kill(pid, SIGKILL);
    close(pidfd);
  }
  waitpid(pid, &status, 0);
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  res.out = dir.ReadFile("out");
  res.err = dir.ReadFile("err");
  return res;
}

BackgroundTool::BackgroundTool(const std::vector<std::string>& argv) : dir_("vd-tool") {
  pid_ = Spawn(argv, &stdin_fd_, dir_.Path("out"), dir_.Path("out.err"));
}

BackgroundTool::~BackgroundTool() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

std::string BackgroundTool::Output() const { return dir_.ReadFile("out") + dir_.ReadFile("out.err"); }

bool BackgroundTool::Running() {
  if (pid_ <= 0) return false;
  int status;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

void BackgroundTool::Input(const std::string& text) {
  if (stdin_fd_ < 0) return;
  ssize_t w = write(stdin_fd_, text.data(), text.size());
  (void)w;
}

void BackgroundTool::CloseInput() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fatal("bind failed");
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

namespace {

// A "Name:   123 kB" line of the process's status, in KiB.
long StatusKiB(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return 0;
}

}  // namespace

long ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS"); }

long PeakResidentKiB(pid_t pid) { return StatusKiB(pid, "VmHWM"); }

bool ResetPeakResident(pid_t pid) {
  std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
  refs << "5";  // the kernel's code for "reset the peak resident size"
  refs.flush();
  return refs.good();
}

double CPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The fields after the command (which may hold spaces and parentheses):
  // utime and stime are the 12th and 13th from there, in clock ticks.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream rest(stat.substr(end + 1));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::atoll(field.c_str());
    if (i == 13) stime = std::atoll(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

ToolServer StartToolServer(const std::function<std::vector<std::string>(int port)>& argv_for) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    ToolServer ts;
    ts.port = FreePort();
    ts.tool = std::make_unique<BackgroundTool>(argv_for(ts.port));
    // Wait for the port to accept, or for the program to give up; the
    // child's exit is waited for on its pidfd between probes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(ts.port)) {
        up = true;
        break;
      }
      if (!ts.tool->Running()) break;
      std::this_thread::yield();
    }
    if (up) return ts;
  }
  return {};
}

}  // namespace vd::vdtest
