// The network snapshot and change monitor against the kernel: a dummy link
// with an address and a default route inside a fresh network namespace.
//
// Netns.RunInside (root only) makes the namespace, runs this binary inside it
// with `ip netns exec` and the filter Inside.*, and deletes the namespace
// whatever happens. The Inside tests skip unless they run there.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "net/netmon/monitor.h"
#include "platform/fmt/fmt.h"
#include "util/clientmetric/clientmetric.h"
#include "vdtest/wait/wait_until.h"

namespace vd::netmon {
namespace {

constexpr const char* kInsideEnv = "VD_NETMON_INSIDE_NETNS";

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(Netns, RunInside) {
  if (std::getenv(kInsideEnv)) GTEST_SKIP() << "already inside the namespace";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  const std::string ns = platform::Sprintf("vdnetmon%d", getpid());
  ASSERT_EQ(Sh("ip netns add " + ns), 0);
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)Sh("ip netns del " + ns + " 2>/dev/null"); }
  } cleanup{ns};
  // /proc/self/exe inside the shell would name the shell: name this binary.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string full = platform::Sprintf("%s=1 ip netns exec %s %s --gtest_filter='Inside.*'", kInsideEnv, ns,
                                             std::string(self));
  EXPECT_EQ(Sh(full), 0);
}

int64_t CounterValue(std::string_view name) {
  const auto all = clientmetric::Metrics();  // held for the loop
  for (const clientmetric::Metric* m : *all)
    if (m->Name() == name) return m->Value();
  return 0;
}

class Inside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kInsideEnv)) GTEST_SKIP() << "runs inside the namespace that Netns.RunInside makes";
    RegisterMetrics();
    // This kernel has no dummy links: a veth pair with both ends here
    // stands in (its peer needs to be up for the link to have a carrier).
    ASSERT_EQ(Sh("ip link add dum0 type veth peer name dum0peer"), 0);
    // No IPv6 link-local addresses: they would appear at times of their own.
    std::ofstream("/proc/sys/net/ipv6/conf/dum0/disable_ipv6") << "1";
    std::ofstream("/proc/sys/net/ipv6/conf/dum0peer/disable_ipv6") << "1";
    ASSERT_EQ(Sh("ip addr add 10.99.0.2/24 dev dum0 && ip link set dum0peer up && ip link set dum0 up && "
                 "ip route add default dev dum0"),
              0);
    // A veth end reports its carrier a moment after it is set up.
    ASSERT_TRUE(vdtest::WaitUntil([] {
      auto s = getState();
      return s.ok() && (*s)->DefaultRouteInterface == "dum0";
    }));
  }
  void TearDown() override {
    if (mon_) {
      EXPECT_FALSE(mon_->Close());
    }
    if (bus_) bus_->Close();
    if (std::getenv(kInsideEnv)) (void)Sh("ip link del dum0 2>/dev/null");
  }

  void StartMonitor() {
    bus_ = eventbus::New();
    cli_ = bus_->Client("test");
    sub_ = eventbus::SubscribeFunc<ChangeDelta>(*cli_, [this](const ChangeDelta& d) {
      platform::MutexLock lock(mu_);
      deltas_.push_back(d);
    });
    auto m = Monitor::New(bus_, logger::DiscardLogf());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mon_ = *m;
    mon_->Start();
  }
  size_t Count() {
    platform::MutexLock lock(mu_);
    return deltas_.size();
  }
  ChangeDelta At(size_t i) {
    platform::MutexLock lock(mu_);
    return deltas_.at(i);
  }
  // Waits until a check requested now has found nothing new: every
  // notification before it has then been handled.
  void Quiesce() {
    const int64_t eq = CounterValue("netmon_link_change_eq");
    mon_->Poll();
    ASSERT_TRUE(vdtest::WaitUntil([&] {
      if (CounterValue("netmon_link_change_eq") > eq) return true;
      mon_->Poll();
      return false;
    }));
  }

  std::shared_ptr<eventbus::Bus> bus_;
  std::shared_ptr<eventbus::Client> cli_;
  eventbus::SubscriberFunc<ChangeDelta> sub_;
  std::shared_ptr<Monitor> mon_;
  platform::Mutex mu_;
  std::vector<ChangeDelta> deltas_ GUARDED_BY(mu_);
};

