/*
 * Sorts a batch of node mutations by dynamic type to decide what watchers hear and whether
 * exit-node choices need another look. deltaNotify first checks that the batch is worth a
 * notification, then collects removals and upserts itself and leaves the patch kinds to
 * ipnBusPeerChangedPatchFromNodeMutations. The two exit-node predicates look nodes up in the
 * NodeBackend and answer with a bool. Nothing is kept here between calls, and the batch is not
 * modified.
 */
#include "ipn/ipnlocal/delta.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "net/vdaddr/vdaddr.h"
#include "platform/log/bug.h"

namespace vd::ipnlocal {

std::optional<std::vector<std::shared_ptr<veldcfg::PeerChange>>> ipnBusPeerChangedPatchFromNodeMutations(
    const std::vector<netmap::NodeMutationPtr>& muts) {
  std::vector<std::shared_ptr<veldcfg::PeerChange>> out;
  std::unordered_map<int64_t, veldcfg::PeerChange*> by_id;
  for (const netmap::NodeMutationPtr& m : muts) {
    if (!m) continue;
    const netmap::NodeMutation* p = m.get();
    if (dynamic_cast<const netmap::NodeMutationRemove*>(p) || dynamic_cast<const netmap::NodeMutationUpsert*>(p)) {
      continue;
    }
    const veldcfg::NodeID id = m->NodeIDBeingMutated();
    // The reference holds for this pass because nothing else goes into by_id before the next
    // mutation. A new ID starts with a null pointer, which tells fill to create the record.
    veldcfg::PeerChange*& pc = by_id[id.v];
    auto fill = [&] {
      if (!pc) {
        out.push_back(std::make_shared<veldcfg::PeerChange>());
        // The raw pointer survives growth of out: the vector moves its shared_ptrs, not the
        // PeerChange objects they own.
        pc = out.back().get();
        pc->NodeID = id;
      }
    };
    if (const auto* d = dynamic_cast<const netmap::NodeMutationDERPHome*>(p)) {
      fill();
      pc->DERPRegion = d->DERPRegion;
    } else if (const auto* ep = dynamic_cast<const netmap::NodeMutationEndpoints*>(p)) {
      fill();
      pc->Endpoints = ep->Endpoints;
    } else if (const auto* on = dynamic_cast<const netmap::NodeMutationOnline*>(p)) {
      fill();
      pc->Online = on->Online;
    } else if (const auto* ls = dynamic_cast<const netmap::NodeMutationLastSeen*>(p)) {
      fill();
      pc->LastSeen = ls->LastSeen;
    } else {
      // Records already built are dropped too, so the caller gets the whole conversion or nothing.
      return std::nullopt;
    }
  }
  return out;
}

std::optional<ipn::Notify> deltaNotify(const std::vector<netmap::NodeMutationPtr>& muts, const logger::Logf& logf) {
  bool worthy = false;
  for (const netmap::NodeMutationPtr& m : muts) {
    const netmap::NodeMutation* p = m.get();
    // A relay or endpoint patch does not set this flag, but once another mutation does, those
    // patches travel along in the same notification.
    worthy = worthy || dynamic_cast<const netmap::NodeMutationRemove*>(p) ||
             dynamic_cast<const netmap::NodeMutationUpsert*>(p) || dynamic_cast<const netmap::NodeMutationOnline*>(p) ||
             dynamic_cast<const netmap::NodeMutationLastSeen*>(p);
  }
  if (!worthy) return std::nullopt;
  ipn::Notify n;
  for (const netmap::NodeMutationPtr& m : muts) {
    if (dynamic_cast<const netmap::NodeMutationRemove*>(m.get())) {
      n.PeersRemoved.push_back(m->NodeIDBeingMutated());
    } else if (const auto* up = dynamic_cast<const netmap::NodeMutationUpsert*>(m.get()); up && up->Node.valid()) {
      // An upsert without a valid node still made the batch worthy above but adds nothing here.
      n.PeersChanged.push_back(std::make_shared<veldcfg::Node>(up->Node.get()->Clone()));
    }
  }
  auto patches = ipnBusPeerChangedPatchFromNodeMutations(muts);
  if (!patches) {
    // The filter above and the conversion disagree about a kind of mutation.
    platform::log::Bug(logf, "ipnlocal.delta.convert",
                       "got mutations worthy of telling IPN bus but failed to convert to peer changes");
  } else if (!patches->empty()) {
    n.PeerChangedPatch = platform::json::List<std::shared_ptr<veldcfg::PeerChange>>(std::move(*patches));
  }
  return n;
}

namespace {

bool offersExitRoutes(const veldcfg::Node& n) {
  return vdaddr::ContainsExitRoutes(std::span<const platform::net::Prefix>(n.AllowedIPs.begin(), n.AllowedIPs.end()));
}

}  // namespace

bool exitNodeDeltaNeedsResolve(const std::vector<netmap::NodeMutationPtr>& muts,
                               const std::vector<veldcfg::StableNodeID>& removed, const ipn::Prefs& p,
                               ipnext::NodeBackend& nb) {
  const bool automatic = !p.AutoExitNode.empty();
  // With neither an address nor an automatic choice, for instance a node set by ID alone, the
  // batch is not even scanned.
  if (!p.ExitNodeIP.IsValid() && !automatic) return false;
  // Tested ahead of the lookup, so a removal counts whatever nb says about the node.
  if (automatic && std::find(removed.begin(), removed.end(), p.ExitNodeID) != removed.end()) return true;
  // Both stay false without an automatic choice, which switches off the tests on them in the loop.
  bool missing = false, present = false;
  if (automatic) {
    present = nb.PeerByStableID(p.ExitNodeID).second;
    missing = !present;
  }
  for (const netmap::NodeMutationPtr& m : muts) {
    if (const auto* on = dynamic_cast<const netmap::NodeMutationOnline*>(m.get())) {
      if (!automatic) continue;
      const auto [n, ok] = nb.NodeByID(on->NodeIDBeingMutated());
      if (!ok || !n.valid()) continue;
      if (missing && on->Online && offersExitRoutes(*n.get())) return true;
      if (present && !on->Online && n.get()->StableID == p.ExitNodeID) return true;
    } else if (const auto* up = dynamic_cast<const netmap::NodeMutationUpsert*>(m.get())) {
      // For a choice by address any upsert is enough; the node's own addresses are not compared
      // here.
      if (p.ExitNodeIP.IsValid()) return true;
      if (!up->Node.valid()) continue;
      const veldcfg::Node& n = *up->Node.get();
      if (missing && offersExitRoutes(n)) return true;
      // A missing Online value counts as offline: the chosen node upserted with Online unset asks
      // for a resolve even if it still offers its routes.
      if (present && n.StableID == p.ExitNodeID && (!n.Online.value_or(false) || !offersExitRoutes(n))) return true;
    }
  }
  return false;
}

bool mutationsAreWorthyOfRecalculatingSuggestedExitNode(const std::vector<netmap::NodeMutationPtr>& muts,
                                                        ipnext::NodeBackend& nb,
                                                        const veldcfg::StableNodeID& last_suggested) {
  for (const netmap::NodeMutationPtr& m : muts) {
    const auto [n, ok] = nb.NodeByID(m->NodeIDBeingMutated());
    if (!ok || !n.valid()) continue;
    // Any kind of mutation counts for the last suggestion, an endpoint patch included.
    if (!last_suggested.IsZero() && n.get()->StableID == last_suggested) return true;
    bool default_route = false;
    for (const platform::net::Prefix& pfx : n.get()->AllowedIPs) {
      if (pfx.Bits() == 0) default_route = true;
    }
    if (default_route && (dynamic_cast<const netmap::NodeMutationDERPHome*>(m.get()) ||
                          dynamic_cast<const netmap::NodeMutationOnline*>(m.get()))) {
      return true;
    }
  }
  return false;
}

}  // namespace vd::ipnlocal
