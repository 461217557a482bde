/*
 * Derives a node's display names, compares nodes field by field and makes deep copies. The
 * computed names are ordinary fields that take part in equality, so two nodes match only if their
 * names were filled in alike. Cloning may turn an absent capability value list into an empty one,
 * which the capability comparison treats as the same, so a clone still equals its source.
 */
#include "veldcfg/node.h"

#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"
#include "util/dnsname/dnsname.h"

namespace vd::veldcfg {

namespace {

// Equal elements with the same absence.
template <class T>
bool SameList(const json::List<T>& a, const json::List<T>& b) {
  // Comparing the vectors alone would make an absent list equal to an empty one, since both hold
  // no elements.
  return a.IsNil() == b.IsNil() && a.vec() == b.vec();
}

bool SameInstant(const platform::Time& a, const platform::Time& b) { return a.Equal(b); }

}  // namespace

void Node::InitDisplayNames(std::string_view dns_suffix) {
  std::string name(dnsname::TrimSuffix(Name, dns_suffix));
  std::string host;
  if (Hostinfo.valid()) host = dnsname::SanitizeHostname(Hostinfo.get()->Hostname);
  // This must run before the fallback below. With Name "box.net1.", suffix "net1." and host "Box",
  // both reduce to the same name and the host is dropped, giving "box" rather than "box (box)".
  if (platform::strings::EqualFold(name, host)) host.clear();
  if (name.empty()) {
    if (!host.empty()) {
      name = std::move(host);
      // A moved-from string has an unspecified value, so it is cleared before it is stored as the
      // differing host.
      host.clear();
    } else {
      name = Key.String();
    }
  }
  // All three fields are overwritten on every call, so a repeated call leaves nothing from an
  // earlier name or host.
  ComputedName = name;
  computedHostIfDifferent = host;
  ComputedNameWithHost = host.empty() ? name : platform::Sprintf("%s (%s)", name, host);
}

bool Node::Equal(const Node& o) const {
  if (this == &o) return true;
  auto same_opt_time = [](const std::optional<platform::WallTime>& a, const std::optional<platform::WallTime>& b) {
    // The values are dereferenced only when both are present; two absent times are equal.
    return a.has_value() == b.has_value() && (!a || a->Equal(*b));
  };
  // The list is kept by hand, so a new field is ignored until it is added here. KeySignature
  // compares only its bytes, without regard to absence. Reading rare through the arrow gives
  // defaults when there is no side record, so an absent record equals one holding only defaults.
  return ID == o.ID && StableID == o.StableID && Name == o.Name && User == o.User && Sharer == o.Sharer &&
         UnsignedPeerAPIOnly == o.UnsignedPeerAPIOnly && Key == o.Key && SameInstant(KeyExpiry, o.KeyExpiry) &&
         KeySignature.vec() == o.KeySignature.vec() && Machine == o.Machine && DiscoKey == o.DiscoKey &&
         Online == o.Online && SameList(Addresses, o.Addresses) && SameList(AllowedIPs, o.AllowedIPs) &&
         SameList(PrimaryRoutes, o.PrimaryRoutes) && SameList(Endpoints, o.Endpoints) &&
         LegacyDERPString == o.LegacyDERPString && HomeDERP == o.HomeDERP && Cap == o.Cap &&
         Hostinfo.Equal(o.Hostinfo) && SameInstant(Created, o.Created) && same_opt_time(LastSeen, o.LastSeen) &&
         MachineAuthorized == o.MachineAuthorized && json::SameElements(Capabilities, o.Capabilities) &&
         NodeCapMapEqual(CapMap, o.CapMap) && ComputedName == o.ComputedName &&
         computedHostIfDifferent == o.computedHostIfDifferent && ComputedNameWithHost == o.ComputedNameWithHost &&
         SameList(Tags, o.Tags) && Expired == o.Expired &&
         rare->SelfNodeV4MasqAddrForThisPeer == o.rare->SelfNodeV4MasqAddrForThisPeer &&
         rare->SelfNodeV6MasqAddrForThisPeer == o.rare->SelfNodeV6MasqAddrForThisPeer &&
         rare->IsWireGuardOnly == o.rare->IsWireGuardOnly && rare->IsJailed == o.rare->IsJailed &&
         rare->StableVeldnetID == o.rare->StableVeldnetID;
}

Node Node::Clone() const {
  Node out = json::DeclaredClone(*this);
  // Runs on the copy only, so the source keeps its null lists.
  for (auto& [cap, values] : out.CapMap) values.SetPresent();
  return out;
}

bool NodesEqual(const Node* a, const Node* b) {
  // If either pointer is null, the answer is true only when both are, so the call below has two
  // real nodes.
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

}  // namespace vd::veldcfg
