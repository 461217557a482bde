#include "platform/exec/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"

extern char** environ;

namespace vd::platform::exec {

namespace {

Error StartError(const std::string& path, int err) { return NewError(Sprintf("exec: %s: %s", path, ErrnoText(err))); }

// A descriptor closed once, by its owner.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() { Reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// What the context's killer and the waiter share. The child is killed only
// while it is not yet reaped: until then its process ID, and so its
// process group's, cannot belong to anyone else.
struct Child {
  Mutex mu;
  pid_t pid = 0;
  bool reaped GUARDED_BY(mu) = false;
  bool killed GUARDED_BY(mu) = false;
};

// Posix spawn's file actions and attributes, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Error Output::StatusError() const {
  if (Success()) return Error();
  if (Exited) return NewError(Sprintf("exit status %d", ExitCode));
  std::string name = strsignal(Signal);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return NewError("signal: " + name);
}

Result<std::string> LookSystemPath(std::string_view name) {
  if (!name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..") {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
      std::string path = std::string(dir) + std::string(name);
      if (access(path.c_str(), X_OK) == 0) return path;
    }
  }
  return NewError(Sprintf("exec: %q: executable file not found", name));
}

Result<Output> Run(const Context& ctx, const Command& c) {
  if (Error err = ctx.Err()) return err;
  if (c.Path.empty() || c.Path[0] != '/') return StartError(c.Path, ENOENT);
  if (c.Args.empty()) return StartError(c.Path, EINVAL);

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return StartError(c.Path, errno);
  OwnedFd out_r(p[0]), out_w(p[1]);

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&s.fa, out_w.get(), 2);
  // Descriptors of ours that lack close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
  // The calling thread may block signals (the process's signal waiter
  // blocks SIGINT and SIGTERM everywhere) and the process may ignore some;
  // the program must get neither, or it could not be stopped. A session of
  // its own makes its process group the program and whatever it starts.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(c.Args.size() + 1);
  for (const std::string& a : c.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto child = std::make_shared<Child>();
  const int rc = posix_spawn(&child->pid, c.Path.c_str(), &s.fa, &s.attr, argv.data(), environ);
  if (rc != 0) return StartError(c.Path, rc);
  // Ours closed, the pipe ends when the child and its descendants close it.
  out_w.Reset();

  const std::function<bool()> stop_killer = AfterFunc(ctx, [child] {
    MutexLock l(child->mu);
    if (child->reaped) return;
    kill(-child->pid, SIGKILL);
    child->killed = true;
  });

  Output out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out_r.get(), buf, sizeof buf);
    if (n > 0) {
      const size_t room = c.MaxOutput - std::min(c.MaxOutput, out.Combined.size());
      out.Combined.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // the end, or an error that no retry mends: the exit status tells the rest
  }

  // Waits for the exit without reaping, so the killer cannot reach a
  // recycled process ID; then no kill is sent any more, and the child goes.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  bool killed;
  {
    MutexLock l(child->mu);
    child->reaped = true;
    killed = child->killed;
  }
  (void)stop_killer();  // from here on it does nothing, whether it ran or not
  int status = 0;
  while (waitpid(child->pid, &status, 0) < 0) {
    if (errno != EINTR) return StartError(c.Path, errno);
  }
  if (killed) return ctx.Err();
  if (WIFEXITED(status)) {
    out.Exited = true;
    out.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.Signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace vd::platform::exec
