// Small relay maps for the probe's tests.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "veldcfg/derpmap.h"

namespace vd::netcheck::testing {

// The constructor has a default for everything but the name, so a test can write {"n1"} for an
// ordinary relay node and spell out more only for a special one, as {"stun", "", "", "", true}
// does for a STUN-only node.
struct NodeSpec {
  NodeSpec(std::string name, std::string ipv4 = "", std::string ipv6 = "", std::string stun_test_ip = "",
           bool stun_only = false, int stun_port = 0)
      : name(std::move(name)), ipv4(std::move(ipv4)), ipv6(std::move(ipv6)), stun_test_ip(std::move(stun_test_ip)),
        stun_only(stun_only), stun_port(stun_port) {}
  std::string name;
  std::string ipv4;
  std::string ipv6;
  std::string stun_test_ip;
  bool stun_only;
  int stun_port;
};

struct RegionSpec {
  RegionSpec(veldcfg::DERPRegionID id, std::initializer_list<NodeSpec> nodes, bool avoid = false,
             bool no_measure = false)
      : id(id), nodes(nodes), avoid(avoid), no_measure(no_measure) {}
  veldcfg::DERPRegionID id;
  std::vector<NodeSpec> nodes;
  bool avoid;
  bool no_measure;
};

// Derives the remaining fields from the specs: region 9 with node "stun" gets the code "r9" and
// the host name "stun.example".
inline veldcfg::DERPMap MakeMap(std::initializer_list<RegionSpec> regions) {
  veldcfg::DERPMap dm;
  for (const RegionSpec& r : regions) {
    auto reg = std::make_shared<veldcfg::DERPRegion>();
    reg->RegionID = r.id;
    reg->RegionCode = "r" + std::to_string(r.id);
    reg->Avoid = r.avoid;
    reg->NoMeasureNoHome = r.no_measure;
    for (const NodeSpec& n : r.nodes) {
      auto node = std::make_shared<veldcfg::DERPNode>();
      node->Name = n.name;
      // The node repeats its region's number, so the two cannot disagree.
      node->RegionID = r.id;
      node->HostName = n.name + ".example";
      node->IPv4 = n.ipv4;
      node->IPv6 = n.ipv6;
      node->STUNTestIP = n.stun_test_ip;
      node->STUNOnly = n.stun_only;
      node->STUNPort = n.stun_port;
      reg->Nodes.push_back(node);
    }
    reg->Nodes.SetPresent();
    // A region number given twice keeps only the later spec.
    dm.Regions[r.id] = reg;
  }
  return dm;
}

}  // namespace vd::netcheck::testing
