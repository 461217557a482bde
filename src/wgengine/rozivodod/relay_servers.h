// Peer-relay servers as this node sees them: which nodes may serve as relay
// servers for this node (the packet filter grants them the relay-target
// capability towards the self node), and the two bus events through which the transport reaches
// a relay server living in the same process.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "disco/disco.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "veldcfg/node.h"
#include "wgengine/filter/filter.h"

namespace vd::rozivodod {

// A node that may serve as a relay server for this node, with the home
// region through which it is reached. Compared by all three fields.
struct candidatePeerRelay {
  key::NodePublic nodeKey = {};
  key::DiscoPublic discoKey = {};
  uint16_t derpHomeRegionID = 0;
  friend auto operator<=>(const candidatePeerRelay&, const candidatePeerRelay&) = default;
};

// An allocation request for the relay server of this process: one received
// from a peer over a relay region, or this node's own.
struct UDPRelayAllocReq {
  key::NodePublic RxFromNodeKey = {};
  key::DiscoPublic RxFromDiscoKey = {};
  disco::AllocateUDPRelayEndpointRequest Message = {};
};

// The relay server's answer to a UDPRelayAllocReq, naming its requester.
struct UDPRelayAllocResp {
  key::NodePublic ReqRxFromNodeKey = {};
  key::DiscoPublic ReqRxFromDiscoKey = {};
  disco::AllocateUDPRelayEndpointResponse Message = {};
};

// Nodes whose capability version is at most this one know no peer relays.
inline constexpr int64_t kRelayMinCapVersionExclusive = 120;

// Whether src holds capability cap towards dst under the filter f: decided
// by the first pair of single addresses of the same family, src's in order,
// then dst's. False without a filter, without either node, or for a source
// that may only reach unsigned peer APIs.
bool nodeHasCap(const filter::Filter* f, const veldcfg::Node* src, const veldcfg::Node* dst, std::string_view cap);

// n as a relay server candidate of self, or nothing: n must be new enough
// (the self node need not be) and hold the relay-target capability towards
// self.
std::optional<candidatePeerRelay> relayCandidate(const filter::Filter* f, const veldcfg::Node* self,
                                                 const veldcfg::Node* n);

// Every candidate among the peers and, last, the self node.
std::set<candidatePeerRelay> relayServersSet(const filter::Filter* f, const veldcfg::NodeView& self,
                                             std::span<const veldcfg::NodeView> peers);

}  // namespace vd::rozivodod
