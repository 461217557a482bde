// Network namespaces for the transport's namespace tests: made with unique
// names (the pid in each), joined by veth links, and deleted with the
// programs started in them whatever happens; and this binary run again
// inside one of them.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fmt/fmt.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::rozivodod {

class nsTopology {
 public:
  explicit nsTopology(const std::string& tag) : prefix_(platform::Sprintf("%s%d", tag, getpid())) {}
  ~nsTopology() {
    tools_.clear();  // the programs live in the namespaces: stop them first
    for (const std::string& ns : made_) (void)vdtest::RunTool({"ip", "netns", "del", ns});
  }
  nsTopology(const nsTopology&) = delete;
  nsTopology& operator=(const nsTopology&) = delete;

  std::string NS(const char* n) const { return prefix_ + n; }
  const vdtest::TempDir& dir() const { return dir_; }

  // Runs a command; a failure is a test failure with its output.
  bool Run(const std::vector<std::string>& argv, const std::string& input = "") {
    vdtest::ToolResult r = vdtest::RunTool(argv, input, 20 * platform::Second);
    if (r.exit_code == 0) return true;
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << cmd << "exited " << r.exit_code << ": " << r.out << r.err;
    return false;
  }
  // Namespaces with their loopback up.
  bool Add(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (!Run({"ip", "netns", "add", NS(n)})) return false;
      made_.push_back(NS(n));
      if (!Run({"ip", "-n", NS(n), "link", "set", "lo", "up"})) return false;
    }
    return true;
  }
  // A veth link from a in namespace na to b in namespace nb.
  bool Link(const char* na, const char* a, const char* nb, const char* b) {
    return Run({"ip", "link", "add", a, "netns", NS(na), "type", "veth", "peer", "name", b, "netns", NS(nb)});
  }
  // ip commands, one a line, in one namespace.
  bool Ip(const char* ns, const std::string& batch) { return Run({"ip", "-n", NS(ns), "-batch", "-"}, batch); }
  bool Exec(const char* ns, std::vector<std::string> argv, const std::string& input = "") {
    argv.insert(argv.begin(), {"ip", "netns", "exec", NS(ns)});
    return Run(argv, input);
  }
  void Background(const char* ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", NS(ns)});
    tools_.push_back(std::make_unique<vdtest::BackgroundTool>(argv));
  }

  // Runs this binary inside ns with env set and only `test` (a full test
  // name); fails unless that test ran and passed.
  void RunInside(const char* ns, const std::vector<std::string>& env, const std::string& test) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
      ADD_FAILURE() << "readlink /proc/self/exe";
      return;
    }
    self[n] = 0;
    std::vector<std::string> argv = {"ip", "netns", "exec", NS(ns), "env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {self, "--gtest_filter=" + test});
    vdtest::ToolResult r = vdtest::RunTool(argv, "", 60 * platform::Second);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The inner test ran rather than skipped.
    EXPECT_NE(r.out.find("[       OK ] " + test), std::string::npos) << r.out;
  }

 private:
  const std::string prefix_;
  vdtest::TempDir dir_{"vd-rozivodod-ns"};
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<vdtest::BackgroundTool>> tools_;
};

// Why namespace tests cannot run here, or empty.
inline std::string cannotMakeNamespaces(const char* insideEnv, std::initializer_list<const char*> tools) {
  if (std::getenv(insideEnv)) return "already inside the namespace";
  if (geteuid() != 0) return "needs root to create network namespaces";
  for (const char* tool : tools) {
    if (vdtest::FindTool(tool).empty()) return std::string(tool) + " is not installed (scripts/deps test)";
  }
  return "";
}

}  // namespace vd::rozivodod
