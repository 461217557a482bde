// The node program's log uploads to the test log service: with the token
// that control grants, none once control's debug record switches uploads
// off, and what one run could not send sent by the next. Control, relay and log service run in this process; the node
// is a program of its own, so switching uploads off ends them in its
// process only.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "vdtest/logserver/logserver.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testcontrol/control.h"
#include "vdtest/testderp/server.h"
#include "vdtest/veldnet/poll.h"
#include "vdtest/veldnet/process.h"
#include "veldcfg/control.h"

namespace vd::vdtest {
namespace {

using platform::Second;

class NodeLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs.Start();
    ASSERT_FALSE(relay.Start());
    veldcfg::DERPMap dm = relay.DERPMap(900);
    for (auto& [id, region] : dm.Regions) {
      for (auto& n : region->Nodes) n->InsecureForTests = true;  // the relay's throw-away authority
    }
    control.SetDERPMap(dm);
    user = control.AddUser("alice");
    control.AddAuthKey("key-1", user);
    ASSERT_FALSE(control.Start());
  }
  void TearDown() override {
    control.Close();
    relay.Close();
  }

  // The node program logged in, uploading to logs; nullptr (with the test
  // failed) when it does not run.
  std::unique_ptr<Process> StartNode(const std::string& name) {
    asked_ = 0;
    Process::Options o;
    o.argv = {VD_NODE_BIN, "-v", "-dir", tmp.path() + "/" + name, "-hostname", name, "-authkey", "key-1",
              "-logs", logs.BaseURL()};
    o.env = {"VD_CONTROL_URL=" + control.URL(), "VD_NO_BIND_TO_INTERFACE=true"};
    o.with_input = true;
    auto p = Process::Start(std::move(o));
    if (!p.ok()) {
      ADD_FAILURE() << p.error().Message();
      return nullptr;
    }
    if (!(*p)->WaitForOutput(std::regex("running ip=(\\S+)"), 120 * Second)) {
      ADD_FAILURE() << "the node never ran: " << (*p)->Err();
      return nullptr;
    }
    return std::move(*p);
  }

  std::optional<veldcfg::Node> NodeNamed(const std::string& name) {
    for (const veldcfg::Node& n : control.Nodes()) {
      if (n.Name.starts_with(name + ".")) return n;
    }
    return std::nullopt;
  }

