// Relay node dialing against the real kernel, inside a network namespace of
// its own (root only; skipped otherwise): a node whose address nftables
// silences gives way to the region's next node after 1.5 s.
//
// Netns.RunInside makes the namespace, runs this binary inside it with the
// filter Inside.*, and deletes it whatever happens.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "derp/derphttp/client.h"
#include "net/netmon/monitor.h"
#include "platform/fmt/fmt.h"
#include "vdtest/netns/dropped_link.h"
#include "vdtest/testderp/server.h"
#include "vdtest/wait/wait_until.h"

namespace vd {
namespace {

constexpr const char* kInsideEnv = "VD_DERP_NETNS_INSIDE";
constexpr const char* kSilentAddr = "10.72.1.2";

TEST(Netns, RunInside) { vdtest::RunInsideDroppedLink("vdderp", kInsideEnv, "10.72.1"); }

class Inside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kInsideEnv)) GTEST_SKIP() << "runs inside the namespace that Netns.RunInside makes";
  }
};

TEST_F(Inside, SilentNodeGivesWayToTheNext) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  std::shared_ptr<veldcfg::DERPRegion> region = relay.DERPMap(900).Regions.at(900);
  auto silent = std::make_shared<veldcfg::DERPNode>(*region->Nodes[0]);
  silent->Name = "900silent";
  silent->IPv4 = kSilentAddr;
  region->Nodes = platform::json::List<std::shared_ptr<veldcfg::DERPNode>>({silent, region->Nodes[0]});
  auto c = derphttp::Client::NewRegionClient(key::NewNode(), logger::Logf(), netmon::Monitor::NewStatic(),
                                              [region] { return std::shared_ptr<const veldcfg::DERPRegion>(region); });
  platform::tls::Config base;
  base.root_cas = relay.RootCAs();
  c->TLSConfig = base;
  const auto start = std::chrono::steady_clock::now();
  platform::Error err = c->Connect(platform::Background());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(vdtest::WaitUntil([&] { return relay.Accepted() == 1; }));
}

}  // namespace
}  // namespace vd
