// What the packet filter for traffic from peers is built from: the self
// node's addresses, the control plane's rules (refused when they would let
// unsigned nodes in), the destinations that count as this node, the
// sources whose traffic is logged, and shields up. The backend rebuilds the
// filter only when these inputs change. Pure functions; the machine's
// interfaces are handed in.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ipn/ipnlocal/exitdns.h"
#include "ipn/ipnlocal/routerconfig.h"
#include "ipn/prefs.h"
#include "net/prefixtable/ipset.h"
#include "platform/error/error.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "veldcfg/ssh.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace vd::ipnlocal {

// The inputs of the last filter built.
struct filterInputs {
  bool HaveNetmap = false;
  std::vector<Prefix> Addrs;
  std::vector<filtertype::Match> FilterMatch;
  prefixtable::IPSet LocalNets;
  prefixtable::IPSet LogNets;
  bool ShieldsUp = false;
  std::shared_ptr<const veldcfg::SSHPolicy> SSHPolicy;

  bool Equal(const filterInputs& o) const;
  filterInputs Clone() const { return *this; }
};

// Whether matches would let a peer marked UnsignedPeerAPIOnly send
// traffic: a rule whose sources overlap such a peer's addresses and that
// has a destination.
bool packetFilterPermitsUnlockedNodes(const peerMap& peers, const std::vector<filtertype::Match>& matches);

// Adds the addresses of the self node's hosted services ("service-host").
platform::Error addServiceIPs(prefixtable::IPSetBuilder& b, const veldcfg::Node* self);

// The destinations of an advertised default route that count as this node:
// the route without the machine's networks, the private, link-local,
// multicast and node ranges, with the machine's own addresses inside the
// route added back (unless they lie in those ranges).
platform::Result<prefixtable::IPSet> shrinkDefaultRoute(const Prefix& route, const prefixtable::IPSet& interface_routes,
                                                        const std::vector<Addr>& host_addrs);

// The inputs for the preferences (null: none) and the network map (null:
// none); matches are the node view's compiled rules, and permits_unlocked
// what packetFilterPermitsUnlockedNodes said of them. rejected tells that
// the rules were refused.
struct filterBuild {
  filterInputs in;
  bool rejected = false;
};
filterBuild computeFilterInputs(const ipn::Prefs* prefs, const netmap::NetworkMap* nm,
                                const std::vector<filtertype::Match>& matches, bool permits_unlocked,
                                const std::function<platform::Result<interfaceRouteSet>()>& ifroutes,
                                const logger::Logf& logf);

}  // namespace vd::ipnlocal
