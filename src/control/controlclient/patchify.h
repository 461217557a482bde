// Peer change patches: a changed peer that control sends whole is compared
// field by field with the stored record; when every difference lies in a
// field that a PeerChange can carry, the change travels as that small patch
// (and later as node mutations) instead of a full record.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "veldcfg/control.h"
#include "veldcfg/node.h"

namespace vd::controlclient {

// Told why a changed peer could not become a patch: the name of the first
// differing field that a patch cannot carry, or "peer_not_found".
using PatchMissRecorder = std::function<void(std::string_view reason)>;

struct PeerChangeDiff {
  // The patch, with NodeID set; null when nothing differs.
  std::shared_ptr<veldcfg::PeerChange> patch;
  // The new record can be expressed as the patch (also when nothing differs).
  bool ok = false;
};

// Compares stored record w with new record n, walking the node record's
// fields in declaration order. Both must have been upgraded (their
// LegacyDERPString empty; a non-empty one stops the process). At the first
// differing field that a patch cannot carry, miss (when set) gets its name
// and the result is not ok.
PeerChangeDiff peerChangeDiff(const veldcfg::Node& w, const veldcfg::Node& n, const PatchMissRecorder& miss = {});

}  // namespace vd::controlclient
