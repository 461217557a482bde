/*
 * Builds each line from prefix, text and line break under one lock, then hands it to the installed
 * function or to standard error. That function runs with the lock held, so its calls do not
 * overlap and SetOutput waits for a running one.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <cstdio>

#include "platform/sync/mutex.h"

namespace vd::platform::log {
namespace {

struct State {
  Mutex mu;
  std::function<void(std::string_view)> out GUARDED_BY(mu);
  std::string prefix GUARDED_BY(mu);
};

State& state() {
  static State* s = new State;  // never destroyed: logging may happen at exit
  return *s;
}

void WriteStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void SetOutput(std::function<void(std::string_view line)> out) {
  MutexLock lock(state().mu);
  state().out = std::move(out);
}

void SetPrefix(std::string prefix) {
  MutexLock lock(state().mu);
  state().prefix = std::move(prefix);
}

void Output(std::string_view text) {
  State& s = state();
  // The lock orders whole lines from concurrent callers.
  MutexLock lock(s.mu);
  std::string line = s.prefix;
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (s.out) {
    s.out(line);
  } else {
    WriteStderr(line);
  }
}

void FatalLine(std::string_view text) {
  Output(text);
  // _exit does not flush stdio buffers, so whatever other streams still hold would be lost without
  // this.
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace vd::platform::log
