/*
 * Turns a map response into a flat list of peer mutations, or gives nullopt when the list could
 * not carry all that the checks look for. IsDeltaOnly screens the response first; removals,
 * upserts, patches (through NodeMutationsFromPatch), online and last-seen changes are then
 * appended in that order. The final sort groups them by node and relies on this append order
 * within a node.
 */
#include "types/netmap/nodemut.h"

#include <algorithm>

namespace vd::netmap {

namespace {

// Presence decides, not content: an empty but present Health or Peers list already makes the
// response more than a delta.
bool IsDeltaOnly(const veldcfg::MapResponse& r) {
  return !r.Node && !r.DERPMap && !r.DNSConfig && r.Domain.empty() && r.CollectServices.str().empty() &&
         r.Health.IsNil() && r.DisplayMessages.empty() && !r.SSHPolicy && !r.VKAInfo &&
         r.DomainDataPlaneAuditLogID.empty() && !r.Debug && !r.ControlDialPlan && !r.ClientVersion &&
         r.Peers.IsNil() && r.DeprecatedDefaultAutoUpdate.str().empty();
}

}  // namespace

std::optional<std::vector<NodeMutationPtr>> NodeMutationsFromPatch(const veldcfg::PeerChange* p) {
  // This nullopt differs from the empty list that a patch with nothing but a node ID gives.
  if (!p || p->NodeID.IsZero()) return std::nullopt;
  // Members that have no mutation kind.
  if (p->Cap != 0 || !p->CapMap.empty() || p->Key || !p->KeySignature.empty() || p->DiscoKey || p->KeyExpiry) {
    return std::nullopt;
  }
  std::vector<NodeMutationPtr> out;
  // In the record's declaration order.
  if (p->DERPRegion != 0) out.push_back(std::make_shared<NodeMutationDERPHome>(p->NodeID, p->DERPRegion));
  // A present but empty list is a change too: it clears the peer's endpoints.
  if (!p->Endpoints.IsNil()) out.push_back(std::make_shared<NodeMutationEndpoints>(p->NodeID, p->Endpoints));
  if (p->Online) out.push_back(std::make_shared<NodeMutationOnline>(p->NodeID, *p->Online));
  if (p->LastSeen) out.push_back(std::make_shared<NodeMutationLastSeen>(p->NodeID, *p->LastSeen));
  return out;
}

std::optional<std::vector<NodeMutationPtr>> MutationsFromMapResponse(const veldcfg::MapResponse& r,
                                                                     platform::Time now) {
  if (now.IsZero()) now = platform::Time::Now();
  if (!IsDeltaOnly(r)) return std::nullopt;
  std::vector<NodeMutationPtr> out;
  for (veldcfg::NodeID id : r.PeersRemoved) out.push_back(std::make_shared<NodeMutationRemove>(id));
  for (const auto& n : r.PeersChanged) {
    out.push_back(std::make_shared<NodeMutationUpsert>(n ? veldcfg::NodeView(std::shared_ptr<const veldcfg::Node>(n))
                                                         : veldcfg::NodeView()));
  }
  for (const auto& pc : r.PeersChangedPatch) {
    auto muts = NodeMutationsFromPatch(pc.get());
    // One patch that cannot be expressed discards the whole result, since returning the rest would
    // silently lose that change.
    if (!muts) return std::nullopt;
    out.insert(out.end(), muts->begin(), muts->end());
  }
  for (const auto& [id, online] : r.OnlineChange) out.push_back(std::make_shared<NodeMutationOnline>(id, online));
  for (const auto& [id, seen] : r.PeerSeenChange) {
    // A false entry adds no mutation.
    if (seen) out.push_back(std::make_shared<NodeMutationLastSeen>(id, now));
  }
  // Must stay stable: for node 6 removed, sent again and marked online, another order could put
  // the removal after the upsert.
  std::stable_sort(out.begin(), out.end(), [](const NodeMutationPtr& a, const NodeMutationPtr& b) {
    return a->NodeIDBeingMutated() < b->NodeIDBeingMutated();
  });
  return out;
}

}  // namespace vd::netmap
