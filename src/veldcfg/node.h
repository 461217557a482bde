// A node (the self node or a peer) as the coordination server describes it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"
#include "platform/time/time.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/dnstype/dnstype.h"
#include "types/key/node.h"
#include "veldcfg/capmap.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/ids.h"

namespace vd::veldcfg {

// The fields of a node that few networks set, kept apart (Node::rare).
struct NodeRareFields {
  std::optional<platform::net::Addr> SelfNodeV4MasqAddrForThisPeer;
  std::optional<platform::net::Addr> SelfNodeV6MasqAddrForThisPeer;
  bool IsWireGuardOnly = false;
  bool IsJailed = false;
  json::List<std::shared_ptr<dnstype::Resolver>> ExitNodeDNSResolvers;
  veldcfg::StableVeldnetID StableVeldnetID;

  VD_JSON_RECORD(NodeRareFields, (SelfNodeV4MasqAddrForThisPeer, OmitZero), (SelfNodeV6MasqAddrForThisPeer, OmitZero),
                 (IsWireGuardOnly, OmitZero), (IsJailed, OmitZero), (ExitNodeDNSResolvers, OmitEmpty),
                 (StableVeldnetID, OmitZero))
};

struct Node {
  NodeID ID;
  StableNodeID StableID;
  std::string Name;  // fully qualified, may end in a dot
  UserID User;
  UserID Sharer;
  key::NodePublic Key;
  platform::WallTime KeyExpiry;  // zero: never
  json::Bytes KeySignature;
  key::MachinePublic Machine;
  key::DiscoPublic DiscoKey;
  json::List<platform::net::Prefix> Addresses;
  json::List<platform::net::Prefix> AllowedIPs;
  json::List<platform::net::AddrPort> Endpoints;
  json::SharedString LegacyDERPString;  // "127.3.3.40:<region>"; the map session clears it
  HostinfoView Hostinfo;
  platform::WallTime Created;
  json::List<std::string> Tags;
  json::List<platform::net::Prefix> PrimaryRoutes;
  std::optional<platform::WallTime> LastSeen;
  json::List<NodeCapability> Capabilities;
  NodeCapMap CapMap;
  std::string ComputedName;
  json::SharedString computedHostIfDifferent;  // not serialised
  std::string ComputedNameWithHost;
  json::SharedString DataPlaneAuditLogID;
  // The small fields side by side, so that they share their padding (their
  // JSON members stay in the order the declaration below gives).
  DERPRegionID HomeDERP = 0;
  CapabilityVersion Cap = 0;
  std::optional<bool> Online;
  bool MachineAuthorized = false;
  bool UnsignedPeerAPIOnly = false;
  bool Expired = false;
  // The masquerade addresses, the WireGuard-only and jailed marks, the exit
  // node's resolvers and the network's stable ID: read through rare->, set
  // through rare.mut(); their JSON members stay where they were, after
  // Expired. A peer that has none of them costs one pointer.
  json::SideRecord<NodeRareFields> rare;

  // Fills ComputedName, computedHostIfDifferent and ComputedNameWithHost from
  // Name (without the veldnet's DNS suffix) and the host name.
  void InitDisplayNames(std::string_view dns_suffix);

  // Equality of the fields that matter for configuration (not
  // DataPlaneAuditLogID nor ExitNodeDNSResolvers); absent and empty address
  // lists differ, capability lists and maps compare by content.
  bool Equal(const Node& o) const;
  friend bool operator==(const Node& a, const Node& b) { return a.Equal(b); }

  // A deep copy; every capability's value list is present in the copy. The
  // Hostinfo view is shared.
  Node Clone() const;

  VD_JSON_RECORD_BASE(Node, (ID), (StableID), (Name), (User), (Sharer, OmitZero), (Key), (KeyExpiry, OmitZero),
                      (KeySignature, OmitEmpty), (Machine, OmitZero), (DiscoKey, OmitZero), (Addresses),
                      (AllowedIPs, OmitZero), (Endpoints, OmitEmpty), (LegacyDERPString, "DERP", OmitZero),
                      (HomeDERP, OmitZero), (Hostinfo, OmitZero), (Created, OmitZero), (Cap, OmitZero),
                      (Tags, OmitEmpty), (PrimaryRoutes, OmitEmpty), (LastSeen, OmitEmpty), (Online, OmitEmpty),
                      (MachineAuthorized, OmitEmpty), (Capabilities, OmitEmpty), (CapMap, OmitEmpty),
                      (UnsignedPeerAPIOnly, OmitZero), (ComputedName, OmitZero), (ComputedNameWithHost, OmitZero),
                      (DataPlaneAuditLogID, OmitZero), (Expired, OmitZero), (rare, Embed))
};
using NodeView = Node::View;

// Both absent, or both present and Equal.
bool NodesEqual(const Node* a, const Node* b);

}  // namespace vd::veldcfg
