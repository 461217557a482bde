// Two network namespaces joined by a veth pair, and child processes run
// inside them, for the WireGuard interop test and the tunnel benchmark.
// Names carry the process id so parallel runs do not collide; everything is
// removed on destruction, whatever happened.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fmt/fmt.h"

extern char** environ;

namespace vd::wgtest {

inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The output of a shell command (empty on failure).
inline std::string ShOut(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A process started with a pipe on its standard output; SIGTERM and a wait
// on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  // The next line of output within timeout_ms, or "" (also when it ended).
  std::string ReadLine(int timeout_ms) {
    std::string line;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return "";
      char c;
      if (read(out_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Namespaces a and b, with a veth pair a 10.77.0.1/24 <-> b 10.77.0.2/24.
class NamespacePair {
 public:
  NamespacePair() {
    const int pid = getpid();
    a = platform::Sprintf("vdwga%d", pid);
    b = platform::Sprintf("vdwgb%d", pid);
    const std::string va = platform::Sprintf("vwa%d", pid), vb = platform::Sprintf("vwb%d", pid);
    ok_ = Sh("ip netns add " + a) == 0 && Sh("ip netns add " + b) == 0 &&
          Sh("ip link add " + va + " netns " + a + " type veth peer name " + vb + " netns " + b) == 0 &&
          Sh("ip -n " + a + " addr add 10.77.0.1/24 dev " + va) == 0 &&
          Sh("ip -n " + b + " addr add 10.77.0.2/24 dev " + vb) == 0 &&
          Sh("ip -n " + a + " link set " + va + " up") == 0 && Sh("ip -n " + b + " link set " + vb + " up") == 0 &&
          Sh("ip -n " + a + " link set lo up") == 0 && Sh("ip -n " + b + " link set lo up") == 0;
  }
  ~NamespacePair() {
    (void)Sh("ip netns del " + a + " 2>/dev/null");
    (void)Sh("ip netns del " + b + " 2>/dev/null");
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  bool ok() const { return ok_; }
  // A command line run inside namespace ns.
  static std::string In(const std::string& ns, const std::string& cmd) { return "ip netns exec " + ns + " " + cmd; }

  std::string a, b;

 private:
  bool ok_ = false;
};

}  // namespace vd::wgtest
