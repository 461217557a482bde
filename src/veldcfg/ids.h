// Identifier types of the control protocol.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace vd::veldcfg {

// A numeric ID assigned by the coordination server: a JSON number, the decimal
// number as a JSON map key, and "<prefix>:%d" as its text.
template <class Tag>
struct IntID {
  int64_t v = 0;

  constexpr IntID() = default;
  constexpr explicit IntID(int64_t n) : v(n) {}

  bool IsZero() const { return v == 0; }
  // An ID is a number: OmitEmpty leaves it out when it is 0.
  bool IsEmpty() const { return v == 0; }
  std::string String() const { return std::string(Tag::kPrefix) + std::to_string(v); }

  void MarshalJSON(platform::json::Writer& w) const { w.Int(v); }
  platform::Error UnmarshalJSON(const platform::json::Node& n) {
    return n.IsNull() ? platform::Error() : platform::json::Unmarshal(n, v);
  }
  std::string MarshalJSONKey() const { return std::to_string(v); }
  platform::Error UnmarshalJSONKey(std::string_view s) { return platform::json::Unmarshal(s, v); }

  friend auto operator<=>(const IntID&, const IntID&) = default;
};

// A text ID: a JSON string, the text itself as String and map key.
template <class Tag>
struct TextID {
  std::string v;

  TextID() = default;
  explicit TextID(std::string s) : v(std::move(s)) {}

  bool IsZero() const { return v.empty(); }
  bool IsEmpty() const { return v.empty(); }
  const std::string& String() const { return v; }

  void MarshalJSON(platform::json::Writer& w) const { w.String(v); }
  platform::Error UnmarshalJSON(const platform::json::Node& n) {
    return n.IsNull() ? platform::Error() : platform::json::Unmarshal(n, v);
  }
  std::string MarshalJSONKey() const { return v; }
  platform::Error UnmarshalJSONKey(std::string_view s) {
    v.assign(s);
    return platform::Error();
  }

  friend auto operator<=>(const TextID&, const TextID&) = default;
};

struct NodeIDTag {
  static constexpr std::string_view kPrefix = "nodeid:";
};
struct UserIDTag {
  static constexpr std::string_view kPrefix = "userid:";
};
struct LoginIDTag {
  static constexpr std::string_view kPrefix = "loginid:";
};
struct StableNodeIDTag {};
struct StableVeldnetIDTag {};

using NodeID = IntID<NodeIDTag>;
using UserID = IntID<UserIDTag>;
using LoginID = IntID<LoginIDTag>;
using StableNodeID = TextID<StableNodeIDTag>;
using StableVeldnetID = TextID<StableVeldnetIDTag>;

// The protocol version a node's software speaks.
using CapabilityVersion = int64_t;
inline constexpr CapabilityVersion kCurrentCapabilityVersion = 152;

// A relay region number; valid from 1 to 2^53-1, 0 meaning no region.
using DERPRegionID = int64_t;

// Node and peer capability names.
using NodeCapability = std::string;
using PeerCapability = std::string;

}  // namespace vd::veldcfg

template <class Tag>
struct std::hash<vd::veldcfg::IntID<Tag>> {
  size_t operator()(const vd::veldcfg::IntID<Tag>& id) const { return std::hash<int64_t>()(id.v); }
};
template <class Tag>
struct std::hash<vd::veldcfg::TextID<Tag>> {
  size_t operator()(const vd::veldcfg::TextID<Tag>& id) const { return std::hash<std::string>()(id.v); }
};
