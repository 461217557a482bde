/*
 * Compares two node records field by field through a table of rules and gathers the patchable
 * differences into one patch. The table is put into the node record's member order once, on first
 * use, and peerChangeDiff then runs the rules in that order, so which field is reported as a miss
 * depends on the record and not on the table. A rule reaches the patch through a callback that
 * makes it on demand, so equal records end with no patch at all. The first difference that no
 * patch can carry ends the walk and drops what was gathered before it.
 */
#include "control/controlclient/patchify.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vd::controlclient {
namespace {

using veldcfg::Node;
using veldcfg::PeerChange;

// What one field's comparison found.
enum class Outcome { kSame, kPatched, kNotPatchable };

// Compares one field of the stored and the new record; a patchable
// difference is written into the patch, which the caller makes on demand.
using FieldRule = Outcome (*)(const Node& w, const Node& n, const std::function<PeerChange&()>& patch);

// With equal sizes, finding each key of w in n proves the key sets equal, so no second pass from n
// is needed. Values are compared by their text and by position: ["x"] against ["y"] differs, and
// so does the same list in another order.
bool SameCapMap(const veldcfg::NodeCapMap& w, const veldcfg::NodeCapMap& n) {
  if (w.size() != n.size()) return false;
  for (const auto& [cap, values] : w) {
    auto it = n.find(cap);
    if (it == n.end() || it->second.size() != values.size()) return false;
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].Text() != it->second[i].Text()) return false;
    }
  }
  return true;
}

// Two absent addresses are equal. The presence test comes first, so *b is read only when both
// sides hold a value.
bool SameMasq(const std::optional<platform::net::Addr>& a, const std::optional<platform::net::Addr>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Order counts here: the same resolvers in another order are a difference, and so not patchable.
bool SameResolvers(const Node& w, const Node& n) {
  const auto& a = w.rare->ExitNodeDNSResolvers;
  const auto& b = n.rare->ExitNodeDNSResolvers;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Entries may be null. Two nulls at one index match and a single one is a difference; past
    // this block both can be dereferenced.
    if (!a[i] || !b[i]) {
      if (a[i] || b[i]) return false;
      continue;
    }
    if (!a[i]->Equal(*b[i])) return false;
  }
  return true;
}

constexpr Outcome Same(bool same) { return same ? Outcome::kSame : Outcome::kNotPatchable; }

// The lambdas capture nothing, which lets them convert to the plain function pointer FieldRule.
// The arguments are pasted into the body, so they must name the records w and n.
#define VD_NOT_PATCHABLE(expr) [](const Node& w, const Node& n, const std::function<PeerChange&()>&) { return Same(expr); }
#define VD_IGNORED [](const Node&, const Node&, const std::function<PeerChange&()>&) { return Outcome::kSame; }
// The patch is asked for after the comparison has found a difference; asking earlier would create
// one for equal records. The assign argument writes through p and must have no comma outside
// parentheses, or the preprocessor would split it.
#define VD_PATCH(same, assign)                                                        \
  [](const Node& w, const Node& n, const std::function<PeerChange&()>& patch) {      \
    if (same) return Outcome::kSame;                                                  \
    PeerChange& p = patch();                                                          \
    assign;                                                                           \
    return Outcome::kPatched;                                                         \
  }

// The name must match the record's member name exactly, including case, as OrderedRules looks it
// up by it. The view points into a string literal, so copies of a rule stay valid.
struct NamedRule {
  std::string_view name;
  FieldRule rule;
};

