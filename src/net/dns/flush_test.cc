// Running the cache-flush program, with stand-in scripts for resolvectl.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include "net/dns/flush.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/wait/wait_until.h"

namespace vd::dns {
namespace {

// Whether pid is gone or only waits to be reaped by whoever inherited it.
bool Exited(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

class FlushToolTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.WriteFile(name, "#!/bin/sh\n" + body);
    EXPECT_EQ(chmod(path.c_str(), 0700), 0);
    return path;
  }

  // Runs the tool as the program's own threads do: on a thread that blocks
  // SIGINT and SIGTERM (the signal waiter's doing), in a process that
  // ignores SIGHUP.
  platform::Error RunBlocked(const std::string& path, platform::Duration timeout) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &before);
    platform::Error err;
    std::thread t([&] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      err = RunFlushTool(path.c_str(), timeout);
    });
    t.join();
    sigaction(SIGHUP, &before, nullptr);
    return err;
  }

  vdtest::TempDir dir_{"vd-flush"};
};

TEST_F(FlushToolTest, Outcomes) {
  // The program's own view of its signals: none of the first 28 (the
  // standard ones) blocked or ignored. The C library's spawn leaves its own
  // internal signals (32 and 33) ignored, for the new program's C library to
  // take over.
  const std::string signals_clear =
      "while read k v; do\n"
      "  case $k in SigBlk:|SigIgn:) [ \"${v#?????????}\" = 0000000 ] || exit 4;; esac\n"
      "done < /proc/self/status\n";
  struct Case {
    const char* what;
    std::string body;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"arguments, input and signals",
       "[ \"$1 $#\" = \"flush-caches 1\" ] || exit 3\n"
       "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] || exit 5\n" +
           signals_clear,
       ""},
      {"failure", "exit 7\n", "exit status 7"},
      {"signal", "kill -KILL $$\n", "killed by signal 9"},
      // SIGTERM reaches it although the caller blocks it.
      {"terminated", "kill -TERM $$\nexit 0\n", "killed by signal 15"},
  };
  int n = 0;
  for (const Case& c : cases) {
    platform::Error err = RunBlocked(Script("tool" + std::to_string(n++), c.body), 30 * platform::Second);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.Message();
    } else {
      EXPECT_TRUE(err) << c.what;
      if (err) {
        EXPECT_EQ(err.Message(), c.want_error) << c.what;
      }
    }
  }
}

// A program that never ends is killed after the time-out, and with it what
// it started.
TEST_F(FlushToolTest, HangingProgramIsKilled) {
  const std::string pidfile = dir_.Path("child");
  const std::string path = Script("hang", "sleep 1000 &\necho $! > " + pidfile + "\nwait\n");
  platform::Error err = RunBlocked(path, 500 * platform::Millisecond);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no exit within 500ms; killed");
  std::string child = dir_.ReadFile("child");
  while (!child.empty() && child.back() == '\n') child.pop_back();
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(vdtest::WaitUntil([&] { return Exited(child); })) << "sleep " << child << " still runs";
}

TEST_F(FlushToolTest, MissingProgram) {
  platform::Error err = RunFlushTool(dir_.Path("none").c_str(), platform::Second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "start: No such file or directory");
}

}  // namespace
}  // namespace vd::dns
