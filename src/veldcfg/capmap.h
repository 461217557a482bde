// Capability maps and the records of the veldnet's virtual services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"
#include "veldcfg/ids.h"
#include "veldcfg/portrange.h"

namespace vd::veldcfg {

namespace json = platform::json;

using RawMessage = json::RawMessage;

// Capability name to its JSON values (a capability without values is still
// present).
using NodeCapMap = json::Map<NodeCapability, json::List<RawMessage>>;
using PeerCapMap = json::Map<PeerCapability, json::List<RawMessage>>;

// Capability names this package's readers use.
inline constexpr std::string_view kNodeAttrServiceHost = "service-host";
inline constexpr std::string_view kNodeAttrServicesPrefix = "services/";
inline constexpr std::string_view kNodeAttrVeldnetDisplayName = "veldnet-display-name";
// The node capability that lets the node's peer API serve its debug pages.
inline constexpr std::string_view kCapabilityDebug = "https://veldrosin.net/cap/debug";
// The peer capabilities that let a peer read those pages (of another user's
// node), and hand public ingress connections to the node.
inline constexpr std::string_view kPeerCapabilityDebugPeer = "veldrosin.net/cap/debug-peer";
inline constexpr std::string_view kPeerCapabilityIngress = "veldrosin.net/cap/ingress";
// The peer capabilities of peer relays: the holder may ask this node to
// allocate relay endpoints; the holder may serve as a relay server for this
// node.
inline constexpr std::string_view kPeerCapabilityRelay = "veldrosin.net/cap/relay";
inline constexpr std::string_view kPeerCapabilityRelayTarget = "veldrosin.net/cap/relay-target";

// Same capabilities with value lists of the same texts in order; an absent
// map equals an empty one.
bool NodeCapMapEqual(const NodeCapMap& a, const NodeCapMap& b);
// Whether name is a key of the map, whatever its values.
inline bool HasCapability(const PeerCapMap& m, const PeerCapability& name) { return m.contains(name); }

namespace detail {
template <class T, class M>
platform::Result<json::List<T>> UnmarshalCapValues(const M& m, const std::string& name) {
  const json::List<RawMessage>* values = nullptr;
  if constexpr (requires { m.Find(name); }) {
    values = m.Find(name);
  } else {
    auto it = m.find(name);
    if (it != m.end()) values = &it->second;
  }
  json::List<T> out = json::List<T>::Empty();
  if (!values) return out;
  out.reserve(values->size());
  for (const RawMessage& raw : *values) {
    T v{};
    if (platform::Error err = json::Unmarshal(std::string_view(raw.Text()), v)) return err;
    out.push_back(std::move(v));
  }
  return out;
}
}  // namespace detail

// The values of capability name decoded as T, in order: empty for an absent
// capability; the first value that does not decode gives its error and no list.
template <class T>
platform::Result<json::List<T>> UnmarshalNodeCapViewJSON(const json::MapView<NodeCapability, json::List<RawMessage>>& m,
                                                         const NodeCapability& name) {
  return detail::UnmarshalCapValues<T>(m, name);
}
template <class T>
platform::Result<json::List<T>> UnmarshalNodeCapJSON(const NodeCapMap& m, const NodeCapability& name) {
  return detail::UnmarshalCapValues<T>(m, name);
}
template <class T>
platform::Result<json::List<T>> UnmarshalCapViewJSON(const json::MapView<PeerCapability, json::List<RawMessage>>& m,
                                                     const PeerCapability& name) {
  return detail::UnmarshalCapValues<T>(m, name);
}
template <class T>
platform::Result<json::List<T>> UnmarshalCapJSON(const PeerCapMap& m, const PeerCapability& name) {
  return detail::UnmarshalCapValues<T>(m, name);
}

// "svc:" followed by one DNS label.
struct ServiceName {
  std::string v;

  ServiceName() = default;
  explicit ServiceName(std::string s) : v(std::move(s)) {}

  const std::string& String() const { return v; }
  bool IsEmpty() const { return v.empty(); }
  // A user-visible error unless the name is "svc:" plus a DNS label of at
  // most 63 bytes.
  platform::Error Validate() const;

  void MarshalJSON(json::Writer& w) const { w.String(v); }
  platform::Error UnmarshalJSON(const json::Node& n) { return n.IsNull() ? platform::Error() : json::Unmarshal(n, v); }
  std::string MarshalJSONKey() const { return v; }
  platform::Error UnmarshalJSONKey(std::string_view s) {
    v.assign(s);
    return platform::Error();
  }
  friend auto operator<=>(const ServiceName&, const ServiceName&) = default;
};

// A virtual service the node hosts.
struct VIPService {
  ServiceName Name;
  json::List<ProtoPortRange> Ports;
  bool Active = false;

  VD_JSON_RECORD(VIPService, (Name), (Ports), (Active))
};

struct C2NVIPServicesResponse {
  json::List<std::shared_ptr<VIPService>> VIPServices;
  std::string ServicesHash;

  VD_JSON_RECORD(C2NVIPServicesResponse, (VIPServices, OmitEmpty), (ServicesHash))
};

using ServiceActionType = std::string;
using ServiceActionAttribute = std::string;

struct ServiceAction {
  ServiceActionType Type;
  uint16_t Port = 0;
  std::string DisplayName;
  json::Map<ServiceActionAttribute, RawMessage> Attributes;

  VD_JSON_RECORD(ServiceAction, (Type), (Port), (DisplayName, OmitZero), (Attributes, OmitZero))
};

// One service as a "services/" capability describes it.
struct ServiceDetails {
  ServiceName Name;
  std::string DisplayName;
  json::List<platform::net::Addr> Addrs;
  json::List<ProtoPortRange> Ports;
  json::List<ServiceAction> Actions;

  VD_JSON_RECORD(ServiceDetails, (Name), (DisplayName, OmitZero), (Addrs, OmitEmpty), (Ports, OmitEmpty),
                 (Actions, OmitZero))
};

// The value of the "service-host" capability.
using ServiceIPMappings = json::Map<ServiceName, json::List<platform::net::Addr>>;

// The value of the app-connector capability.
struct AppConnectorAttr {
  std::string Name;
  json::List<std::string> Domains;
  json::List<platform::net::Prefix> Routes;
  json::List<std::string> Connectors;
  std::string Mode;

  VD_JSON_RECORD(AppConnectorAttr, (Name, "name", OmitEmpty), (Domains, "domains", OmitEmpty),
                 (Routes, "routes", OmitEmpty), (Connectors, "connectors", OmitEmpty), (Mode, "mode", OmitZero))
};

// The value of the web-client peer capability.
struct WebClientCapRule {
  json::List<std::string> CanEdit;

  VD_JSON_RECORD(WebClientCapRule, (CanEdit, "canEdit", OmitEmpty))
};

}  // namespace vd::veldcfg
