// scripts/demo as a user runs it, in a network namespace whose default route
// goes into a veth link with nothing behind it (root only; skipped
// elsewhere): the demo's own curl lines log its sidecars in and drive them,
// and an nftables counter on that link shows that none of the demo's
// programs sent a packet out of it, not even a name lookup (the system
// resolver is reached through it too). Ctrl+C leaves no process behind.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"
#include "vdtest/netns/topology.h"
#include "vdtest/tools/tools.h"
#include "vdtest/veldnet/poll.h"
#include "vdtest/veldnet/process.h"

namespace vd::vdtest {
namespace {

using platform::Second;

constexpr const char* kInsideEnv = "VD_DEMO_NETNS_INSIDE";  // never set: the test does not run itself inside

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Packets the namespace sent out of the dead link so far, or -1.
long PacketsOut(Topology& t) {
  ToolResult r = RunTool({"ip", "netns", "exec", t.NS("demo"), "nft", "list", "chain", "inet", "vdwatch", "out"});
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex("counter packets ([0-9]+) bytes"))) return -1;
  return std::stol(m[1]);
}

// A line the demo printed that is a command to try, run in the namespace.
std::string Try(Topology& t, const std::string& line) {
  return RunTool({"ip", "netns", "exec", t.NS("demo"), "bash", "-c", line}, "", 150 * Second).out;
}

// The demo's lines "  curl ...", in order.
std::vector<std::string> CurlLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("  curl ")) lines.push_back(line.substr(2));
  }
  return lines;
}

