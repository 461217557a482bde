// The peer transport's UDP sockets against the real kernel, inside a network
// namespace of its own (root only; skipped otherwise): an nftables output
// drop makes sends fail with EPERM, which rebinds the sockets at most once
// per 5 s.
//
// Netns.RunInside makes the namespace, runs this binary inside it with the
// filter Inside.*, and deletes it whatever happens.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fmt/fmt.h"
#include "wgengine/rozivodod/testing.h"

namespace vd {
namespace {

constexpr const char* kInsideEnv = "VD_ROZIVODOD_NETNS_INSIDE";
constexpr const char* kDroppedAddr = "10.73.1.2";

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(Netns, RunInside) {
  if (std::getenv(kInsideEnv)) GTEST_SKIP() << "already inside the namespace";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (Sh("command -v nft >/dev/null && command -v ip >/dev/null") != 0) GTEST_SKIP() << "needs ip and nft";
  const std::string ns = platform::Sprintf("vdroz%d", getpid()), peer = platform::Sprintf("vdrozp%d", getpid());
  ASSERT_EQ(Sh("ip netns add " + ns + " && ip netns add " + peer), 0);
  struct Cleanup {
    std::string ns, peer;
    ~Cleanup() { (void)Sh("ip netns del " + ns + " 2>/dev/null; ip netns del " + peer + " 2>/dev/null"); }
  } cleanup{ns, peer};
  const std::string in = "ip netns exec " + ns + " ", at_peer = "ip netns exec " + peer + " ";
  ASSERT_EQ(Sh("ip link add v0 netns " + ns + " type veth peer name v1 netns " + peer), 0);
  ASSERT_EQ(Sh(in + "sh -c 'ip link set lo up && ip addr add 10.73.1.1/24 dev v0 && ip link set v0 up && "
                    "ip route add default via " + kDroppedAddr + "'"),
            0);
  ASSERT_EQ(Sh(at_peer + "sh -c 'ip link set lo up && ip addr add " + kDroppedAddr + "/24 dev v1 && ip link set v1 up'"),
            0);
  ASSERT_EQ(Sh(in + "sh -c \"nft add table inet vdtest && nft 'add chain inet vdtest out { type filter hook output "
                    "priority 0; }' && nft add rule inet vdtest out ip daddr " + kDroppedAddr + " drop\""),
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

TEST_F(Inside, OutputDropRebindsOncePerFiveSeconds) {
  rozivodod::transportFixture f;
  auto o = f.options();
  o.TestOnlyPacketListener = nullptr;  // the system's sockets, bound as in the product
  auto c = rozivodod::NewConn(o);
  ASSERT_TRUE(c.ok()) << c.error().String();
  const auto dst = platform::net::AddrPort(platform::net::MustParseAddr(kDroppedAddr), 9);
  const std::vector<uint8_t> pkt = {1, 2, 3};
  auto first = (*c)->sendUDP(dst, pkt, false, false);
  EXPECT_TRUE(platform::net::IsErrno(first.err, EPERM)) << first.err.String();
  f.clock->Advance(platform::Second);
  auto second = (*c)->sendUDP(dst, pkt, false, false);
  EXPECT_TRUE(platform::net::IsErrno(second.err, EPERM)) << second.err.String();
  EXPECT_EQ(f.log.count("rozivodod: performing rebind due to \"operation-not-permitted\""), 1) << f.log.all();
  EXPECT_EQ(f.log.count("rozivodod: not performing \"operation-not-permitted\" rebind due to throttle"), 1);
  // The rebind kept the port.
  EXPECT_NE((*c)->LocalPort(), 0);
  EXPECT_FALSE((*c)->Close());
}

}  // namespace
}  // namespace vd
