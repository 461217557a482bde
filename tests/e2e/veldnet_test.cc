// The local veldnet's own programs: the test control server and the test
// relay come back from a restart as the same servers, which the fault tests
// rely on.
#include "vdtest/veldnet/veldnet.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "platform/json/json.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::vdtest {
namespace {

const Veldnet::Programs kPrograms{VD_SIDECAR_BIN, VD_CONTROL_BIN, VD_RELAY_BIN};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(VeldnetPrograms, ControlServerAndRelayComeBackAsTheSameServers) {
  TempDir tmp("vd-veldnet");
  Veldnet net(kPrograms, tmp.path());
  ASSERT_FALSE(net.Start());
  const std::string url = net.control_url(), key = net.auth_key(), exit_ip = net.exit_node_ip();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(exit_ip, "100.64.0.1");
  static const std::regex machine_key("key=(mkey:[0-9a-f]{64})");
  auto first_key = net.control().WaitForOutput(machine_key);
  ASSERT_TRUE(first_key);

  // RestartControl fails unless the server is back at its address; it must
  // also come back with its machine key, the same auth key and the same
  // exit-node peer rather than a second one.
  ASSERT_FALSE(net.RestartControl());
  EXPECT_EQ(net.control_url(), url);
  EXPECT_EQ(net.auth_key(), key);
  EXPECT_EQ(net.exit_node_ip(), exit_ip);
  EXPECT_EQ(net.control().WaitForOutput(machine_key), first_key);
  net.control().Signal(SIGTERM);
  ASSERT_EQ(net.control().Wait(), 0);
  auto saved = platform::json::Parse(ReadFile(tmp.Path("control.state")));
  ASSERT_TRUE(saved.ok());
  auto network = platform::json::Parse(saved->Find("Network")->AsString());
  ASSERT_TRUE(network.ok());
  EXPECT_EQ(network->Find("Nodes")->AsArray().size(), 1u) << platform::json::Marshal(*network);
  EXPECT_EQ(network->Find("AuthKeys")->Find(key)->NumberLiteral(), "1");

  // RestartRelay fails unless the relay is back with the same map (ports).
  EXPECT_FALSE(net.RestartRelay());
}

TEST(VeldnetPrograms, ProcessReportsHowItEnded) {
  struct Case {
    std::vector<std::string> argv;
    int signal;
    int want;
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 0, 3},
      {{"sleep", "60"}, SIGKILL, 128 + SIGKILL},
      {{"sleep", "60"}, SIGTERM, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Process::Options o;
    o.argv = c.argv;
    auto p = Process::Start(std::move(o));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    if (c.signal) (*p)->Signal(c.signal);
    EXPECT_EQ((*p)->Wait(), c.want);
    if (!c.signal) {
      EXPECT_EQ((*p)->WaitForOutput(std::regex("out\n")), "out\n");
      EXPECT_EQ((*p)->WaitForError(std::regex("(e)rr")), "e");
    }
  }
  Process::Options missing;
  missing.argv = {"/nonexistent/program"};
  EXPECT_FALSE(Process::Start(std::move(missing)).ok());
  Process::Options with_env;
  with_env.argv = {"sh", "-c", "echo \"$VD_E2E_PROBE\""};
  with_env.env = {"VD_E2E_PROBE=seen"};
  auto env = Process::Start(std::move(with_env));
  ASSERT_TRUE(env.ok());
  EXPECT_EQ((*env)->WaitForOutput(std::regex("seen\n")), "seen\n");
}

}  // namespace
}  // namespace vd::vdtest
