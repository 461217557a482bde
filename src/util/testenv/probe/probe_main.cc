// A program without the test harness: InTest must be false, and
// AssertInTest must stop the process (checked in a child). Exit status 0
// when both hold.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "util/testenv/testenv.h"

int main() {
  if (vd::testenv::InTest()) {
    std::fprintf(stderr, "InTest is true without a test harness\n");
    return 1;
  }
  const pid_t child = fork();
  if (child == 0) {
    vd::testenv::AssertInTest();
    _exit(0);  // not reached when AssertInTest stops the process
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 1;
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT) {
    std::fprintf(stderr, "AssertInTest did not stop the process\n");
    return 1;
  }
  return 0;
}
