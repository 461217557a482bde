/*
 * Runs real programs through Run, mostly small shell scripts, and checks what comes back: output,
 * exit status, start errors and cancellation. Other tests look at the child from outside, through
 * /proc and marker files, to see what it inherited and whether it has ended. LookSystemPath is
 * tested on its own and also supplies the shell for the scripts.
 */
#include "platform/exec/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/chan/event.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::exec {
namespace {

std::string Sh() {
  auto p = LookSystemPath("sh");
  // A missing shell is recorded as a failure here, but the function must still return a path,
  // hence the fallback below.
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.value_or(std::string("/bin/sh"));
}

Command Script(const std::string& script, size_t max_output = 64 << 10) {
  // The script is a single argument after -c, so this shell is the only one that interprets it.
  return Command{Sh(), {"sh", "-c", script}, max_output};
}

TEST(Run, ProgramsRunToTheirEnd) {
  struct Case {
    std::string name;
    Command cmd;
    std::string want_output;
    bool want_exited;
    int want_code;
    int want_signal;
    std::string want_status;
  };
  const Case cases[] = {
      {"arguments reach the program verbatim",
       {"/bin/echo", {"echo", "$(id)", ";", "*", "a b", "`x`"}},
       "$(id) ; * a b `x`\n",
       true,
       0,
       0,
       "<nil>"},
      {"standard output and error interleaved on one pipe", Script("echo out; echo err >&2; echo out2"),
       "out\nerr\nout2\n", true, 0, 0, "<nil>"},
      {"exit status", Script("echo failing; exit 3"), "failing\n", true, 3, 0, "exit status 3"},
      {"ended by a signal", Script("kill -TERM $$"), "", false, -1, SIGTERM, "signal: terminated"},
      {"output beyond the limit is read and dropped", Script("head -c 100000 /dev/zero | tr '\\0' x", 10), "xxxxxxxxxx",
       true, 0, 0, "<nil>"},
      {"standard input is empty", Script("cat; echo done"), "done\n", true, 0, 0, "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = exec::Run(Background(), c.cmd);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(out->Combined, c.want_output);
    EXPECT_EQ(out->Exited, c.want_exited);
    EXPECT_EQ(out->ExitCode, c.want_code);
    EXPECT_EQ(out->Signal, c.want_signal);
    // "<nil>" is the text of an empty Error, so the wanted status also tells whether Success must
    // hold.
    EXPECT_EQ(out->Success(), c.want_status == "<nil>");
    EXPECT_EQ(out->StatusError().Message(), c.want_status);
  }
}

TEST(Run, ProgramsThatCannotStart) {
  vdtest::TempDir dir("vd-exec");
  const std::string plain = dir.WriteFile("plain", "#!/bin/sh\n");
  // Mode 0644 has no execute bit, so the file exists but starting it fails with "permission
  // denied".
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  struct Case {
    std::string name;
    Command cmd;
    std::string want;
  };
  const Case cases[] = {
      {"missing program", {"/nonexistent/prog", {"prog"}}, "exec: /nonexistent/prog: no such file or directory"},
      {"relative path", {"sh", {"sh", "-c", "true"}}, "exec: sh: no such file or directory"},
      {"no argument list", {"/bin/true", {}}, "exec: /bin/true: invalid argument"},
      {"not executable", {plain, {"plain"}}, "exec: " + plain + ": permission denied"},
  };
  // The relative path and the empty argument list are turned down by Run before it spawns
  // anything; the other two errors come from posix_spawn's return code.
  for (const Case& c : cases) {
    auto out = exec::Run(Background(), c.cmd);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().Message(), c.want) << c.name;
  }
}

// A descriptor of ours that lacks close-on-exec is not the child's, and
// the signals the calling thread blocks are not blocked in the child.
TEST(Run, TheChildInheritsNeitherDescriptorsNorTheSignalMask) {
  // Deliberately without close-on-exec, and above the numbers ls uses.
  const int leaked = dup2(STDERR_FILENO, 100);
  ASSERT_EQ(leaked, 100);
  std::string fds, mask;
  // The signal mask belongs to a thread, so SIGTERM is blocked in a short-lived one and the test's
  // main thread keeps its own mask.
  std::thread t([&] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    auto a = exec::Run(Background(), Script("ls /proc/self/fd"));
    // If a run fails, its string stays empty and the checks after the join fail.
    if (a.ok()) fds = a->Combined;
    auto b = exec::Run(Background(), Script("grep SigBlk /proc/self/status"));
    if (b.ok()) mask = b->Combined;
  });
  t.join();
  std::istringstream lines(fds);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_NE(line, std::to_string(leaked));
  }
  // 0, 1, 2 and the directory ls reads.
  EXPECT_EQ(count, 4) << fds;
  // The mask is printed in hexadecimal with signal n at bit n-1. An inherited block of SIGTERM,
  // number 15, would show as 4000 at the end.
  EXPECT_EQ(mask, "SigBlk:\t0000000000000000\n");
  close(leaked);
}

