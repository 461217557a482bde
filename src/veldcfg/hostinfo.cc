/*
 * Compares and prints what a node reports about its network, and converts machine states and
 * endpoint types to text. The log line of NetInfo is built from normalized flags and a short port
 * mapping summary. The only state kept is the relay address, parsed once on first use.
 */
#include "veldcfg/hostinfo.h"

#include "platform/fmt/fmt.h"
#include "platform/strings/enum_text.h"

namespace vd::veldcfg {

// Names the compared fields one by one, so a field added to NetInfo has no effect here until it is
// listed.
bool NetInfo::BasicallyEqual(const NetInfo& o) const {
  return MappingVariesByDestIP == o.MappingVariesByDestIP && WorkingIPv6 == o.WorkingIPv6 &&
         OSHasIPv6 == o.OSHasIPv6 && WorkingUDP == o.WorkingUDP && WorkingICMPv4 == o.WorkingICMPv4 &&
         HavePortMap == o.HavePortMap && UPnP == o.UPnP && PMP == o.PMP && PCP == o.PCP &&
         PreferredDERP == o.PreferredDERP && LinkType == o.LinkType && FirewallMode == o.FirewallMode;
}

bool BasicallyEqual(const NetInfo* a, const NetInfo* b) {
  // Reached with at least one null pointer: equal only if both are null.
  if (!a || !b) return !a && !b;
  return a->BasicallyEqual(*b);
}

namespace {

// An optional flag's text for logs: "true", "false", empty when unset (also
// when it holds "unset", as one decoded from null does), or any other text it
// holds.
std::string FlagText(const opt::Bool& b) { return b.Normalized().str(); }

// Adds '_' for an unset flag, the given letter for true, nothing for false, and 'x' for any other
// text.
void Mark(std::string& out, const opt::Bool& b, char yes) {
  std::string s = FlagText(b);
  if (s.empty()) {
    out += '_';
  } else if (s == "true") {
    out += yes;
  } else if (s != "false") {
    out += 'x';
  }
}

}  // namespace

std::string NetInfo::PortMapSummary() const {
  // The question mark means that nothing is known: no mapping and all three flags unset. With a
  // mapping, UPnP true, PMP false and PCP unset the result is "active-U_". Without a mapping and
  // with all three flags false it is empty.
  if (!HavePortMap && FlagText(UPnP).empty() && FlagText(PMP).empty() && FlagText(PCP).empty()) return "?";
  std::string out = HavePortMap ? "active-" : "";
  Mark(out, UPnP, 'U');
  Mark(out, PMP, 'M');
  Mark(out, PCP, 'C');
  return out;
}

std::string NetInfo::String() const {
  return platform::Sprintf(
      "NetInfo{varies=%v ipv6=%v ipv6os=%v udp=%v icmpv4=%v derp=#%v portmap=%v link=%q firewallmode=%q}",
      FlagText(MappingVariesByDestIP), FlagText(WorkingIPv6), FlagText(OSHasIPv6), FlagText(WorkingUDP),
      FlagText(WorkingICMPv4), PreferredDERP, PortMapSummary(), LinkType, FirewallMode);
}

std::string NetInfoString(const NetInfo* ni) { return ni ? ni->String() : "NetInfo(nil)"; }

bool UserProfile::Equal(const UserProfile& o) const {
  return ID == o.ID && LoginName == o.LoginName && DisplayName == o.DisplayName && ProfilePicURL == o.ProfilePicURL &&
         json::SameElements(Groups, o.Groups);
}

namespace {
// The position is the number: index 0 belongs to MachineUnknown and index 3 to MachineInvalid, so
// the order must follow those constants.
constexpr std::string_view kMachineStatusNames[] = {"machine-unknown", "machine-unauthorized", "machine-authorized",
                                                    "machine-invalid"};
constexpr platform::strings::EnumText kMachineStatusText(kMachineStatusNames, "machine-unknown(");
}  // namespace

std::string MachineStatus::String() const { return kMachineStatusText.Format(v); }

platform::Error MachineStatus::UnmarshalText(std::string_view s) {
  // An unknown name replaces the earlier value with 0 and reports success, so it cannot make the
  // decoding of a larger message fail.
  v = kMachineStatusText.Parse(s).value_or(MachineUnknown.v);
  return platform::Error();
}

std::string String(EndpointType t) {
  switch (t) {
    case EndpointType::EndpointUnknownType: return "?";
    case EndpointType::EndpointLocal: return "local";
    case EndpointType::EndpointSTUN: return "stun";
    case EndpointType::EndpointPortmapped: return "portmap";
    case EndpointType::EndpointSTUN4LocalPort: return "stun4localport";
    case EndpointType::EndpointExplicitConf: return "explicitconf";
  }
  // Reached by numbers without an enumerator, which the type can hold: 9 gives "other", while 0
  // gives "?".
  return "other";
}

const platform::net::Addr& DERPMagicIPAddr() {
  // A function-local static is initialized once, even with concurrent first calls, and the
  // returned reference stays valid until static objects are destroyed at exit.
  static const platform::net::Addr addr = platform::net::MustParseAddr(kDERPMagicIP);
  return addr;
}

}  // namespace vd::veldcfg
