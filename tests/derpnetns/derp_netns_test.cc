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
#include "vdtest/testderp/server.h"
#include "vdtest/wait/wait_until.h"

namespace vd {
namespace {

constexpr const char* kInsideEnv = "VD_DERP_NETNS_INSIDE";
constexpr const char* kSilentAddr = "10.72.1.2";

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(Netns, RunInside) {
  if (std::getenv(kInsideEnv)) GTEST_SKIP() << "already inside the namespace";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (Sh("command -v nft >/dev/null && command -v ip >/dev/null") != 0) GTEST_SKIP() << "needs ip and nft";
  const std::string ns = platform::Sprintf("vdderp%d", getpid()), peer = platform::Sprintf("vdderpp%d", getpid());
  ASSERT_EQ(Sh("ip netns add " + ns + " && ip netns add " + peer), 0);
  struct Cleanup {
    std::string ns, peer;
    ~Cleanup() { (void)Sh("ip netns del " + ns + " 2>/dev/null; ip netns del " + peer + " 2>/dev/null"); }
  } cleanup{ns, peer};
  const std::string in = "ip netns exec " + ns + " ", at_peer = "ip netns exec " + peer + " ";
  // The node's namespace reaches the silent address over a veth link that
  // carries its default route (the node's sockets bind to that link).
  ASSERT_EQ(Sh("ip link add v0 netns " + ns + " type veth peer name v1 netns " + peer), 0);
  ASSERT_EQ(Sh(in + "sh -c 'ip link set lo up && ip addr add 10.72.1.1/24 dev v0 && ip link set v0 up && "
                    "ip route add default via " + kSilentAddr + "'"),
            0);
  ASSERT_EQ(Sh(at_peer + "sh -c 'ip link set lo up && ip addr add " + kSilentAddr + "/24 dev v1 && ip link set v1 up'"),
            0);
  // Every packet to the silent address is dropped on its way out: a dial
  // there gets no answer at all, as from a node that is down.
  ASSERT_EQ(Sh(in + "sh -c \"nft add table inet vdtest && nft 'add chain inet vdtest out { type filter hook output "
                    "priority 0; }' && nft add rule inet vdtest out ip daddr " + kSilentAddr + " drop\""),
            0);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  EXPECT_EQ(Sh(platform::Sprintf("%s=1 %s %s --gtest_filter='Inside.*'", kInsideEnv, in, std::string(self))), 0);
}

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