TEST(Run, AnEndedContextStartsNothing) {
  vdtest::TempDir dir("vd-exec");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto out = exec::Run(ctx, Script("touch " + dir.Path("ran")));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), ErrCanceled));
  // The script's only effect is to create this file, so its absence shows that the script never
  // ran.
  EXPECT_NE(access(dir.Path("ran").c_str(), F_OK), 0);
}

// Whether process pid has ended (gone, or a zombie nobody reaped yet).
bool Ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // A process that is gone has no stat file, so the read yields an empty string and counts as
  // ended.
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (s.empty()) return true;
  // The line looks like "42 (sleep) Z 1 ...". The name in parentheses may itself contain ")", so
  // the last one is sought; the state letter stands two characters after it.
  const size_t paren = s.rfind(')');
  return paren != std::string::npos && paren + 2 < s.size() && s[paren + 2] == 'Z';
}

// Ending the context kills the program and everything it started (here a
// child that keeps the output pipe open), and Run returns the context's
// error at once.
TEST(Run, AnEndingContextKillsTheProcessGroup) {
  vdtest::TempDir dir("vd-exec");
  const std::string pidfile = dir.Path("pid");
  auto [ctx, cancel] = WithCancel(Background());
  Event done;
  Result<Output> out = NewError("not run");
  std::thread t([&, ctx = ctx] {
    // The process ID is written to a temporary file and then renamed, so once pidfile exists its
    // content is complete. The final wait keeps the shell alive beside its child.
    out = exec::Run(ctx,
                    Script("sleep 60 & echo $! > " + pidfile + ".tmp && mv " + pidfile + ".tmp " + pidfile + "; wait"));
    done.Set();
  });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return access(pidfile.c_str(), F_OK) == 0; }));
  const int sleeper = std::stoi(dir.ReadFile("pid"));
  EXPECT_FALSE(done.IsSet());
  cancel();
  // The sleeper holds the pipe's write end for 60 seconds. Killing the shell alone would leave Run
  // reading until then, so finishing within 10 seconds shows that the whole group was killed.
  ASSERT_TRUE(done.WaitFor(10 * Second));
  // After the join, out is no longer shared with the thread and can be read freely.
  t.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), ErrCanceled));
  // Run reaps only the shell. The sleeper's end is seen separately and may come a little later, so
  // it is polled for.
  EXPECT_TRUE(vdtest::WaitUntil([&] { return Ended(sleeper); }));
}

TEST(LookSystemPath, OnlyPlainNamesInTheSystemDirectories) {
  auto sh = LookSystemPath("sh");
  ASSERT_TRUE(sh.ok()) << sh.error().Message();
  // Both answers are right: /usr/bin is searched before /bin, and systems differ in where sh
  // lives.
  EXPECT_TRUE(*sh == "/usr/bin/sh" || *sh == "/bin/sh") << *sh;
  // Apart from the first, these are refused by their form, before a directory is searched, so
  // "bin/sh" fails even though such a file may exist.
  for (const char* name : {"no-such-program-here", "", ".", "..", "bin/sh", "/bin/sh", "../bin/sh"}) {
    auto r = LookSystemPath(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Message(), std::string("exec: \"") + name + "\": executable file not found");
  }
}

}  // namespace
}  // namespace vd::platform::exec
