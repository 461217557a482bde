#include "vdtest/veldnet/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fmt/fmt.h"
#include "vdtest/veldnet/poll.h"

extern char** environ;

namespace vd::vdtest {

using platform::MutexLock;

// One descriptor read to its end on a thread of its own.
struct Process::Stream {
  explicit Stream(int fd) : fd(fd), reader([this] { Run(); }) {}
  ~Stream() {
    reader.join();
    close(fd);
  }
  void Run() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      MutexLock lock(mu);
      if (n <= 0) {
        ended = true;
        return;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  std::pair<std::string, bool> Snapshot() {
    MutexLock lock(mu);
    return {text, ended};
  }

  const int fd;
  platform::Mutex mu;
  std::string text GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
  std::thread reader;
};

platform::Result<std::unique_ptr<Process>> Process::Start(Options opts) {
  if (opts.argv.empty()) return platform::NewError("process: no program");
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return platform::Errorf("pipe: %s", std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return platform::Errorf("pipe: %s", std::strerror(errno));
  }
  int in[2] = {-1, -1};
  if (opts.with_input && pipe2(in, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    return platform::Errorf("pipe: %s", std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.with_input) {
    // A program that has ended fails the next write instead of ending this one.
    signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : opts.env) {
      const size_t eq = extra.find('=');
      if (entry.starts_with(extra.substr(0, eq + 1))) replaced = true;
    }
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& extra : opts.env) env_text.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::unique_ptr<Process> p(new Process());
  const int rc = posix_spawnp(&p->pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (in[0] >= 0) close(in[0]);
  p->input_ = in[1];
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    if (in[1] >= 0) close(in[1]);
    p->input_ = -1;
    p->pid_ = 0;
    MutexLock lock(p->mu_);
    p->reaped_ = true;  // nothing to kill or reap
    return platform::Errorf("starting %s: %s", opts.argv[0], std::strerror(rc));
  }
  p->out_ = std::make_unique<Stream>(out[0]);
  p->err_ = std::make_unique<Stream>(err[0]);
  return p;
}

Process::~Process() {
  if (!out_) return;  // never started
  if (!Exited()) {
    Signal(SIGKILL);
    (void)Wait(60 * platform::Second);  // a killed process ends; the time-out only bounds a stuck reap
  }
  if (input_ >= 0) close(input_);
  out_.reset();  // the pipes end with the process (and any child holding them)
  err_.reset();
}

void Process::Signal(int sig) {
  MutexLock lock(mu_);
  if (!reaped_ && pid_ > 0) kill(pid_, sig);
}

bool Process::ReapLocked(int flags) {
  if (reaped_ || pid_ <= 0) return true;  // never a waitpid or kill of a group
  int status = 0;
  pid_t r = waitpid(pid_, &status, flags);
  if (r != pid_) return false;
  reaped_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool Process::Exited() {
  MutexLock lock(mu_);
  return ReapLocked(WNOHANG);
}

int Process::Wait(platform::Duration timeout) {
  if (!Poll([&] { return Exited(); }, timeout)) return -1;
  // What the process wrote before it ended is read to its end too (the
  // readers may still be behind the exit), so Out and Err are whole after a
  // Wait; a program it left running that holds the pipes open costs at most
  // a second.
  (void)Poll([&] { return out_->Snapshot().second && err_->Snapshot().second; }, platform::Second);
  MutexLock lock(mu_);
  return status_;
}

platform::Error Process::WriteInput(std::string_view text) {
  if (input_ < 0) return platform::NewError("process: started without input");
  while (!text.empty()) {
    ssize_t n = write(input_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Errorf("writing to the process: %s", std::strerror(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string Process::Out() { return out_->Snapshot().first; }
std::string Process::Err() { return err_->Snapshot().first; }

std::optional<std::string> Process::WaitFor(Stream& s, const std::regex& re, platform::Duration timeout) {
  std::optional<std::string> found;
  Poll(
      [&] {
        auto [text, ended] = s.Snapshot();
        std::smatch m;
        if (std::regex_search(text, m, re)) {
          found = m.size() > 1 ? m[1].str() : m[0].str();
          return true;
        }
        return ended;
      },
      timeout);
  return found;
}

std::optional<std::string> Process::WaitForOutput(const std::regex& re, platform::Duration timeout) {
  return WaitFor(*out_, re, timeout);
}

std::optional<std::string> Process::WaitForError(const std::regex& re, platform::Duration timeout) {
  return WaitFor(*err_, re, timeout);
}

}  // namespace vd::vdtest
