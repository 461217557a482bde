#include "vdtest/netns/dropped_link.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fmt/fmt.h"

namespace vd::vdtest {

namespace {

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

void RunInsideDroppedLink(const std::string& name_prefix, const char* inside_env, const std::string& subnet) {
  if (std::getenv(inside_env)) GTEST_SKIP() << "already inside the namespace";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (Sh("command -v nft >/dev/null && command -v ip >/dev/null") != 0) GTEST_SKIP() << "needs ip and nft";
  const std::string ns = platform::Sprintf("%s%d", name_prefix, getpid());
  const std::string peer = platform::Sprintf("%sp%d", name_prefix, getpid());
  const std::string dropped = subnet + ".2";
  ASSERT_EQ(Sh("ip netns add " + ns + " && ip netns add " + peer), 0);
  struct Cleanup {
    std::string ns, peer;
    ~Cleanup() { (void)Sh("ip netns del " + ns + " 2>/dev/null; ip netns del " + peer + " 2>/dev/null"); }
  } cleanup{ns, peer};
  const std::string in = "ip netns exec " + ns + " ", at_peer = "ip netns exec " + peer + " ";
  // The node's namespace reaches the dropped address over a veth link that
  // carries its default route (the node's sockets bind to that link).
  ASSERT_EQ(Sh("ip link add v0 netns " + ns + " type veth peer name v1 netns " + peer), 0);
  ASSERT_EQ(Sh(in + "sh -c 'ip link set lo up && ip addr add " + subnet + ".1/24 dev v0 && ip link set v0 up && " +
               "ip route add default via " + dropped + "'"),
            0);
  ASSERT_EQ(Sh(at_peer + "sh -c 'ip link set lo up && ip addr add " + dropped + "/24 dev v1 && ip link set v1 up'"), 0);
  ASSERT_EQ(Sh(in + "sh -c \"nft add table inet vdtest && nft 'add chain inet vdtest out { type filter hook output " +
               "priority 0; }' && nft add rule inet vdtest out ip daddr " + dropped + " drop\""),
            0);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  EXPECT_EQ(Sh(platform::Sprintf("%s=1 %s %s --gtest_filter='Inside.*'", inside_env, in, std::string(self))), 0);
}

}  // namespace vd::vdtest
