// Flushing the system's DNS cache on Linux: systemd-resolved's cache, through
// resolvectl, when the machine has it. Fixed argument list, no shell, the
// program looked up only in the system's own directories.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/dns/flush.h"
#include "net/dns/manager.h"
#include "platform/fmt/fmt.h"
#include "platform/log/log.h"
#include "util/coalescedop/coalescedop.h"

extern char** environ;

namespace vd::dns {

namespace {

constexpr const char* kCommand = "resolvectl flush-caches";

const char* FindResolvectl() {
  for (const char* p : {"/usr/bin/resolvectl", "/bin/resolvectl", "/usr/sbin/resolvectl"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

platform::Error Errno(const char* what, int err) { return platform::NewError(std::string(what) + ": " + std::strerror(err)); }

// Waits until pid has exited or timeout has passed: true when it exited (it
// is not reaped yet). Where pidfd_open is missing, polls every 10 ms.
bool WaitExit(pid_t pid, platform::Duration timeout) {
  const platform::Time deadline = platform::Time::Now().Add(timeout);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    const platform::Duration left = deadline.Sub(platform::Time::Now());
    if (pidfd < 0) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        return true;
      }
      if (left <= platform::Duration()) return false;
      const timespec ten_ms{0, 10'000'000};
      nanosleep(&ten_ms, nullptr);
      continue;
    }
    pollfd pfd{pidfd, POLLIN, 0};
    const int ms = left <= platform::Duration() ? 0 : static_cast<int>(left.Milliseconds()) + 1;
    const int n = poll(&pfd, 1, ms);
    if (n > 0 || (n == 0 && ms == 0) || (n < 0 && errno != EINTR)) {
      close(pidfd);
      return n > 0;
    }
  }
}

}  // namespace

platform::Error RunFlushTool(const char* path, platform::Duration timeout) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The calling thread may block signals (the process's signal waiter blocks
  // SIGINT and SIGTERM everywhere) and the process may ignore some; the
  // program must get neither, or it could not be stopped.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* const argv[] = {const_cast<char*>("resolvectl"), const_cast<char*>("flush-caches"), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path, &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errno("start", rc);
  const bool exited = WaitExit(pid, timeout);
  // A session of its own: the process group is the program and whatever it
  // started.
  if (!exited) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errno("wait", errno);
  }
  if (!exited) return platform::NewError(platform::Sprintf("no exit within %v; killed", timeout));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return platform::NewError("exit status " + std::to_string(WEXITSTATUS(status)));
  return platform::NewError("killed by signal " + std::to_string(WTERMSIG(status)));
}

namespace {

void doFlushDNS() {
  const char* path = FindResolvectl();
  if (path == nullptr) {
    platform::log::Printf("no resolvectl on this system; no DNS cache to flush");
    return;
  }
  const platform::Time start = platform::Time::Now();
  platform::Error err = RunFlushTool(path, kFlushTimeout);
  const platform::Duration took = platform::Time::Now().Sub(start).Round(platform::Millisecond);
  if (err) {
    platform::log::Printf("error running %s after %v: %v", kCommand, took, err);
  } else {
    platform::log::Printf("ran %s in %v", kCommand, took);
  }
}

}  // namespace

void Flush() {
  static coalescedop::CoalescedOp op(doFlushDNS);
  op.Do();
}

}  // namespace vd::dns
