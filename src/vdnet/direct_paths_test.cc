#include "vdnet/direct_paths.h"

#include <gtest/gtest.h>

#include "platform/json/view.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"
#include "veldcfg/derpmap.h"

namespace vd::vdnet {
namespace {

using platform::net::MustParsePrefix;

veldcfg::NodeView Peer(const char* addr, std::optional<bool> online, bool endpoints) {
  veldcfg::Node n;
  n.Addresses.push_back(MustParsePrefix(std::string(addr) + "/32"));
  n.Online = online;
  if (endpoints) n.Endpoints.push_back(platform::net::MustParseAddrPort("192.0.2.1:41641"));
  return platform::json::NewView(std::move(n));
}

std::vector<std::string> Texts(const std::vector<platform::net::Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// The peers of a map without relays that could answer on a direct path; a
// map with a relay region needs none of this.
TEST(DirectPathTargetsTest, PeersThatCouldAnswer) {
  netmap::NetworkMap nm;
  nm.Peers = {Peer("100.64.0.2", true, true),  Peer("100.64.0.3", false, true), Peer("100.64.0.4", true, false),
              Peer("100.64.0.5", std::nullopt, true), Peer("100.64.0.6", true, true)};
  veldcfg::Node bare;  // no address at all
  bare.Endpoints.push_back(platform::net::MustParseAddrPort("192.0.2.9:1"));
  nm.Peers.push_back(platform::json::NewView(std::move(bare)));

  EXPECT_EQ(Texts(DirectPathTargets(nm, 16)), (std::vector<std::string>{"100.64.0.2", "100.64.0.5", "100.64.0.6"}));
  EXPECT_EQ(Texts(DirectPathTargets(nm, 2)), (std::vector<std::string>{"100.64.0.2", "100.64.0.5"}));

  auto dm = std::make_shared<veldcfg::DERPMap>();
  nm.DERPMap = dm;  // present, with no region: still relay-less
  EXPECT_EQ(DirectPathTargets(nm, 16).size(), 3u);
  dm->Regions[1] = std::make_shared<veldcfg::DERPRegion>();
  EXPECT_TRUE(DirectPathTargets(nm, 16).empty());
}

}  // namespace
}  // namespace vd::vdnet
