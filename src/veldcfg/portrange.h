// Port ranges and the "proto:ports" text form of the control protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "types/ipproto/ipproto.h"

namespace vd::veldcfg {

// An inclusive port range; the full range is 0-65535.
struct PortRange {
  uint16_t First = 0;
  uint16_t Last = 0;

  // "5" for a single port, "*" for 0-65535, else "first-last".
  std::string String() const;
  bool Contains(uint16_t p) const { return p >= First && p <= Last; }

  VD_JSON_RECORD(PortRange, (First), (Last))
};

inline constexpr PortRange kPortRangeAny{0, 65535};

// A protocol (0: any) and a port range. In JSON it is its text form.
struct ProtoPortRange {
  ipproto::Proto Proto;
  PortRange Ports;

  // "*" for any protocol and port; "proto:ports" with the protocol's text form
  // (its number when unnamed); just the ports for protocol 0.
  std::string String() const;
  // The empty text for the zero value, else String().
  std::string MarshalText() const;
  // Parses "*", "ports", "*:ports" or "proto:ports"; the value is unchanged
  // on error.
  platform::Error UnmarshalText(std::string_view s);

  friend bool operator==(const ProtoPortRange& a, const ProtoPortRange& b) {
    return a.Proto == b.Proto && a.Ports == b.Ports;
  }
};

struct HostPortRange {
  std::string host;  // lower-cased
  uint16_t first = 0;
  uint16_t last = 0;
};

// Splits "host:ports" (ports "*", "n" or "n-m"); every error is user-visible.
platform::Result<HostPortRange> ParseHostPortRange(std::string_view s);

}  // namespace vd::veldcfg