TEST_F(Inside, SnapshotOfDummyLink) {
  auto s = getState();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->String(), "interfaces.State{defaultRoute=dum0 ifs={dum0:[10.99.0.2/24]} v4=true v6=false}");
  EXPECT_TRUE((*s)->AnyInterfaceUp());
  auto dr = DefaultRoute();
  ASSERT_TRUE(dr.ok());
  EXPECT_EQ(dr->InterfaceName, "dum0");
  auto local = LocalAddresses();
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->regular, (std::vector<Addr>{platform::net::MustParseAddr("10.99.0.2")}));
  auto idx = Monitor::NewStatic()->WindowsDefaultInterfaceIndex(sys::kFamilyV4);
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(static_cast<int>(*idx), dr->InterfaceIndex);
}

TEST_F(Inside, AddedAddressGivesOneChange) {
  StartMonitor();
  ASSERT_EQ(Sh("ip addr add 10.99.0.3/24 dev dum0"), 0);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return Count() >= 1; }));
  Quiesce();
  ASSERT_EQ(Count(), 1u);
  ChangeDelta d = At(0);
  EXPECT_TRUE(d.InterfaceIPsChanged);
  EXPECT_TRUE(d.RebindLikelyRequired);
  EXPECT_TRUE(d.CurrentState()->HasIP(platform::net::MustParseAddr("10.99.0.3")));
  const std::string desc = d.StateDesc();
  EXPECT_NE(desc.find(" rebind-reason=[ips-changed]"), std::string::npos) << desc;
  EXPECT_NE(desc.find(" diff: ips dum0: [10.99.0.2/24]->[10.99.0.2/24 10.99.0.3/24]"), std::string::npos) << desc;
  EXPECT_TRUE(mon_->InterfaceState()->HasIP(platform::net::MustParseAddr("10.99.0.3")));
}

TEST_F(Inside, LinkDownLeavesNoInterfaceUp) {
  StartMonitor();
  ASSERT_TRUE(mon_->InterfaceState()->AnyInterfaceUp());
  ASSERT_EQ(Sh("ip link set dum0 down"), 0);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return Count() >= 1 && !At(Count() - 1).AnyInterfaceUp(); }));
  Quiesce();
  // The first delta without an interface up is the one that lost IPv4 (a
  // later one may follow as the link's routes go).
  size_t first = 0;
  while (At(first).AnyInterfaceUp()) ++first;
  EXPECT_TRUE(At(first).AvailableProtocolsChanged);
  EXPECT_FALSE(At(Count() - 1).AnyInterfaceUp());
  EXPECT_FALSE(mon_->InterfaceState()->AnyInterfaceUp());
}

TEST_F(Inside, BurstOfChangesGivesAtMostTwo) {
  StartMonitor();
  std::string batch;
  for (int i = 1; i <= 20; ++i) batch += platform::Sprintf("addr add 10.99.1.%d/24 dev dum0\n", i);
  const auto start = std::chrono::steady_clock::now();
  FILE* p = popen("ip -batch -", "w");
  ASSERT_NE(p, nullptr);
  fwrite(batch.data(), 1, batch.size(), p);
  ASSERT_EQ(pclose(p), 0);
  // The monitor reads the state at most once a second: a burst within a
  // second gives the first change and one after the wait. A loaded machine
  // may stretch the burst over more seconds, each allowing one more.
  const auto took = std::chrono::steady_clock::now() - start;
  const size_t seconds = static_cast<size_t>(took / std::chrono::seconds(1));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return Count() >= 1; }));
  Quiesce();
  EXPECT_LE(Count(), 2u + seconds) << "the burst took " << took / std::chrono::milliseconds(1) << " ms";
  EXPECT_TRUE(mon_->InterfaceState()->HasIP(platform::net::MustParseAddr("10.99.1.20")));
}

}  // namespace
}  // namespace vd::netmon
