// Compaction of a store of authority updates: purges what the node no longer
// needs and moves the last active ancestor to a checkpoint from which the
// authority can be rebuilt.
//
// Retained: the newest MinChain updates of the active chain and on to the
// first checkpoint after them that is old enough (or a genesis), the
// compaction target; every update committed within MinAge; every descendant
// of a retained update; every update that connects a retained one back to
// the retained set (a connection that meets the history before the target
// pulls the last active ancestor back to the nearest checkpoint above the
// meeting point). Only hashes the store listed are purged.
//
// Starts nothing and takes no lock of its own; the owner keeps other writers
// away for the whole call. All passes run before the two writes (the last
// active ancestor, then the purge).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "vka/chonk.h"

namespace vd::vka {

struct CompactionOptions {
  int MinChain = 0;             // updates of the active chain kept from the head (the head counts)
  platform::Duration MinAge{};  // updates younger than this are kept
};

// The new last active ancestor and the outcome. A failure before the writes
// gives a zero hash and leaves the store unchanged; a purge failure comes
// with the hash already written.
std::pair<AUMHash, platform::Error> Compact(CompactableChonk& storage, const AUMHash& head,
                                            const CompactionOptions& opts);

// ---- the passes, internal (and for tests) ----

using retainState = uint8_t;
inline constexpr retainState retainStateActive = 0x01;
inline constexpr retainState retainStateYoung = 0x02;
inline constexpr retainState retainStateDescendant = 0x04;
inline constexpr retainState retainStateAncestor = 0x08;
inline constexpr retainState retainStateCandidate = 0x10;
inline constexpr retainState retainStateRetained = 0x0F;

using Verdicts = std::unordered_map<AUMHash, retainState, AUMHashHasher>;

platform::Error markYoungAUMs(CompactableChonk& storage, Verdicts& verdict, platform::Duration min_age);
platform::Result<AUMHash> markActiveChain(Chonk& storage, Verdicts& verdict, int min_chain, const AUMHash& head);
platform::Error markDescendantAUMs(Chonk& storage, Verdicts& verdict);
platform::Result<AUMHash> markAncestorIntersectionAUMs(Chonk& storage, Verdicts& verdict, AUMHash candidate);

}  // namespace vd::vka
