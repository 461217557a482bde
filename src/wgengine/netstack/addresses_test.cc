#include "wgengine/netstack/addresses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/net/prefix.h"
#include "platform/sync/mutex.h"

namespace vd::netstack {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;
using platform::net::Prefix;

class NodeAddressesTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::netstack::Options o;
    o.Output = [](std::span<const std::span<const uint8_t>>) {};
    stack_ = std::move(*platform::netstack::Stack::Create(std::move(o)));
    addrs_ = std::make_unique<NodeAddresses>(*stack_, logger::Logf([this](std::string_view f, logger::Args a) {
      platform::MutexLock l(mu_);
      lines_.push_back(logger::Logf::Format(f, a));
    }));
  }

  // Queued address changes log on the core thread: they are done before the
  // fixture goes.
  void TearDown() override { (void)stack_->Close(); }

  // A map whose self node has these addresses and allowed addresses, and
  // the given service-host table (JSON, may be empty).
  static netmap::NetworkMap Map(std::vector<std::string> addrs, std::vector<std::string> allowed,
                                std::string service_hosts = "") {
    veldcfg::Node self;
    for (auto& a : addrs) self.Addresses.push_back(MustParsePrefix(a));
    for (auto& a : allowed) self.AllowedIPs.push_back(MustParsePrefix(a));
    if (!service_hosts.empty()) {
      EXPECT_FALSE(platform::json::Unmarshal(R"({"service-host":[)" + service_hosts + "]}", self.CapMap));
    }
    netmap::NetworkMap nm;
    nm.SelfNode = platform::json::NewView(std::move(self));
    return nm;
  }

  // What the stack holds, once the queued changes are made.
  std::vector<std::string> Registered() {
    (void)platform::netstack::CountEngineObjects();  // the core thread has caught up
    std::vector<std::string> out;
    for (const Prefix& p : stack_->Addresses()) out.push_back(p.String());
    std::sort(out.begin(), out.end());
    return out;
  }

  using Strings = std::vector<std::string>;
  std::unique_ptr<platform::netstack::Stack> stack_;
  std::unique_ptr<NodeAddresses> addrs_;
  platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST_F(NodeAddressesTest, RegistrationFollowsTheMap) {
  struct Case {
    const char* name;
    netmap::NetworkMap nm;
    bool process_subnets;
    std::vector<std::string> want;
  };
  const std::string svc = R"({"svc:web":["100.100.5.5"]})";
  Case cases[] = {
      {"self addresses", Map({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}, {"192.168.7.0/24"}), false,
       {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}},
      {"allowed addresses with subnets on", Map({"100.64.0.1/32"}, {"100.64.0.1/32", "192.168.7.0/24"}), true,
       {"100.64.0.1/32", "192.168.7.0/24"}},
      {"a VIP service address as a host prefix", Map({"100.64.0.1/32"}, {}, svc), false,
       {"100.100.5.5/32", "100.64.0.1/32"}},
      {"no self node", netmap::NetworkMap{}, false, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    addrs_->SetProcessSubnets(c.process_subnets);
    addrs_->UpdateNetstackIPs(&c.nm);
    EXPECT_EQ(Registered(), c.want);
  }
  addrs_->UpdateNetstackIPs(nullptr);
  EXPECT_EQ(Registered(), Strings{});
  platform::MutexLock l(mu_);
  for (const char* want : {"[v2] netstack: registered IP 192.168.7.0/24", "[v2] netstack: deregistered IP 192.168.7.0/24"}) {
    EXPECT_NE(std::find(lines_.begin(), lines_.end(), want), lines_.end()) << want;
  }
}

TEST_F(NodeAddressesTest, Predicates) {
  auto nm = Map({"100.64.0.1/32", "fd7a:115c:a1e0::/48"}, {}, R"({"svc:web":["100.100.5.5","fd7a:115c:a1e0::53:5"]})");
  addrs_->UpdateNetstackIPs(&nm);
  struct Case {
    const char* addr;
    bool local, vip;
  };
  for (Case c : {Case{"100.64.0.1", true, false}, Case{"100.64.0.2", false, false},
                 Case{"fd7a:115c:a1e0::99", true, false}, Case{"fd7a:115c:a1e0::53:5", true, true},
                 Case{"100.100.5.5", false, true}}) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(addrs_->IsLocalIP(MustParseAddr(c.addr)), c.local);
    EXPECT_EQ(addrs_->IsVIPServiceIP(MustParseAddr(c.addr)), c.vip);
  }
  addrs_->UpdateNetstackIPs(nullptr);
  EXPECT_FALSE(addrs_->IsLocalIP(MustParseAddr("100.64.0.1")));
  EXPECT_FALSE(addrs_->IsVIPServiceIP(MustParseAddr("100.100.5.5")));
}

TEST_F(NodeAddressesTest, ReferencesKeepAddresses) {
  const auto subnet = MustParseAddr("192.168.7.9");
  auto nm = Map({"100.64.0.1/32"}, {});
  addrs_->UpdateNetstackIPs(&nm);
  // Two references register the address once; it stays until the last goes.
  addrs_->AddSubnetAddress(subnet);
  addrs_->AddSubnetAddress(subnet);
  EXPECT_EQ(Registered(), (Strings{"100.64.0.1/32", "192.168.7.9/32"}));
  // A new map does not take a referenced address away.
  addrs_->UpdateNetstackIPs(&nm);
  EXPECT_EQ(Registered(), (Strings{"100.64.0.1/32", "192.168.7.9/32"}));
  addrs_->RemoveSubnetAddress(subnet);
  EXPECT_EQ(Registered(), (Strings{"100.64.0.1/32", "192.168.7.9/32"}));
  addrs_->RemoveSubnetAddress(subnet);
  EXPECT_EQ(Registered(), Strings{"100.64.0.1/32"});

  // A map without a self node removes everything but referenced addresses.
  addrs_->AddSubnetAddress(subnet);
  addrs_->UpdateNetstackIPs(nullptr);
  EXPECT_EQ(Registered(), Strings{"192.168.7.9/32"});
}

// A flow's release never deregisters an address the map wants, such as a
// VIP service address a UDP flow took a reference on.
TEST_F(NodeAddressesTest, ReleaseKeepsWantedAddresses) {
  auto nm = Map({"100.64.0.1/32"}, {}, R"({"svc:web":["100.100.5.5"]})");
  addrs_->UpdateNetstackIPs(&nm);
  const auto vip = MustParseAddr("100.100.5.5");
  addrs_->AddSubnetAddress(vip);
  addrs_->RemoveSubnetAddress(vip);
  EXPECT_EQ(Registered(), (Strings{"100.100.5.5/32", "100.64.0.1/32"}));
}

TEST_F(NodeAddressesTest, ActiveVIPServicesSkipInvalidNames) {
  std::vector<veldcfg::ServiceName> names = {veldcfg::ServiceName("svc:web"), veldcfg::ServiceName("web"),
                                             veldcfg::ServiceName("svc:db")};
  addrs_->UpdateActiveVIPServices(names);
  auto active = addrs_->ActiveVIPServices();
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, (std::set<veldcfg::ServiceName>{veldcfg::ServiceName("svc:db"), veldcfg::ServiceName("svc:web")}));
}

}  // namespace
}  // namespace vd::netstack
