// Incremental peer changes: delta-only map responses turned into mutations
// that consumers apply to their own peer tables instead of a full map.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/time/time.h"
#include "veldcfg/control.h"
#include "veldcfg/node.h"

namespace vd::netmap {

namespace json = platform::json;

// One change to one peer. Apply changes a node record in place (removal and
// upsert leave it alone: the consumer removes or replaces the peer).
class NodeMutation {
 public:
  virtual ~NodeMutation() = default;
  virtual void Apply(veldcfg::Node& n) const = 0;
  virtual veldcfg::NodeID NodeIDBeingMutated() const = 0;
};
using NodeMutationPtr = std::shared_ptr<const NodeMutation>;

class mutatingNodeID : public NodeMutation {
 public:
  explicit mutatingNodeID(veldcfg::NodeID id) : id_(id) {}
  veldcfg::NodeID NodeIDBeingMutated() const override { return id_; }

 private:
  veldcfg::NodeID id_;
};

class NodeMutationRemove : public mutatingNodeID {
 public:
  using mutatingNodeID::mutatingNodeID;
  void Apply(veldcfg::Node&) const override {}
};

class NodeMutationUpsert : public NodeMutation {
 public:
  explicit NodeMutationUpsert(veldcfg::NodeView n) : Node(std::move(n)) {}
  void Apply(veldcfg::Node&) const override {}
  veldcfg::NodeID NodeIDBeingMutated() const override { return Node.valid() ? Node.get()->ID : veldcfg::NodeID(); }
  veldcfg::NodeView Node;
};

class NodeMutationOnline : public mutatingNodeID {
 public:
  NodeMutationOnline(veldcfg::NodeID id, bool online) : mutatingNodeID(id), Online(online) {}
  void Apply(veldcfg::Node& n) const override { n.Online = Online; }
  bool Online;
};

class NodeMutationLastSeen : public mutatingNodeID {
 public:
  NodeMutationLastSeen(veldcfg::NodeID id, platform::Time t) : mutatingNodeID(id), LastSeen(t) {}
  void Apply(veldcfg::Node& n) const override { n.LastSeen = LastSeen; }
  platform::Time LastSeen;
};

class NodeMutationDERPHome : public mutatingNodeID {
 public:
  NodeMutationDERPHome(veldcfg::NodeID id, veldcfg::DERPRegionID r) : mutatingNodeID(id), DERPRegion(r) {}
  void Apply(veldcfg::Node& n) const override { n.HomeDERP = DERPRegion; }
  veldcfg::DERPRegionID DERPRegion;
};

class NodeMutationEndpoints : public mutatingNodeID {
 public:
  NodeMutationEndpoints(veldcfg::NodeID id, json::List<platform::net::AddrPort> eps)
      : mutatingNodeID(id), Endpoints(std::move(eps)) {}
  // A copy: an absent list stays absent, an empty one present and empty.
  void Apply(veldcfg::Node& n) const override { n.Endpoints = Endpoints; }
  json::List<platform::net::AddrPort> Endpoints;
};

// The mutations of a delta-only response, sorted by node ID (stable: one
// peer's mutations keep the order removal, upsert, patches, online, last
// seen); nullopt when the response carries anything else or a patch that
// has no mutation kind. A zero receipt time means now.
std::optional<std::vector<NodeMutationPtr>> MutationsFromMapResponse(const veldcfg::MapResponse& r,
                                                                     platform::Time now);
// The mutations one peer change amounts to; nullopt when it cannot be
// expressed (or is absent or names node 0).
std::optional<std::vector<NodeMutationPtr>> NodeMutationsFromPatch(const veldcfg::PeerChange* p);

}  // namespace vd::netmap
