// Packet-filter rules as the coordination server sends them.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/net/prefix.h"
#include "veldcfg/capmap.h"
#include "veldcfg/portrange.h"

namespace vd::veldcfg {

// One destination of a rule: addresses (the grammar of ParseFilterAddrs) and
// ports. It has no ==; a rule that holds it compares it field by field.
struct NetPortRange {
  std::string IP;
  std::optional<int> Bits;  // an old form; refused by ParseFilterRule
  PortRange Ports;

  NetPortRange Clone() const { return json::DeclaredClone(*this); }
  VD_JSON_RECORD_BASE(NetPortRange, (IP), (Bits, OmitEmpty), (Ports))
};

// Capabilities that a rule's sources get towards some destinations.
struct CapGrant {
  json::List<platform::net::Prefix> Dsts;
  json::List<PeerCapability> Caps;
  PeerCapMap CapMap;

  VD_JSON_RECORD(CapGrant, (Dsts), (Caps, OmitEmpty), (CapMap, OmitEmpty))
};

struct FilterRule {
  json::List<std::string> SrcIPs;
  json::List<int> SrcBits;  // an old form; refused by ParseFilterRule
  json::List<NetPortRange> DstPorts;
  json::List<int> IPProto;
  json::List<veldcfg::CapGrant> CapGrant;

  VD_JSON_RECORD(FilterRule, (SrcIPs), (SrcBits, OmitEmpty), (DstPorts, OmitEmpty), (IPProto, OmitEmpty),
                 (CapGrant, OmitEmpty))
};

// What one source or destination text of a rule stands for: the prefixes it
// covers, or (for sources) every node with a node capability.
struct FilterAddrs {
  json::List<platform::net::Prefix> prefixes;
  std::string cap;  // set for "cap:<name>"
};

// Parses one source or destination text of a rule, trying the forms in this
// order: "*" (0.0.0.0/0 and ::/0); "cap:<name>" (no prefixes; "cap:" alone
// gives no name either); a text with "/" as one prefix without host bits
// ("%v contains non-network bits set"); a text with exactly one "-" as an
// inclusive range, given as the fewest prefixes that cover it ("invalid IP
// range %q"); anything else as one address ("invalid IP address %q"), zone
// dropped. Errors of the prefix and range-end parsers come back unchanged.
// The packet filter compiles rules with this same grammar.
platform::Result<FilterAddrs> ParseFilterAddrs(std::string_view s);

// Checks a rule the way the packet filter compiles it: refuses the old
// SrcBits and Bits forms, every address text that does not parse, and a
// capability among the destinations ("unexpected capability %q in DstPorts",
// naming the bare capability).
platform::Error CheckFilterRule(const FilterRule& r);

}  // namespace vd::veldcfg
