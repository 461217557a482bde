#include "veldcfg/ssh.h"

#include <gtest/gtest.h>

namespace vd::veldcfg {
namespace {

TEST(SSHPolicy, JSON) {
  SSHPolicy p;
  EXPECT_EQ(json::Marshal(p), R"({"rules":null})");
  p.Rules = json::List<std::shared_ptr<SSHRule>>::Empty();
  EXPECT_EQ(json::Marshal(p), R"({"rules":[]})");
  EXPECT_EQ(json::Marshal(SSHRule{}), R"({"principals":null,"sshUsers":null,"action":null})");

  const std::string golden =
      R"({"rules":[{"ruleExpires":"2026-01-02T03:04:05.5Z","principals":[{"node":"n1"},{"any":true}],)"
      R"("sshUsers":{"*":"=","root":""},"action":{"accept":true,"sessionDuration":3600000000000,)"
      R"("recorders":["100.64.0.9:80","[fd7a::9]:443"],"onRecordingFailure":{"NotifyURL":"https://x"}},)"
      R"("acceptEnv":["LANG"]}]})";
  ASSERT_FALSE(json::Unmarshal(golden, p));
  EXPECT_EQ(json::Marshal(p), golden);

  SSHPolicy c = p.Clone();
  EXPECT_EQ(c, p);
  c.Rules[0]->Principals[0]->Node = StableNodeID("other");
  c.Rules[0]->SSHUsers["new"] = "x";
  c.Rules[0]->Action->Recorders.clear();
  c.Rules[0]->Action->OnRecordingFailure->NotifyURL.clear();
  EXPECT_EQ(json::Marshal(p), golden);
  EXPECT_FALSE(c == p);

  SSHPolicyView v(&p);
  EXPECT_EQ(v.Rules().size(), 1u);
}

}  // namespace
}  // namespace vd::veldcfg
