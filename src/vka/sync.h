// Sync offers: how two holders of one key authority (the node and the
// control plane) find where their histories meet and which updates the
// other side lacks.
//
// An offer names the sender's head and, newest first, the checkpoints among
// the newest 1000 updates of its active chain, then always its oldest
// ancestor; checkpoints recur along a chain, so the offer stays short
// however long the chain grows. On the wire it travels as texts (unpadded
// base32, as AUMHash prints).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "vka/chonk.h"
#include "vka/hash.h"

namespace vd::vka {

struct SyncOffer {
  AUMHash Head;
  std::vector<AUMHash> Ancestors;
  friend bool operator==(const SyncOffer&, const SyncOffer&) = default;
};

struct SyncOfferText {
  std::string head;
  std::vector<std::string> ancestors;
};

// The offer as texts; never fails.
SyncOfferText FromSyncOffer(const SyncOffer& offer);
// "head.UnmarshalText: %v" or "ancestor[%d].UnmarshalText: %v" (index from
// 0) for the first text that does not parse.
platform::Result<SyncOffer> ToSyncOffer(std::string_view head, const std::vector<std::string>& ancestors);

// Where the other side's history meets ours.
struct intersection {
  // Both heads are the same update; headIntersection is then our head.
  bool upToDate = false;
  // The other side's head, found among our head's ancestors.
  std::optional<AUMHash> headIntersection = std::nullopt;
  // One of the other side's ancestors from which our fork choice reaches our
  // head.
  std::optional<AUMHash> zodaIntersection = std::nullopt;
};

// The shared error when the two histories share nothing we can use.
extern const platform::Error ErrNoIntersection;

// The backward walks of syncing examine at most this many updates.
inline constexpr int kMaxSyncIter = 1000;

platform::Result<intersection> computeSyncIntersection(Chonk& storage, const SyncOffer& ours,
                                                       const SyncOffer& theirs);

}  // namespace vd::vka
