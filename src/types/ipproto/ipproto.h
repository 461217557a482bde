// IP protocol numbers as the packet filter, packet logs and the control
// protocol's port ranges name them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace vd::ipproto {

// An IP protocol number (0..255) with display and text forms.
class Proto {
 public:
  constexpr Proto() = default;
  constexpr Proto(uint8_t v) : v_(v) {}  // NOLINT: a number is a protocol
  constexpr operator uint8_t() const { return v_; }  // NOLINT

  // Display name: "TCP", "ICMPv4", ..., "IPProto-%d" for unnamed numbers.
  std::string String() const;
  // Lower-case name ("tcp", "ipv6-icmp"), or the decimal number.
  std::string MarshalText() const;
  // A decimal number of at most 8 bits, or a known name in any case; the
  // empty text is 0. Unknown names give a user-visible error.
  platform::Error UnmarshalText(std::string_view s);

  // JSON: a number; reads a number or a string holding a name or number.
  void MarshalJSON(platform::json::Writer& w) const { w.Uint(v_); }
  platform::Error UnmarshalJSON(const platform::json::Node& n);

 private:
  uint8_t v_ = 0;
};

inline constexpr Proto Unknown{0};
inline constexpr Proto ICMPv4{1};
inline constexpr Proto IGMP{2};
inline constexpr Proto TCP{6};
inline constexpr Proto UDP{17};
inline constexpr Proto DCCP{33};
inline constexpr Proto GRE{47};
inline constexpr Proto ICMPv6{58};
inline constexpr Proto VDMP{99};
inline constexpr Proto SCTP{132};
inline constexpr Proto Fragment{255};

}  // namespace vd::ipproto
