/*
 * Builds network namespaces with the ip command and runs programs, functions or this test binary
 * inside them. Setup commands go through Run, which reports a failure to the test and returns
 * false so that the caller can stop. Add has to create a namespace before other methods use it,
 * since they merely form its full name with NS.
 */
#include "vdtest/netns/topology.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/fmt/fmt.h"

namespace vd::vdtest {

// With tag "ex" and pid 4321, NS("a") is "ex4321a", so test processes running at the same time do
// not share names.
Topology::Topology(const std::string& tag) : prefix_(platform::Sprintf("%s%d", tag, getpid())) {}

Topology::~Topology() {
  tools_.clear();  // the programs live in the namespaces: stop them first
  for (const std::string& ns : made_) (void)RunTool({"ip", "netns", "del", ns});
}

bool Topology::Run(const std::vector<std::string>& argv, const std::string& input) {
  ToolResult r = RunTool(argv, input, 20 * platform::Second);
  if (r.exit_code == 0) return true;
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  ADD_FAILURE() << cmd << "exited " << r.exit_code << ": " << r.out << r.err;
  return false;
}

bool Topology::Add(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (!Run({"ip", "netns", "add", NS(n)})) return false;
    // Noted before the loopback is brought up, so the destructor deletes the namespace even if
    // that next step fails.
    made_.push_back(NS(n));
    if (!Run({"ip", "-n", NS(n), "link", "set", "lo", "up"})) return false;
  }
  return true;
}

bool Topology::Link(const char* na, const char* a, const char* nb, const char* b) {
  // Both ends are created directly in their namespaces, so short names such as "v0" do not clash
  // with the host's interfaces.
  return Run({"ip", "link", "add", a, "netns", NS(na), "type", "veth", "peer", "name", b, "netns", NS(nb)});
}

bool Topology::Ip(const char* ns, const std::string& batch) { return Run({"ip", "-n", NS(ns), "-batch", "-"}, batch); }

bool Topology::Exec(const char* ns, std::vector<std::string> argv, const std::string& input) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", NS(ns)});
  return Run(argv, input);
}

void Topology::Background(const char* ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", NS(ns)});
  tools_.push_back(std::make_unique<BackgroundTool>(argv));
}

void Topology::StartStunServer(const char* ns, const std::string& ip) {
  // simple-log makes coturn use the log file name as given, with no pid or date added, which is
  // how StunServerLog finds turn.log.
  const std::string conf = dir_.WriteFile(
      "turn.conf", platform::Sprintf("listening-ip=%s\nlistening-port=3478\nstun-only\nno-cli\nno-tls\nno-dtls\n"
                                     "no-tcp\nno-stdout-log\nsimple-log\nlog-file=%s\n",
                                     ip, dir_.Path("turn.log")));
  Background(ns, {"turnserver", "-c", conf});
}

platform::Error RunInNamespace(const std::string& ns, const std::function<void()>& fn) {
  const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::NewError(platform::Sprintf("opening namespace %s: %s", ns, std::strerror(errno)));
  platform::Error err;
  // setns moves only the calling thread, so a short-lived one enters and the caller stays in its
  // own namespace. The join keeps fd, err and fn valid for as long as the thread uses them.
  std::thread([&] {
    if (setns(fd, CLONE_NEWNET) != 0) {
      err = platform::NewError(platform::Sprintf("entering namespace %s: %s", ns, std::strerror(errno)));
      return;
    }
    fn();
  }).join();
  close(fd);
  return err;
}

platform::Error Topology::InNamespace(const char* ns, const std::function<platform::Error()>& fn) const {
  platform::Error err;
  // If the namespace could not be entered, fn never ran and that error is returned; otherwise err
  // holds fn's own result.
  if (platform::Error entered = RunInNamespace(NS(ns), [&] { err = fn(); })) return entered;
  return err;
}

void Topology::RunInside(const char* ns, const std::vector<std::string>& env, const std::string& test,
                         platform::Duration limit) {
  char self[4096];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    ADD_FAILURE() << "readlink /proc/self/exe";
    return;
  }
  self[n] = 0;
  std::vector<std::string> argv = {"ip", "netns", "exec", NS(ns), "env"};
  // env takes the NAME=value words as settings and runs the first word without "=", here the path
  // of this binary.
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {self, "--gtest_filter=" + test});
  ToolResult r = RunTool(argv, "", limit);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The inner test ran rather than skipped.
  const std::string ran = test.ends_with('*') ? test.substr(0, test.size() - 1) : test;
  // gtest can exit with 0 when tests were skipped or none matched, so an OK line is required as
  // well: "Inside.*" looks for "[       OK ] Inside.", which one passed test of that suite
  // satisfies.
  EXPECT_NE(r.out.find("[       OK ] " + ran), std::string::npos) << r.out;
}

std::string CannotRunNamespaceTests(const char* insideEnv, std::initializer_list<const char*> tools) {
  // Checked first, so the outer test skips in the rerun instead of building namespaces again. The
  // variable counts as set even when its value is empty.
  if (std::getenv(insideEnv)) return "already inside the namespace";
  if (geteuid() != 0) return "needs root to create network namespaces";
  for (const char* tool : tools) {
    if (FindTool(tool).empty()) return std::string(tool) + " is not installed (scripts/deps test)";
  }
  return "";
}

}  // namespace vd::vdtest
