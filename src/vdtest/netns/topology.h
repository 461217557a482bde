// Network namespaces for tests that need the real kernel's networking: made
// with unique names (the pid in each), joined by veth links, and deleted
// with the programs started in them whatever happens; this test binary run
// again inside one of them; work done on a thread that entered one.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::vdtest {

class Topology {
 public:
  // Namespace names start with tag and the pid.
  explicit Topology(const std::string& tag);
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // The full name of namespace n.
  std::string NS(const char* n) const { return prefix_ + n; }
  const TempDir& dir() const { return dir_; }

  // Runs a command; a failure is a test failure with its output.
  bool Run(const std::vector<std::string>& argv, const std::string& input = "");
  // Namespaces with their loopback up.
  bool Add(std::initializer_list<const char*> names);
  // A veth link from a in namespace na to b in namespace nb.
  bool Link(const char* na, const char* a, const char* nb, const char* b);
  // ip commands, one a line, in one namespace.
  bool Ip(const char* ns, const std::string& batch);
  bool Exec(const char* ns, std::vector<std::string> argv, const std::string& input = "");
  // A program that runs in ns until the topology goes.
  void Background(const char* ns, std::vector<std::string> argv);
  // Debian's coturn answering STUN only, on ip port 3478 in ns.
  void StartStunServer(const char* ns, const std::string& ip);
  // What coturn logged (for a failing test's message).
  std::string StunServerLog() const { return dir_.ReadFile("turn.log"); }

  // RunInNamespace for namespace n of the topology; fn's error, or why the
  // namespace could not be entered.
  platform::Error InNamespace(const char* ns, const std::function<platform::Error()>& fn) const;

  // Runs this binary inside ns with env set and only `test`, a full test
  // name or a pattern ending in '*'; fails unless it passed and a test it
  // names ran rather than skipped, or when it takes longer than limit.
  void RunInside(const char* ns, const std::vector<std::string>& env, const std::string& test,
                 platform::Duration limit = 60 * platform::Second);

 private:
  const std::string prefix_;
  TempDir dir_{"vd-netns"};
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<BackgroundTool>> tools_;
};

// Runs fn on a fresh thread that has entered network namespace ns (a name
// under /run/netns) and waits for it. Sockets and devices made by fn stay
// in that namespace, and so do the connections they accept later.
platform::Error RunInNamespace(const std::string& ns, const std::function<void()>& fn);

// Why namespace tests cannot run here, or empty: inside the namespace
// already (insideEnv is set), not root, or one of tools missing.
std::string CannotRunNamespaceTests(const char* insideEnv, std::initializer_list<const char*> tools);

}  // namespace vd::vdtest
