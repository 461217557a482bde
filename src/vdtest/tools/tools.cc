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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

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
  // Nothing else of the test goes with it: a socket the child inherited
  // would count as its own (HoldersOfPort).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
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

// The inodes of the sockets on port in one of the kernel's socket tables
// (/proc/<pid>/net/tcp, udp, tcp6 or udp6); TCP sockets only while they
// listen.
void SocketsOnPort(const std::string& table, int port, bool listening_only, std::set<unsigned long>* inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column heads
  while (std::getline(in, line)) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when
    // retrnsmt uid timeout inode ...", the local address as hex IP:port.
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (listening_only && state != "0A") continue;  // TCP_LISTEN
    inodes->insert(inode);
  }
}

// pid and every process below it.
void WithDescendants(pid_t pid, std::vector<pid_t>* out) {
  out->push_back(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child;
    while (children >> child) WithDescendants(child, out);
  }
}

// The socket inodes that pid and its descendants have open.
std::set<unsigned long> SocketsOf(pid_t pid) {
  std::vector<pid_t> pids;
  WithDescendants(pid, &pids);
  std::set<unsigned long> inodes;
  for (pid_t p : pids) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (!link_ec && target.starts_with("socket:[")) inodes.insert(std::strtoul(target.c_str() + 8, nullptr, 10));
    }
  }
  return inodes;
}

// Ports that nothing held a moment ago, one for each use, all different:
// each is held while the next is chosen, over both protocols for kTCPAndUDP.
std::vector<int> PickPorts(const std::vector<PortUse>& uses) {
  std::vector<int> held, ports;
  auto bound = [&](int type, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) Fatal("socket failed");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      close(fd);
      return 0;
    }
    held.push_back(fd);
    return static_cast<int>(ntohs(sa.sin_port));
  };
  for (PortUse use : uses) {
    int port = 0;
    while (port == 0) {
      port = bound(use == PortUse::kUDP ? SOCK_DGRAM : SOCK_STREAM, 0);
      if (port == 0) Fatal("bind of port 0 failed");
      // The same number free over UDP too; else another number.
      if (use == PortUse::kTCPAndUDP && bound(SOCK_DGRAM, port) == 0) port = 0;
    }
    ports.push_back(port);
  }
  for (int fd : held) close(fd);
  return ports;
}

}  // namespace

PortHolders HoldersOfPort(pid_t pid, int port, PortUse use) {
  PortHolders h;
  if (use == PortUse::kNone) return h;
  // The tables first, then the program's descriptors: a socket it had when
  // the tables were read is still among them (one it opens in between
  // does not matter).
  std::set<unsigned long> on_port;
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  if (use != PortUse::kUDP) {
    for (const char* t : {"tcp", "tcp6"}) SocketsOnPort(net + t, port, true, &on_port);
  }
  if (use != PortUse::kTCP) {
    for (const char* t : {"udp", "udp6"}) SocketsOnPort(net + t, port, false, &on_port);
  }
  const std::set<unsigned long> own = SocketsOf(pid);
  for (unsigned long inode : on_port) (own.contains(inode) ? h.tool : h.other) = true;
  return h;
}

ToolServer StartToolServer(const std::vector<PortUse>& uses,
                           const std::function<std::vector<std::string>(const std::vector<int>& ports)>& argv_for) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    ToolServer ts;
    ts.ports = PickPorts(uses);
    ts.port = ts.ports.empty() ? 0 : ts.ports[0];
    ts.tool = std::make_unique<BackgroundTool>(argv_for(ts.ports));
    if (ts.tool->pid() <= 0) return {};
    // Until every port is the program's alone, another process holds one,
    // or the program exits: its exit is waited for on its pidfd, and the
    // ports are looked at between the waits.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, ts.tool->pid(), 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false, taken = false;
    for (int wait_ms = 1; std::chrono::steady_clock::now() < deadline;
         wait_ms = std::min(2 * wait_ms, 50)) {
      up = true;
      for (size_t i = 0; i < uses.size(); ++i) {
        if (uses[i] == PortUse::kNone) continue;
        // Each protocol on its own: a DNS server's UDP socket alone is not up.
        for (PortUse proto : {PortUse::kTCP, PortUse::kUDP}) {
          if (uses[i] != PortUse::kTCPAndUDP && uses[i] != proto) continue;
          const PortHolders h = HoldersOfPort(ts.tool->pid(), ts.ports[i], proto);
          taken = taken || h.other;
          up = up && h.tool && !h.other;
        }
      }
      if (up || taken) break;
      pollfd pfd{pidfd, POLLIN, 0};
      if (poll(&pfd, pidfd >= 0 ? 1 : 0, wait_ms) > 0) break;  // it exited
      if (pidfd < 0 && !ts.tool->Running()) break;
    }
    if (pidfd >= 0) close(pidfd);
    if (up) return ts;
  }
  return {};
}

ToolServer StartToolServer(const std::function<std::vector<std::string>(int port)>& argv_for) {
  return StartToolServer({PortUse::kTCP}, [&](const std::vector<int>& ports) { return argv_for(ports[0]); });
}

}  // namespace vd::vdtest
