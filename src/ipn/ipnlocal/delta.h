// What watchers are told of a batch of peer mutations: removed IDs, whole
// new records and the patches of online state, last-seen time, home relay
// and endpoints.
#pragma once

#include <optional>
#include <vector>

#include "ipn/backend.h"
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

}  // namespace vd::ipnlocal