TEST(DemoNetns, NothingLeavesTheMachineAndCtrlCEndsEverything) {
  if (std::string why = CannotRunNamespaceTests(kInsideEnv, {"ip", "nft", "bash", "curl", "mount"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const char* source = std::getenv("VD_SOURCE_DIR");
  const char* binary = std::getenv("VD_BINARY_DIR");
  if (!source || !binary) GTEST_SKIP() << "VD_SOURCE_DIR and VD_BINARY_DIR are not set (ctest sets them)";

  Topology t("vddemo");
  ASSERT_TRUE(t.Add({"demo", "void"}));
  ASSERT_TRUE(t.Link("demo", "dead0", "void", "dead1"));
  // The far end carries no address and answers nothing. IPv6 is off on the
  // link, so that the kernel's own neighbour and router messages do not
  // count; without an IPv6 route nothing else can leave over IPv6.
  ASSERT_TRUE(t.Exec("demo", {"sysctl", "-qw", "net.ipv6.conf.dead0.disable_ipv6=1"}));
  ASSERT_TRUE(t.Ip("demo", "addr add 10.77.0.2/24 dev dead0\nlink set dead0 up\nroute add default via 10.77.0.1\n"));
  ASSERT_TRUE(t.Ip("void", "link set dead1 up\n"));
  ASSERT_TRUE(t.Exec("demo", {"nft", "-f", "-"},
                     "table inet vdwatch {\n"
                     "  chain out {\n"
                     "    type filter hook output priority 0; policy accept;\n"
                     "    oifname \"dead0\" counter\n"
                     "  }\n"
                     "}\n"));
  // The system resolver is out there too: a lookup of the public log host
  // would be counted.
  const std::string resolv = t.dir().WriteFile("resolv.conf", "nameserver 192.0.2.53\noptions timeout:1 attempts:1\n");

  // ip netns exec runs it in a mount namespace of its own (a slave of the
  // host's), so the resolver file is replaced there alone. Its Ctrl+C is
  // honoured even when this test was started with SIGINT ignored (as a
  // shell's background job is): a shell cannot trap a signal ignored at
  // its start.
  Process::Options po;
  po.argv = {FindTool("ip"), "netns", "exec", t.NS("demo"), "env", "--default-signal=INT", "bash", "-c",
             "mount --bind \"$1\" /etc/resolv.conf && exec \"$2\"/scripts/demo 2",
             "_", resolv, source};
  po.env = {"VD_DEMO_PROGRAMS=" + std::string(binary) + "/src"};
  auto started = Process::Start(std::move(po));
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::unique_ptr<Process> demo = std::move(*started);
  // However the test ends: Ctrl+C, then nothing may stay in the namespace.
  struct stopDemo {
    Topology& t;
    Process& demo;
    ~stopDemo() {
      demo.Signal(SIGINT);
      (void)demo.Wait(60 * Second);
      const std::string left = RunTool({"ip", "netns", "pids", t.NS("demo")}).out;
      std::istringstream pids(left);
      for (std::string pid; pids >> pid;) {
        ADD_FAILURE() << "left running after Ctrl+C: " << ReadAll("/proc/" + pid + "/cmdline");
        (void)RunTool({"kill", "-9", pid});
      }
    }
  } stop{t, *demo};

  ASSERT_TRUE(demo->WaitForOutput(std::regex("Ctrl\\+C ends the veldnet"), 120 * Second))
      << demo->Out() << demo->Err();
  const std::string out = demo->Out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("scratch directory (\\S+)\\)"))) << out;
  const std::string scratch = m[1];
  const std::vector<std::string> curls = CurlLines(out);

  // Each sidecar logged in with its line, and running.
  std::vector<std::string> status_lines;
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(std::regex_search(out, m, std::regex(platform::Sprintf("desk-%d +(http://127\\.0\\.0\\.1:[0-9]+)", i))))
        << out;
    status_lines.push_back("curl -s " + std::string(m[1]) + "/status");
  }
  int logins = 0;
  for (const std::string& line : curls) {
    if (line.find("/login") == std::string::npos) continue;
    ++logins;
    const std::string answer = Try(t, line);
    EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << line << "\n" << answer;
  }
  EXPECT_EQ(logins, 2) << out;
  for (const std::string& line : status_lines) {
    std::string st;
    EXPECT_TRUE(Poll([&] { return (st = Try(t, line)).find("\"backend_state\":\"Running\"") != std::string::npos; },
                     60 * Second, std::chrono::milliseconds(100)))
        << st;
  }

  // The rest of the demo's lines make traffic between the sidecars, their
  // relay and control (whether each answers is other tests' matter).
  for (const std::string& line : curls) {
    if (line.find("/login") == std::string::npos && line.find("/logout") == std::string::npos) (void)Try(t, line);
  }

  // Each node's uploader has taken the lines it had by now out of its log
  // buffer files (an upload would go out right after that), unless
  // something has gone out already. A node that runs has logged lines, so
  // files that are empty now were read.
  for (int i = 1; i <= 2 && PacketsOut(t) == 0; ++i) {
    const std::string buffer = platform::Sprintf("%s/desk-%d/veldrosind", scratch, i);
    ASSERT_TRUE(std::filesystem::exists(buffer + ".log1.txt")) << "desk-" << i << " keeps no log buffer at " << buffer;
    auto buffered = [&] { return ReadAll(buffer + ".log1.txt") + ReadAll(buffer + ".log2.txt"); };
    const std::string now = buffered();
    const std::string first = now.substr(0, now.find('\n'));
    EXPECT_TRUE(Poll([&] { return PacketsOut(t) != 0 || first.empty() || buffered().find(first) == std::string::npos; },
                     60 * Second, std::chrono::milliseconds(50)))
        << "desk-" << i << "'s uploader never took " << first;
  }

  EXPECT_EQ(PacketsOut(t), 0) << "packets left through the default route";

  // The counter counts: a datagram to an outside address is seen.
  (void)Try(t, "echo x >/dev/udp/192.0.2.1/9");
  EXPECT_GE(PacketsOut(t), 1) << "the counter missed a datagram";

  demo->Signal(SIGINT);
  EXPECT_EQ(demo->Wait(60 * Second), 0) << demo->Err();
  EXPECT_FALSE(std::filesystem::exists(scratch)) << "the scratch directory outlived Ctrl+C";
}

}  // namespace
}  // namespace vd::vdtest