// One rule per field of the node record.
const NamedRule kRules[] = {
    {"ID", VD_NOT_PATCHABLE(w.ID == n.ID)},
    {"StableID", VD_NOT_PATCHABLE(w.StableID == n.StableID)},
    {"Name", VD_NOT_PATCHABLE(w.Name == n.Name)},
    {"User", VD_NOT_PATCHABLE(w.User == n.User)},
    {"Sharer", VD_NOT_PATCHABLE(w.Sharer == n.Sharer)},
    {"Key", VD_PATCH(w.Key == n.Key, p.Key = n.Key)},
    {"KeyExpiry", VD_PATCH(w.KeyExpiry.Equal(n.KeyExpiry), p.KeyExpiry = n.KeyExpiry)},
    {"KeySignature", VD_PATCH(platform::json::SameElements(w.KeySignature, n.KeySignature), p.KeySignature = n.KeySignature)},
    {"Machine", VD_NOT_PATCHABLE(w.Machine == n.Machine)},
    {"DiscoKey", VD_PATCH(w.DiscoKey == n.DiscoKey, p.DiscoKey = n.DiscoKey)},
    {"Addresses", VD_NOT_PATCHABLE(platform::json::SameElements(w.Addresses, n.Addresses))},
    {"AllowedIPs", VD_NOT_PATCHABLE(platform::json::SameElements(w.AllowedIPs, n.AllowedIPs))},
    {"Endpoints", VD_PATCH(platform::json::SameElements(w.Endpoints, n.Endpoints), p.Endpoints = n.Endpoints)},
    {"LegacyDERPString",
     [](const Node& w, const Node& n, const std::function<PeerChange&()>&) {
       // Reporting kSame is right only while both strings are empty, so a value on either side
       // stops the process instead of passing unnoticed.
       if (!w.LegacyDERPString.empty() || !n.LegacyDERPString.empty()) {
         platform::Fatal("unexpected; caller should've already called upgradeNode");
       }
       return Outcome::kSame;
     }},
    {"HomeDERP", VD_PATCH(w.HomeDERP == n.HomeDERP, p.DERPRegion = n.HomeDERP)},
    {"Hostinfo", VD_NOT_PATCHABLE(w.Hostinfo.Equal(n.Hostinfo))},
    {"Created", VD_NOT_PATCHABLE(w.Created.Equal(n.Created))},
    {"Cap", VD_PATCH(w.Cap == n.Cap, p.Cap = n.Cap)},
    {"Tags", VD_NOT_PATCHABLE(platform::json::SameElements(w.Tags, n.Tags))},
    {"PrimaryRoutes", VD_NOT_PATCHABLE(platform::json::SameElements(w.PrimaryRoutes, n.PrimaryRoutes))},
    // A change from or to absent is not a change of the peer's state.
    {"LastSeen", VD_PATCH(!w.LastSeen || !n.LastSeen || w.LastSeen->Equal(*n.LastSeen), p.LastSeen = n.LastSeen)},
    {"Online", VD_PATCH(!w.Online || !n.Online || *w.Online == *n.Online, p.Online = n.Online)},
    {"MachineAuthorized", VD_NOT_PATCHABLE(w.MachineAuthorized == n.MachineAuthorized)},
    {"Capabilities", VD_IGNORED},
    // A present, empty map in a patch means the peer has no capabilities
    // left; an absent one would mean no change.
    {"CapMap", VD_PATCH(SameCapMap(w.CapMap, n.CapMap),
                        p.CapMap = n.CapMap.IsNil() ? veldcfg::NodeCapMap::Empty() : n.CapMap)},
    {"UnsignedPeerAPIOnly", VD_NOT_PATCHABLE(w.UnsignedPeerAPIOnly == n.UnsignedPeerAPIOnly)},
    {"ComputedName", VD_IGNORED},
    {"computedHostIfDifferent", VD_IGNORED},
    {"ComputedNameWithHost", VD_IGNORED},
    {"DataPlaneAuditLogID", VD_IGNORED},
    {"Expired", VD_NOT_PATCHABLE(w.Expired == n.Expired)},
    {"SelfNodeV4MasqAddrForThisPeer",
     VD_NOT_PATCHABLE(SameMasq(w.rare->SelfNodeV4MasqAddrForThisPeer, n.rare->SelfNodeV4MasqAddrForThisPeer))},
    {"SelfNodeV6MasqAddrForThisPeer",
     VD_NOT_PATCHABLE(SameMasq(w.rare->SelfNodeV6MasqAddrForThisPeer, n.rare->SelfNodeV6MasqAddrForThisPeer))},
    {"IsWireGuardOnly", VD_NOT_PATCHABLE(w.rare->IsWireGuardOnly == n.rare->IsWireGuardOnly)},
    {"IsJailed", VD_NOT_PATCHABLE(w.rare->IsJailed == n.rare->IsJailed)},
    {"ExitNodeDNSResolvers", VD_NOT_PATCHABLE(SameResolvers(w, n))},
    {"StableVeldnetID", VD_IGNORED},
};

#undef VD_NOT_PATCHABLE
#undef VD_IGNORED
#undef VD_PATCH

// The rules in the order of the node record's declared fields, made once.
// Every declared field must have a rule, so a field added to the record
// cannot go unclassified.
const std::vector<NamedRule>& OrderedRules() {
  // Built by the first call and shared by later ones; the language makes this initialisation
  // happen once even with several threads. A member without a rule therefore shows at the first
  // comparison, not at compile time.
  static const std::vector<NamedRule> rules = [] {
    std::vector<NamedRule> out;
    // The members as JSON has them: those of the side record of rare
    // fields among the others.
    for (const auto& member : Node::VdJsonRecord().members) {
      const std::string_view name = member.field->name;
      // A linear search per member is enough, as it runs once per process. A rule whose name
      // matches no member is not copied and never runs.
      auto it = std::find_if(std::begin(kRules), std::end(kRules), [&](const NamedRule& r) { return r.name == name; });
      if (it == std::end(kRules)) platform::Fatal("unhandled field: " + std::string(name));
      out.push_back(*it);
    }
    return out;
  }();
  return rules;
}

}  // namespace

PeerChangeDiff peerChangeDiff(const Node& w, const Node& n, const PatchMissRecorder& miss) {
  std::shared_ptr<PeerChange> patch;
  // The callback refers to the local patch, so rules must use it during the call and not keep it.
  const std::function<PeerChange&()> get = [&]() -> PeerChange& {
    if (!patch) patch = std::make_shared<PeerChange>();
    return *patch;
  };
  for (const NamedRule& r : OrderedRules()) {
    // Earlier rules may have filled part of a patch by now. It is dropped, since applying it alone
    // would lose the change in this field.
    if (r.rule(w, n, get) == Outcome::kNotPatchable) {
      if (miss) miss(r.name);
      return {nullptr, false};
    }
  }
  // The ID rule has passed, so n.ID equals w.ID. NodeID is not a difference in itself, hence it is
  // set only on a patch that a rule has already made.
  if (patch) patch->NodeID = n.ID;
  return {std::move(patch), true};
}

}  // namespace vd::controlclient