  // Sends one command to the node and returns its answer line (the
  // commands are counted from the node's start).
  std::string Ask(Process& node, const std::string& line) {
    EXPECT_FALSE(node.WriteInput(line + "\n"));
    ++asked_;
    std::string answer;
    Poll(
        [&] {
          const std::string out = node.Out();
          std::vector<std::string> lines;
          for (size_t begin = 0, nl; (nl = out.find('\n', begin)) != std::string::npos; begin = nl + 1) {
            lines.push_back(out.substr(begin, nl - begin));
          }
          // The first line says the node runs.
          if (lines.size() < asked_ + 1) return false;
          answer = lines[asked_];
          return true;
        },
        30 * Second);
    return answer;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // What the node's two buffer files hold.
  std::string Stored(const std::string& name) {
    const std::string prefix = tmp.path() + "/" + name + "/veldrosind.log";
    return ReadFile(prefix + "1.txt") + ReadFile(prefix + "2.txt");
  }

  // Whether any upload holds an entry with text (answered 200, or at all).
  bool Uploaded(std::string_view text, bool accepted = false) {
    for (const auto& u : logs.Uploads()) {
      if (accepted && u.answered != 200) continue;
      for (const std::string& e : u.entries) {
        if (e.find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

  TempDir tmp{"vd-e2e-logs"};
  LogServer logs;
  testderp::Server relay;
  testcontrol::Control control;
  veldcfg::UserID user;
  size_t asked_ = 0;
};

TEST_F(NodeLogsTest, UploadsCarryTheGrantedTokenAndStopAtControlsDebugRecord) {
  auto node = StartNode("uploader");
  ASSERT_TRUE(node);
  ASSERT_TRUE(logs.WaitForUploads(1, 60 * Second)) << node->Err();
  const std::optional<veldcfg::Node> me = NodeNamed("uploader");
  ASSERT_TRUE(me);

  veldcfg::NodeCapMap caps;
  ASSERT_FALSE(platform::json::Unmarshal(R"({"log-upload-auth":["tok-1"]})", caps));
  control.SetNodeCapMap(me->Key, caps);
  EXPECT_TRUE(Poll(
      [&] {
        for (const auto& u : logs.Uploads()) {
          if (u.authorization == "Bearer tok-1") return true;
        }
        return false;
      },
      60 * Second))
      << node->Err();
  bool granted = false;
  for (const auto& u : logs.Uploads()) {
    if (u.authorization == "Bearer tok-1") granted = true;
    if (!granted) {
      EXPECT_EQ(u.authorization, "") << "no token before the grant";
    }
  }

  // The debug record, then a peer in a later response: once the node knows
  // the peer, it has switched its uploads off.
  veldcfg::MapResponse off;
  off.Debug = std::make_shared<veldcfg::Debug>();
  off.Debug->DisableLogZoda = true;
  control.SendToNode(me->Key, off);
  control.AddPeer("after-off", user);
  EXPECT_TRUE(Poll([&] { return !Ask(*node, "peerapi after-off").starts_with("error: no peer"); }, 60 * Second));

  // Lines logged from now on (a preference change, the clean stop's last
  // line) reach neither the log service nor the node's buffer files.
  EXPECT_EQ(Ask(*node, "routes 10.93.0.0/24"), "ok");
  EXPECT_NE(node->Err().find("10.93.0.0/24"), std::string::npos) << "the change is logged: " << node->Err();
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(60 * Second), 0) << node->Err();
  EXPECT_FALSE(Uploaded("10.93.0.0/24"));
  const std::string stored = Stored("uploader");
  EXPECT_EQ(stored.find("10.93.0.0/24"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("logger closing down"), std::string::npos) << stored;
  EXPECT_TRUE(logs.Problems().empty()) << logs.Problems().at(0);
}

// A run killed while the service fails keeps its lines in its buffer files:
// the next run sends them. A clean stop's last line is stored, never sent,
// and the next run sends it first.
TEST_F(NodeLogsTest, TheNextRunSendsWhatAKilledRunAndACleanStopLeft) {
  LogServer::Answer fail;
  fail.status = 500;
  logs.Script(std::vector<LogServer::Answer>(10000, fail));
  auto killed = StartNode("restarter");
  ASSERT_TRUE(killed);
  EXPECT_EQ(Ask(*killed, "routes 10.94.0.0/24"), "ok");
  ASSERT_TRUE(logs.WaitForUploads(1, 60 * Second)) << killed->Err();
  // The buffer files hold the line once the command is answered.
  EXPECT_NE(Stored("restarter").find("10.94.0.0/24"), std::string::npos);
  killed->Signal(SIGKILL);
  EXPECT_NE(killed->Wait(60 * Second), 0);
  EXPECT_FALSE(Uploaded("10.94.0.0/24", /*accepted=*/true));

  logs.Script({});  // 200 from now on
  auto clean = StartNode("restarter");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(Poll([&] { return Uploaded("10.94.0.0/24", /*accepted=*/true); }, 60 * Second)) << clean->Err();
  clean->Signal(SIGTERM);
  EXPECT_EQ(clean->Wait(60 * Second), 0) << clean->Err();
  EXPECT_FALSE(Uploaded("logger closing down"));

  auto next = StartNode("restarter");
  ASSERT_TRUE(next);
  EXPECT_TRUE(Poll([&] { return Uploaded("logger closing down", /*accepted=*/true); }, 60 * Second)) << next->Err();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(60 * Second), 0) << next->Err();
  EXPECT_TRUE(logs.Problems().empty()) << logs.Problems().at(0);
}

}  // namespace
}  // namespace vd::vdtest
