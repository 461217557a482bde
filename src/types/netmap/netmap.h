// NetworkMap: the node's current view of its veldnet, built by the control
// client from the accumulated map responses and then only read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "util/set/set.h"
#include "veldcfg/control.h"
#include "veldcfg/node.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace vd::netmap {

namespace json = platform::json;

// Address to the service it belongs to.
using IPServiceMappings = std::map<platform::net::Addr, veldcfg::ServiceName>;

struct NetworkMap {
  bool Cached = false;  // loaded from the disk cache
  veldcfg::NodeView SelfNode;
  set::Set<veldcfg::NodeCapability> AllCaps;
  key::NodePublic NodeKey;
  key::MachinePublic MachineKey;
  std::vector<veldcfg::NodeView> Peers;  // sorted by ID
  veldcfg::DNSConfig DNS;
  // The packet filter: PacketFilterRules compiled (the rules that compile).
  std::shared_ptr<const std::vector<filtertype::Match>> PacketFilter;
  json::List<veldcfg::FilterRule> PacketFilterRules;
  std::shared_ptr<const veldcfg::SSHPolicy> SSHPolicy;
  bool CollectServices = false;
  std::shared_ptr<const veldcfg::DERPMap> DERPMap;
  std::map<veldcfg::DisplayMessageID, veldcfg::DisplayMessage> DisplayMessages;
  bool VKAEnabled = false;
  std::array<uint8_t, 32> VKAHead{};  // valid when VKAEnabled
  std::string Domain;
  std::string DomainAuditLogID;
  std::map<veldcfg::UserID, veldcfg::UserProfileView> UserProfiles;

  // The "service-host" table of the self node, when it holds exactly one value.
  std::optional<veldcfg::ServiceIPMappings> GetVIPServiceIPMap() const;
  std::optional<IPServiceMappings> GetIPVIPServiceMap() const;
  // Each "services/" capability's first value, by the service's own name.
  std::optional<std::map<veldcfg::ServiceName, veldcfg::ServiceDetails>> Services() const;
  // Whether a peer's primary routes hold anything but a single node address.
  bool AnyPeersAdvertiseRoutes() const;
  std::string VeldDNSSuffix() const;
  std::string VeldnetDisplayName() const;

  // The header line and one line per peer.
  std::string Concise() const;
  // Appends the header line: "netmap: self: <key> auth=<machine status>
  // u=<user> [<addresses>]" and a line end.
  void PrintConciseHeader(std::string& out) const;
  std::string String() const { return Concise(); }
  // The lines that changed from old to this map, "-" old and "+" new.
  std::string ConciseDiffFrom(const NetworkMap& old) const;

  // A copy that owns new copies of every node, profile, rule, relay map and
  // policy: nothing mutable is shared with this map.
  NetworkMap DeepClone() const;
};

// The name trimmed of dots at both ends, without its first label; a name
// without a dot is returned whole.
std::string VeldDNSSuffixOfNodeName(std::string_view name);

}  // namespace vd::netmap
