// Flushing the system's DNS cache on Linux: systemd-resolved's cache, through
// resolvectl, when the machine has it. Fixed argument list, no shell, the
// program looked up only in the system's own directories.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/dns/manager.h"
#include "platform/log/log.h"
#include "platform/time/time.h"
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

// Runs the program in a session of its own with no terminal, standard
// streams on /dev/null, and waits for it.
platform::Error Run(const char* path) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* const argv[] = {const_cast<char*>("resolvectl"), const_cast<char*>("flush-caches"), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path, &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return platform::NewError(std::string("start: ") + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return platform::NewError(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return platform::NewError("exit status " + std::to_string(WEXITSTATUS(status)));
  return platform::NewError("killed by signal " + std::to_string(WTERMSIG(status)));
}

void doFlushDNS() {
  const char* path = FindResolvectl();
  if (path == nullptr) {
    platform::log::Printf("no resolvectl on this system; no DNS cache to flush");
    return;
  }
  const platform::Time start = platform::Time::Now();
  platform::Error err = Run(path);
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
