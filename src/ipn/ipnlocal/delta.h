// What watchers are told of a batch of peer mutations: removed IDs, whole
// new records and the patches of online state, last-seen time, home relay
// and endpoints.
#pragma once

#include <optional>
#include <vector>

#include "ipn/backend.h"
#include "ipn/ipnext/host.h"
#include "ipn/prefs.h"
#include "types/netmap/nodemut.h"
#include "veldcfg/control.h"

namespace vd::ipnlocal {

// One record per node, in the order of its first patch; later patches of
// a node fill the same record. Removals and upserts are skipped; a
// mutation of another kind makes the conversion fail (nullopt).
std::optional<std::vector<std::shared_ptr<veldcfg::PeerChange>>> ipnBusPeerChangedPatchFromNodeMutations(
    const std::vector<netmap::NodeMutationPtr>& muts);

// The notification for a batch: none when no peer was added or removed
// and no mutation is an online or last-seen patch. A failed patch
// conversion is logged and the notification goes without patches.
std::optional<ipn::Notify> deltaNotify(const std::vector<netmap::NodeMutationPtr>& muts, const logger::Logf& logf);

// Whether a batch asks for the exit node to be resolved again, for
// preferences p over the view nb (which holds a network map): an automatic
// choice whose node left, went offline or stopped offering both default
// routes, a wanted automatic choice that a node now offering them could
// fill, or a choice by address that a new node may own.
bool exitNodeDeltaNeedsResolve(const std::vector<netmap::NodeMutationPtr>& muts,
                               const std::vector<veldcfg::StableNodeID>& removed, const ipn::Prefs& p,
                               ipnext::NodeBackend& nb);

// Whether a batch may change the exit-node suggestion: it names the last
// suggestion, or moves the home relay or online state of a node offering
// a default route.
bool mutationsAreWorthyOfRecalculatingSuggestedExitNode(const std::vector<netmap::NodeMutationPtr>& muts,
                                                        ipnext::NodeBackend& nb,
                                                        const veldcfg::StableNodeID& last_suggested);

}  // namespace vd::ipnlocal
